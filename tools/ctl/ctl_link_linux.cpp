// Linux backend of the link: a UDP socket connected to the gateway, so that
// the kernel reports a closed port (ICMP port unreachable) as ECONNREFUSED
// and drops datagrams from other senders; the sender is checked again here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "diag/log.h"
#include "platform/os_time.h"
#include "tools/ctl/ctl_config.h"
#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_protocol.h"

namespace
{

int64_t monotonic_ms()
{
    return os_monotonic_us() / CTL_US_PER_MS;
}

sockaddr_in peer_address(const CtlUdpState *state)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(state->peer_port);
    address.sin_addr.s_addr = htonl(state->peer_address);
    return address;
}

int udp_open(void *opaque, const CtlPeer *peer)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    state->peer_address = peer->address;
    state->peer_port = peer->port;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int error = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "socket failed (%d)", error);
        return error;
    }
    sockaddr_in address = peer_address(state);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        int error = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "connect failed (%d)", error);
        close(fd);
        return error;
    }
    state->fd = fd;
    return 0;
}

int udp_send(void *opaque, const uint8_t *data, size_t size)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    ssize_t sent = send(state->fd, data, size, 0);
    if (sent < 0) {
        int error = -errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "send failed (%d)", error);
        return error;
    }
    return static_cast<int>(sent);
}

int udp_receive(void *opaque, uint8_t *buffer, size_t capacity, int64_t timeout_ms)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // poll waits at least the time asked, so a time-out lands past the deadline.
        int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "no reply within %lld ms (%d)",
                        static_cast<long long>(timeout_ms), -ETIMEDOUT);
            return -ETIMEDOUT;
        }
        pollfd waiter{state->fd, POLLIN, 0};
        int ready = poll(&waiter, 1, static_cast<int>(remaining));
        if (ready < 0 && errno != EINTR) {
            int error = -errno;
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "poll failed (%d)", error);
            return error;
        }
        if (ready <= 0) {
            continue;
        }
        sockaddr_in sender{};
        socklen_t sender_size = sizeof sender;
        ssize_t length = recvfrom(state->fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr *>(&sender), &sender_size);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            int error = -errno;
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "receive failed%s (%d)",
                        error == -ECONNREFUSED ? ": port unreachable" : "", error);
            return error;
        }
        uint32_t from_address = ntohl(sender.sin_addr.s_addr);
        uint16_t from_port = ntohs(sender.sin_port);
        if (sender.sin_family != AF_INET || from_address != state->peer_address ||
            from_port != state->peer_port) {
            char from_text[CTL_IPV4_TEXT_SIZE];
            ctl_format_ipv4(from_address, from_text);
            log_message(LOG_WARNING, LOG_CAT_GENERAL,
                        "ignored a datagram of %zd bytes from %s:%u, not the gateway", length,
                        from_text, static_cast<unsigned>(from_port));
            continue;
        }
        return static_cast<int>(length);
    }
}

void udp_close(void *opaque)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    if (state->fd >= 0) {
        close(state->fd);
        state->fd = -1;
    }
}

} // namespace

CtlLink ctl_udp_link(CtlUdpState *state)
{
    state->fd = -1;
    state->peer_address = 0;
    state->peer_port = 0;
    return CtlLink{state, udp_open, udp_send, udp_receive, udp_close};
}
