// Linux backend of the command socket: a UDP socket whose datagrams come
// with the interface IP_PKTINFO names for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "platform/command_socket.h"

namespace
{

// Room for a burst of requests while a long command (an 8-second state
// wait) is served; the kernel's default holds only about 150 datagrams.
void enlarge_receive_buffer(int fd, int size)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) {
        return;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot enlarge the command socket buffer: %d",
                    errno);
    }
}

// The arrival interface tells a slave's datagram (through the virtual
// adapter) from the host's own and the controllers'.
void report_arrival_interface(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        int refused = errno;
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot learn the arrival interface: %d (%s)",
                    refused, log_errno_name(refused));
    }
}

} // namespace

CommandSocketOpen command_socket_open(uint16_t port, int buffer_bytes)
{
    CommandSocketOpen opened{OS_SOCKET_NONE, 0, 0};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        opened.create_error = errno;
    } else {
        enlarge_receive_buffer(fd, buffer_bytes);
        report_arrival_interface(fd);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        opened.bind_error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return opened;
    }
    opened.socket = fd;
    return opened;
}

int command_socket_wait(OsSocket socket, int timeout_ms)
{
    pollfd ready{static_cast<int>(socket), POLLIN, 0};
    int rc = poll(&ready, 1, timeout_ms);
    if (rc < 0) {
        return -errno;
    }
    return rc == 1 ? 1 : 0;
}

long command_socket_receive(OsSocket socket, uint8_t *buffer, size_t size, DatagramOrigin *origin)
{
    static_assert(sizeof origin->sender >= sizeof(sockaddr_in), "room for the sender");
    sockaddr_in sender{};
    iovec data{buffer, size};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = recvmsg(static_cast<int>(socket), &message, MSG_TRUNC);
    if (length < 0) {
        return -errno;
    }
    origin->arrival_index = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            origin->arrival_index = static_cast<uint32_t>(info.ipi_ifindex);
        }
    }
    std::memcpy(origin->sender, &sender, sizeof sender);
    origin->sender_length = message.msg_namelen;
    origin->sender_address = ntohl(sender.sin_addr.s_addr);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
    std::snprintf(origin->sender_text, sizeof origin->sender_text, "%s:%u", address,
                  static_cast<unsigned>(ntohs(sender.sin_port)));
    return static_cast<long>(length);
}

int command_socket_reply(OsSocket socket, const uint8_t *data, size_t size,
                         const DatagramOrigin *origin)
{
    ssize_t sent =
        sendto(static_cast<int>(socket), data, size, 0,
               reinterpret_cast<const sockaddr *>(origin->sender), origin->sender_length);
    return sent < 0 ? -errno : 0;
}

void command_socket_close(OsSocket socket)
{
    if (socket >= 0) {
        close(static_cast<int>(socket));
    }
}

uint16_t command_socket_local_port(OsSocket socket)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}
