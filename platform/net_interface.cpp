#include "platform/net_interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform_config.h"

NetInterfaceInfo net_interface_info(const char *name)
{
    NetInterfaceInfo info{0, false};
    if (name == nullptr || std::strlen(name) > TUN_IFNAME_MAX) {
        return info;
    }
    info.index = if_nametoindex(name);
    if (info.index == 0) {
        return info;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return info;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name, std::strlen(name));
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        info.loopback = (request.ifr_flags & IFF_LOOPBACK) != 0;
    }
    close(fd);
    return info;
}

bool net_ipv4_is_local(uint32_t address)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool local = false;
    for (ifaddrs *a = list; a != nullptr && !local; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, a->ifa_addr, sizeof in);
            local = ntohl(in.sin_addr.s_addr) == address;
        }
    }
    freeifaddrs(list);
    return local;
}

int udp_report_arrival_interface(int fd)
{
    int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : errno;
}

long udp_receive(int fd, uint8_t *buffer, size_t size, DatagramOrigin *origin)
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
    ssize_t length = recvmsg(fd, &message, MSG_TRUNC);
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
