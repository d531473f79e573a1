// Windows backend of the command socket: Winsock, select for the wait, and
// WSARecvMsg with IP_PKTINFO for each datagram's arrival interface. Where
// WSARecvMsg cannot be had, recvfrom takes the datagrams and the arrival
// interface is unknown (the command service then judges by the source).
// Winsock before windows.h, each header after what it builds on.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "platform/command_socket.h"

namespace
{

constexpr long MS_PER_SECOND = 1000;
constexpr long US_PER_MS = 1000;

struct ArrivalReport {
    // Bound per socket by WSAIoctl; nullptr when the system has none.
    LPFN_WSARECVMSG receive_message;
};

ArrivalReport arrival_report{nullptr};

SOCKET socket_of(OsSocket socket)
{
    return static_cast<SOCKET>(socket);
}

// Room for a burst of requests while a long command (an 8-second state
// wait) is served.
void enlarge_receive_buffer(SOCKET s, int size)
{
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&size), sizeof size) !=
        0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot enlarge the command socket buffer: %d",
                    WSAGetLastError());
    }
}

LPFN_WSARECVMSG bind_receive_message(SOCKET s)
{
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                 &returned, nullptr, nullptr) != 0) {
        return nullptr;
    }
    return function;
}

// The arrival interface tells a slave's datagram (through the virtual
// adapter) from the host's own and the controllers'.
void report_arrival_interface(SOCKET s)
{
    DWORD on = 1;
    int refused = 0;
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char *>(&on), sizeof on) !=
        0) {
        refused = WSAGetLastError();
    }
    arrival_report.receive_message = refused == 0 ? bind_receive_message(s) : nullptr;
    if (arrival_report.receive_message == nullptr) {
        if (refused == 0) {
            refused = WSAGetLastError();
        }
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "Cannot learn the arrival interface: %d; commands from 192.168.3.x other "
                    "than .1 are refused",
                    refused);
    }
}

void describe_sender(const sockaddr_in &sender, int length, DatagramOrigin *origin)
{
    static_assert(sizeof origin->sender >= sizeof(sockaddr_in), "room for the sender");
    std::memcpy(origin->sender, &sender, sizeof sender);
    origin->sender_length = static_cast<uint32_t>(length);
    uint32_t address = ntohl(sender.sin_addr.s_addr);
    origin->sender_address = address;
    std::snprintf(
        origin->sender_text, sizeof origin->sender_text, "%u.%u.%u.%u:%u",
        static_cast<unsigned>((address >> 24) & 0xFF),
        static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
        static_cast<unsigned>(address & 0xFF), static_cast<unsigned>(ntohs(sender.sin_port)));
}

long receive_with_arrival(SOCKET s, uint8_t *buffer, size_t size, DatagramOrigin *origin)
{
    sockaddr_in sender{};
    WSABUF data{static_cast<ULONG>(size), reinterpret_cast<CHAR *>(buffer)};
    alignas(WSACMSGHDR) uint8_t control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr *>(&sender);
    message.namelen = sizeof sender;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.buf = reinterpret_cast<CHAR *>(control);
    message.Control.len = sizeof control;
    DWORD received = 0;
    if (arrival_report.receive_message(s, &message, &received, nullptr, nullptr) != 0) {
        return -WSAGetLastError();
    }
    if ((message.dwFlags & MSG_TRUNC) != 0) {
        return -WSAEMSGSIZE;
    }
    origin->arrival_index = 0;
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            origin->arrival_index = static_cast<uint32_t>(info.ipi_ifindex);
        }
    }
    describe_sender(sender, message.namelen, origin);
    return static_cast<long>(received);
}

long receive_without_arrival(SOCKET s, uint8_t *buffer, size_t size, DatagramOrigin *origin)
{
    sockaddr_in sender{};
    int sender_length = sizeof sender;
    int received = recvfrom(s, reinterpret_cast<char *>(buffer), static_cast<int>(size), 0,
                            reinterpret_cast<sockaddr *>(&sender), &sender_length);
    if (received == SOCKET_ERROR) {
        return -WSAGetLastError();
    }
    origin->arrival_index = DATAGRAM_ARRIVAL_UNKNOWN;
    describe_sender(sender, sender_length, origin);
    return received;
}

} // namespace

CommandSocketOpen command_socket_open(uint16_t port, int buffer_bytes)
{
    CommandSocketOpen opened{OS_SOCKET_NONE, 0, 0};
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        opened.create_error = WSAGetLastError();
    } else {
        enlarge_receive_buffer(s, buffer_bytes);
        report_arrival_interface(s);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        opened.bind_error = WSAGetLastError();
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
        return opened;
    }
    opened.socket = static_cast<OsSocket>(s);
    return opened;
}

int command_socket_wait(OsSocket socket, int timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_of(socket), &readable);
    timeval wait{timeout_ms / MS_PER_SECOND, (timeout_ms % MS_PER_SECOND) * US_PER_MS};
    int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR) {
        return -WSAGetLastError();
    }
    return ready == 1 ? 1 : 0;
}

long command_socket_receive(OsSocket socket, uint8_t *buffer, size_t size, DatagramOrigin *origin)
{
    if (arrival_report.receive_message != nullptr) {
        return receive_with_arrival(socket_of(socket), buffer, size, origin);
    }
    return receive_without_arrival(socket_of(socket), buffer, size, origin);
}

int command_socket_reply(OsSocket socket, const uint8_t *data, size_t size,
                         const DatagramOrigin *origin)
{
    int sent = sendto(socket_of(socket), reinterpret_cast<const char *>(data),
                      static_cast<int>(size), 0, reinterpret_cast<const sockaddr *>(origin->sender),
                      static_cast<int>(origin->sender_length));
    return sent == SOCKET_ERROR ? -WSAGetLastError() : 0;
}

void command_socket_close(OsSocket socket)
{
    if (socket != OS_SOCKET_NONE) {
        closesocket(socket_of(socket));
    }
}

uint16_t command_socket_local_port(OsSocket socket)
{
    sockaddr_in bound{};
    int length = sizeof bound;
    if (getsockname(socket_of(socket), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}
