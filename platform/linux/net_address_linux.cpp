#include "platform/net_address.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform_config.h"
#include "platform/win_errors.h"

namespace
{

// One rtnetlink request under construction: header, family record,
// attributes, each NLMSG/RTA aligned as the kernel expects.
struct NetlinkRequest {
    alignas(nlmsghdr) uint8_t bytes[NETLINK_BUFFER];
    uint32_t length;
};

void request_start(NetlinkRequest *request, uint16_t type, uint16_t flags, const void *body,
                   uint32_t body_length)
{
    std::memset(request->bytes, 0, sizeof request->bytes);
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = 1;
    request->length = NLMSG_SPACE(body_length);
    std::memcpy(request->bytes, &header, sizeof header);
    std::memcpy(request->bytes + NLMSG_HDRLEN, body, body_length);
}

void request_add_attribute(NetlinkRequest *request, uint16_t type, const void *value,
                           uint16_t value_length)
{
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(value_length));
    std::memcpy(request->bytes + request->length, &attribute, sizeof attribute);
    std::memcpy(request->bytes + request->length + RTA_LENGTH(0), value, value_length);
    request->length += RTA_SPACE(value_length);
}

// Sends the request and returns the kernel's answer: 0 or a positive errno.
uint32_t request_exchange(NetlinkRequest *request)
{
    uint32_t length = request->length;
    std::memcpy(request->bytes, &length, sizeof length); // nlmsg_len comes first
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return static_cast<uint32_t>(errno);
    }
    timeval timeout{NETLINK_RECEIVE_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    uint32_t result = 0;
    if (sendto(fd, request->bytes, request->length, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0) {
        result = static_cast<uint32_t>(errno);
    } else {
        alignas(nlmsghdr) uint8_t answer[NETLINK_BUFFER];
        ssize_t got = recv(fd, answer, sizeof answer, 0);
        nlmsghdr header{};
        nlmsgerr error{};
        if (got < 0) {
            result = static_cast<uint32_t>(errno);
        } else if (static_cast<size_t>(got) < NLMSG_HDRLEN + sizeof error) {
            result = EPROTO;
        } else {
            std::memcpy(&header, answer, sizeof header);
            std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
            result =
                header.nlmsg_type == NLMSG_ERROR ? static_cast<uint32_t>(-error.error) : EPROTO;
        }
    }
    close(fd);
    return result;
}

uint32_t add_address(uint32_t ifindex, const uint8_t address[4], uint8_t prefix_length)
{
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_prefixlen = prefix_length;
    body.ifa_flags = IFA_F_PERMANENT;
    body.ifa_scope = RT_SCOPE_UNIVERSE;
    body.ifa_index = ifindex;
    NetlinkRequest request;
    request_start(&request, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL,
                  &body, sizeof body);
    // The address bytes travel as they stand, most significant first.
    request_add_attribute(&request, IFA_LOCAL, address, NETLINK_IPV4_LENGTH);
    request_add_attribute(&request, IFA_ADDRESS, address, NETLINK_IPV4_LENGTH);
    return request_exchange(&request);
}

uint32_t set_link_up(uint32_t ifindex)
{
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = static_cast<int>(ifindex);
    body.ifi_flags = IFF_UP;
    body.ifi_change = IFF_UP;
    NetlinkRequest request;
    request_start(&request, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &body, sizeof body);
    return request_exchange(&request);
}

} // namespace

uint32_t net_add_ipv4_address(uint32_t ifindex, const uint8_t address[4], uint8_t prefix_length)
{
    uint32_t added = add_address(ifindex, address, prefix_length);
    if (added == EEXIST) {
        added = ERROR_OBJECT_ALREADY_EXISTS;
    } else if (added != 0) {
        return added;
    }
    uint32_t up = set_link_up(ifindex);
    return up != 0 ? up : added;
}

uint32_t net_add_adapter_ipv4_address(uint64_t luid, const uint8_t address[4],
                                      uint8_t prefix_length)
{
    // The library's LUID is the interface index.
    return net_add_ipv4_address(static_cast<uint32_t>(luid), address, prefix_length);
}

uint32_t net_adapter_index(uint64_t luid)
{
    return static_cast<uint32_t>(luid);
}
