#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag/log.h"
#include "platform/platform_config.h"

namespace
{

constexpr int64_t MS_PER_SECOND = 1000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr size_t RECEIVE_CHUNK = 65536;

int64_t now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * MS_PER_SECOND + now.tv_nsec / NS_PER_MS;
}

int remaining_ms(int64_t deadline)
{
    int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

int socket_address(const char *path, sockaddr_un *address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof address->sun_path) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Socket path '%s' is too long: %d", path,
                    -ENAMETOOLONG);
        return -ENAMETOOLONG;
    }
    memcpy(address->sun_path, path, length + 1);
    return 0;
}

// The folder of path, made when it is missing (not its parents).
int make_folder(const char *path)
{
    char folder[sizeof(sockaddr_un::sun_path)];
    snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (slash == nullptr || slash == folder) {
        return 0;
    }
    *slash = '\0';
    if (mkdir(folder, UNIX_SOCKET_FOLDER_MODE) == 0 || errno == EEXIST) {
        return 0;
    }
    int error = -errno;
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot create %s: %d (%s)", folder, error,
                strerrorname_np(-error));
    return error;
}

// A live listener answers a connect; a stale file refuses it.
bool someone_listens(const sockaddr_un *address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool live = connect(probe, reinterpret_cast<const sockaddr *>(address), sizeof *address) == 0;
    close(probe);
    return live;
}

int fail(const char *call, const char *path, int fd)
{
    int error = -errno;
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "%s of %s failed: %d (%s)", call, path, error,
                strerrorname_np(-error));
    if (fd >= 0) {
        close(fd);
    }
    return error;
}

} // namespace

int unix_listen(const char *path, uint32_t mode)
{
    sockaddr_un address{};
    int status = socket_address(path, &address);
    if (status == 0) {
        status = make_folder(path);
    }
    if (status != 0) {
        return status;
    }
    if (someone_listens(&address)) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "%s is in use by another process: %d", path,
                    -EADDRINUSE);
        return -EADDRINUSE;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        return fail("unlink", path, -1);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail("socket", path, -1);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return fail("bind", path, fd);
    }
    // Nobody can connect before listen: the mode is in place first.
    if (chmod(path, static_cast<mode_t>(mode)) != 0) {
        return fail("chmod", path, fd);
    }
    if (listen(fd, UNIX_SOCKET_BACKLOG) != 0) {
        return fail("listen", path, fd);
    }
    return fd;
}

int unix_accept(int listener, int timeout_ms)
{
    pollfd ready{listener, POLLIN, 0};
    int found = poll(&ready, 1, timeout_ms);
    if (found < 0) {
        return errno == EINTR ? -ETIMEDOUT : fail("poll", "the listener", -1);
    }
    if (found == 0) {
        return -ETIMEDOUT;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // The peer may have given up between poll and accept.
        return errno == EAGAIN || errno == ECONNABORTED ? -ETIMEDOUT
                                                        : fail("accept", "the listener", -1);
    }
    return fd;
}

int unix_send_all(int fd, const uint8_t *data, size_t size, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    size_t done = 0;
    while (done < size) {
        ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            int error = -errno;
            // A reader that went away is its own business.
            if (error != -EPIPE && error != -ECONNRESET) {
                log_message(LOG_ERROR, LOG_CAT_GENERAL, "send on a local socket failed: %d (%s)",
                            error, strerrorname_np(-error));
            }
            return error;
        }
        pollfd ready{fd, POLLOUT, 0};
        if (remaining_ms(deadline) == 0 || poll(&ready, 1, remaining_ms(deadline)) == 0) {
            return -ETIMEDOUT;
        }
    }
    return static_cast<int>(done);
}

void unix_close(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

int unix_connect(const char *path)
{
    sockaddr_un address{};
    int status = socket_address(path, &address);
    if (status != 0) {
        return status;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("socket", path, -1);
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The caller tells the user what a refused or missing socket means.
        int error = -errno;
        close(fd);
        return error;
    }
    return fd;
}

int unix_receive_all(int fd, std::string *text, size_t max, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    text->clear();
    char chunk[RECEIVE_CHUNK];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int found = poll(&ready, 1, remaining_ms(deadline));
        if (found == 0) {
            return -ETIMEDOUT;
        }
        if (found < 0 && errno != EINTR) {
            return fail("poll", "a local socket", -1);
        }
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got == 0) {
            return static_cast<int>(text->size());
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail("recv", "a local socket", -1);
        }
        if (text->size() + static_cast<size_t>(got) > max) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "More than %zu bytes on a local socket: %d",
                        max, -EMSGSIZE);
            return -EMSGSIZE;
        }
        text->append(chunk, static_cast<size_t>(got));
    }
}
