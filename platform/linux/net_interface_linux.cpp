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
