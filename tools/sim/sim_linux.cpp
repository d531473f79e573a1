// Linux backend of the simulator's seam.
#include "tools/sim/sim_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag/log.h"
#include "tools/sim/sim_config.h"

extern char **environ;

namespace
{

int fail(const char *what, const char *name)
{
    const int err = errno;
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: %s %s failed: %d", what, name, -err);
    return -err;
}

int wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) {
        return -errno;
    }
    return rc == 0 ? -EAGAIN : 0;
}

} // namespace

int64_t sim_monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int sim_link_open(const char *ifname)
{
    const int fd =
        socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETHERTYPE_ECAT));
    if (fd < 0) {
        return fail("packet socket for", ifname);
    }
    const unsigned index = if_nametoindex(ifname);
    if (index == 0) {
        const int rc = fail("interface lookup", ifname);
        close(fd);
        return rc;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETHERTYPE_ECAT);
    addr.sll_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        const int rc = fail("bind to", ifname);
        close(fd);
        return rc;
    }
    // Masters address frames to any MAC: take them all.
    packet_mreq mreq{};
    mreq.mr_ifindex = static_cast<int>(index);
    mreq.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
        const int rc = fail("promiscuous mode on", ifname);
        close(fd);
        return rc;
    }
#ifdef PACKET_IGNORE_OUTGOING
    const int one = 1;
    // Not fatal: sim_link_receive also skips outgoing frames.
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
#endif
    return fd;
}

int sim_link_receive(int fd, uint8_t *buf, size_t cap, int timeout_ms)
{
    if (timeout_ms > 0) {
        const int rc = wait_readable(fd, timeout_ms);
        if (rc < 0) {
            return rc;
        }
    }
    sockaddr_ll from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        return -errno;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) {
        return 0; // our own answer
    }
    if (static_cast<size_t>(n) > cap) {
        return 0; // larger than any EtherCAT frame: an ESC drops it
    }
    return static_cast<int>(n);
}

int sim_link_send(int fd, const uint8_t *frame, size_t len)
{
    const ssize_t n = send(fd, frame, len, 0);
    if (n < 0) {
        return -errno;
    }
    return static_cast<int>(n);
}

void sim_link_close(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

int sim_tap_open(const char *name)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail("open /dev/net/tun for", name);
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int rc = fail("TUNSETIFF", name);
        close(fd);
        return rc;
    }
    return fd;
}

int sim_tap_set_mac(int fd, const uint8_t *mac)
{
    ifreq ifr{};
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, ETH_ADDR_LEN);
    if (ioctl(fd, SIOCSIFHWADDR, &ifr) < 0) {
        return -errno; // the caller decides whether this is an error
    }
    return 0;
}

int sim_tap_receive(int fd, uint8_t *buf, size_t cap, int timeout_ms)
{
    if (timeout_ms > 0) {
        const int rc = wait_readable(fd, timeout_ms);
        if (rc < 0) {
            return rc;
        }
    }
    const ssize_t n = read(fd, buf, cap);
    if (n < 0) {
        return -errno;
    }
    return static_cast<int>(n);
}

int sim_tap_send(int fd, const uint8_t *frame, size_t len)
{
    const ssize_t n = write(fd, frame, len);
    if (n < 0) {
        return -errno;
    }
    return static_cast<int>(n);
}

void sim_tap_close(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

int sim_ip_batch_start(const char *netns, const char *commands, pid_t *pid)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) < 0) {
        return fail("pipe for", SIM_IP_TOOL);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], STDIN_FILENO);
    char tool[] = "ip";
    char opt_n[] = "-n";
    char opt_force[] = "-force";
    char opt_batch[] = "-batch";
    char dash[] = "-";
    char ns[SIM_NETNS_FULL_MAX] = {};
    if (netns != nullptr && std::strlen(netns) >= sizeof(ns)) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: namespace name too long: %d", -ENAMETOOLONG);
        return -ENAMETOOLONG;
    }
    std::strncpy(ns, netns != nullptr ? netns : "", sizeof(ns) - 1);
    char *argv_ns[] = {tool, opt_n, ns, opt_force, opt_batch, dash, nullptr};
    char *argv_here[] = {tool, opt_force, opt_batch, dash, nullptr};
    char **argv = (netns != nullptr && netns[0] != 0) ? argv_ns : argv_here;
    // The child starts with no signals blocked and SIGPIPE at its default,
    // whatever the simulator set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_default;
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_default);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(pid, SIM_IP_TOOL, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[0]);
    if (rc != 0) {
        close(pipefd[1]);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: starting %s failed: %d", SIM_IP_TOOL, -rc);
        return -rc;
    }
    // The commands are short: they fit the pipe buffer without blocking.
    const size_t len = std::strlen(commands);
    const ssize_t n = write(pipefd[1], commands, len);
    close(pipefd[1]);
    if (n < 0 || static_cast<size_t>(n) != len) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: writing %s commands failed: %d", SIM_IP_TOOL,
                    n < 0 ? -errno : -EIO);
    }
    return 0;
}

int sim_child_poll(pid_t pid, int *exit_status)
{
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc < 0) {
        return -errno;
    }
    if (rc == 0) {
        return 0;
    }
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 1;
}

int sim_child_wait(pid_t pid, int timeout_ms)
{
    const int64_t deadline = sim_monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    for (;;) {
        int status = 0;
        const int rc = sim_child_poll(pid, &status);
        if (rc != 0) {
            return rc < 0 ? rc : status;
        }
        if (sim_monotonic_ns() > deadline) {
            sim_child_kill(pid);
            return -ETIMEDOUT;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void sim_child_kill(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

int sim_control_open(const char *path)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail("control socket", path);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        close(fd);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: control path too long: %d", -ENAMETOOLONG);
        return -ENAMETOOLONG;
    }
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        const int rc = fail("bind control socket", path);
        close(fd);
        return rc;
    }
    return fd;
}

void sim_control_close(int fd, const char *path)
{
    if (fd >= 0) {
        close(fd);
        unlink(path);
    }
}
