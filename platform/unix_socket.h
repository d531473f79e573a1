// Local stream sockets (AF_UNIX) behind a small seam: the service's
// diagnostics channel listens on one, the control tool connects to it.
// Every call returns a descriptor, a byte count or 0 on success and
// -errno on failure; failures are logged where they are detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What every call returns where the system has no local stream sockets for
// this (Windows): the caller goes without the channel.
constexpr int UNIX_SOCKET_UNAVAILABLE = -100000;

// Creates the socket at path (its folder too, mode 0750, when missing) and
// listens. A socket file left by a process that is gone is replaced; one
// that a live process still answers on is left alone (-EADDRINUSE), so a
// second service never takes the first one's channel. The file gets mode
// before anyone can connect.
int unix_listen(const char *path, uint32_t mode);
// Waits up to timeout_ms for a connection: its descriptor, or -ETIMEDOUT.
int unix_accept(int listener, int timeout_ms);
// Writes all of data within timeout_ms in total; -ETIMEDOUT when the peer
// does not take it in time.
int unix_send_all(int fd, const uint8_t *data, size_t size, int timeout_ms);
void unix_close(int fd);

// Connects to the socket at path: a descriptor, or -ENOENT, -ECONNREFUSED,
// -EACCES, ...
int unix_connect(const char *path);
// Reads until the peer closes, at most max bytes (-EMSGSIZE beyond), within
// timeout_ms in total.
int unix_receive_all(int fd, std::string *text, size_t max, int timeout_ms);
