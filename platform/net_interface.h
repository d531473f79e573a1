// What the service asks the host about its network interfaces, in the
// current network namespace (Linux) or on the host (Windows).
#pragma once

#include <cstdint>

// An interface by name: its index (0 when there is no such interface, or
// the system cannot tell) and whether it is a loopback interface.
struct NetInterfaceInfo {
    uint32_t index;
    bool loopback;
};
NetInterfaceInfo net_interface_info(const char *name);

// Whether address (first octet most significant) is one of this host's own
// IPv4 addresses. The system drops a datagram that comes in on another
// interface with a source of the host's own, so such a source means the
// host sent it.
bool net_ipv4_is_local(uint32_t address);
