// Windows backend of the link: a Winsock UDP socket connected to the
// gateway, so that a closed port (ICMP port unreachable) shows as
// WSAECONNRESET on the next receive and datagrams from other senders are
// dropped; the sender is checked again here. Winsock's numbers become the
// errno values the tool reports.
// Winsock before windows.h, each header after what it builds on.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cerrno>

#include "diag/log.h"
#include "platform/os_time.h"
#include "tools/ctl/ctl_config.h"
#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_protocol.h"

namespace
{

constexpr BYTE WINSOCK_MAJOR = 2;
constexpr BYTE WINSOCK_MINOR = 2;
constexpr long US_PER_MS = 1000;

struct Winsock {
    bool started;
};
Winsock winsock{false};

int64_t monotonic_ms()
{
    return os_monotonic_us() / CTL_US_PER_MS;
}

// The errno value for a Winsock number, as the tool's messages know them.
int errno_of(int wsa_error)
{
    switch (wsa_error) {
    case WSAECONNRESET:
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAEACCES:
        return EACCES;
    case WSAENOBUFS:
        return ENOBUFS;
    default:
        return EIO;
    }
}

// Logs the Winsock number where it was detected; the errno value to return.
int failed(const char *call)
{
    int wsa_error = WSAGetLastError();
    int error = -errno_of(wsa_error);
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "%s failed: Winsock error %d (%d)", call, wsa_error,
                error);
    return error;
}

int start_winsock()
{
    if (winsock.started) {
        return 0;
    }
    WSADATA data{};
    int refused = WSAStartup(MAKEWORD(WINSOCK_MAJOR, WINSOCK_MINOR), &data);
    if (refused != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "WSAStartup failed: %d (%d)", refused, -EIO);
        return -EIO;
    }
    winsock.started = true;
    return 0;
}

// -1 (no socket) comes back as INVALID_SOCKET.
SOCKET socket_of(const CtlUdpState *state)
{
    return static_cast<SOCKET>(state->fd);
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
    int started = start_winsock();
    if (started != 0) {
        return started;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return failed("socket");
    }
    sockaddr_in address = peer_address(state);
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        int error = failed("connect");
        closesocket(s);
        return error;
    }
    // SOCKET values of this process fit the link's int descriptor.
    state->fd = static_cast<int>(s);
    return 0;
}

int udp_send(void *opaque, const uint8_t *data, size_t size)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    int sent =
        send(socket_of(state), reinterpret_cast<const char *>(data), static_cast<int>(size), 0);
    if (sent == SOCKET_ERROR) {
        return failed("send");
    }
    return sent;
}

// 1 when a datagram waits, 0 when none came within remaining_ms, or -errno.
int wait_readable(SOCKET s, int64_t remaining_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{static_cast<long>(remaining_ms / CTL_MS_PER_SECOND),
                 static_cast<long>((remaining_ms % CTL_MS_PER_SECOND) * US_PER_MS)};
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
        return failed("select");
    }
    return ready;
}

int udp_receive(void *opaque, uint8_t *buffer, size_t capacity, int64_t timeout_ms)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int64_t remaining = deadline - monotonic_ms();
        if (remaining <= 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "no reply within %d ms (%d)",
                        static_cast<int>(timeout_ms), -ETIMEDOUT);
            return -ETIMEDOUT;
        }
        int ready = wait_readable(socket_of(state), remaining);
        if (ready < 0) {
            return ready;
        }
        if (ready == 0) {
            continue;
        }
        sockaddr_in sender{};
        int sender_size = sizeof sender;
        int length =
            recvfrom(socket_of(state), reinterpret_cast<char *>(buffer), static_cast<int>(capacity),
                     0, reinterpret_cast<sockaddr *>(&sender), &sender_size);
        if (length == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) {
            // Winsock does not tell the real length: one byte more than
            // the room says "longer" to the caller.
            length = static_cast<int>(capacity) + 1;
        } else if (length == SOCKET_ERROR) {
            int wsa_error = WSAGetLastError();
            int error = -errno_of(wsa_error);
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "receive failed%s: Winsock error %d (%d)",
                        error == -ECONNREFUSED ? ": port unreachable" : "", wsa_error, error);
            return error;
        }
        uint32_t from_address = ntohl(sender.sin_addr.s_addr);
        uint16_t from_port = ntohs(sender.sin_port);
        if (sender.sin_family != AF_INET || from_address != state->peer_address ||
            from_port != state->peer_port) {
            char from_text[CTL_IPV4_TEXT_SIZE];
            ctl_format_ipv4(from_address, from_text);
            log_message(LOG_WARNING, LOG_CAT_GENERAL,
                        "ignored a datagram of %d bytes from %s:%u, not the gateway", length,
                        from_text, static_cast<unsigned>(from_port));
            continue;
        }
        return length;
    }
}

void udp_close(void *opaque)
{
    auto *state = static_cast<CtlUdpState *>(opaque);
    if (state->fd != -1) {
        closesocket(socket_of(state));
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
