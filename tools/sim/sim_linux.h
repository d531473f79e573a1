// The operating system behind the simulator: the EtherCAT-side packet
// socket, the slaves' TAP devices and the `ip` tool run as child processes.
// Every call returns a byte count, a descriptor or 0, or -errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// AF_PACKET socket on `ifname` for EtherType 0x88A4, promiscuous, not
// seeing its own transmissions. Non-blocking.
int sim_link_open(const char *ifname);
// One frame; 0 when a frame was skipped (sent by this host), -EAGAIN when
// none arrived within `timeout_ms`.
int sim_link_receive(int fd, uint8_t *buf, size_t cap, int timeout_ms);
int sim_link_send(int fd, const uint8_t *frame, size_t len);
void sim_link_close(int fd);

// TAP device (no packet information header), non-blocking.
int sim_tap_open(const char *name);
int sim_tap_set_mac(int fd, const uint8_t *mac);
int sim_tap_receive(int fd, uint8_t *buf, size_t cap, int timeout_ms);
int sim_tap_send(int fd, const uint8_t *frame, size_t len);
void sim_tap_close(int fd);

// Starts `ip [-n netns] -force -batch -` with `commands` on its standard
// input. Returns 0 and the child's pid.
int sim_ip_batch_start(const char *netns, const char *commands, pid_t *pid);
// 1 with the exit status when the child ended, 0 while it runs, or -errno.
int sim_child_poll(pid_t pid, int *exit_status);
// Waits for the child at most `timeout_ms`, killing it after that.
// Returns its exit status, or -ETIMEDOUT / -errno.
int sim_child_wait(pid_t pid, int timeout_ms);
void sim_child_kill(pid_t pid);

// Datagram control socket bound to `path` (replaced if it exists).
int sim_control_open(const char *path);
void sim_control_close(int fd, const char *path);

int64_t sim_monotonic_ns();
