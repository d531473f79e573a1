// What the service asks the host about its network interfaces and about
// where a command datagram came from, in the current network namespace.
#pragma once

#include <cstddef>
#include <cstdint>

// An interface by name: its index (0 when there is no such interface) and
// whether it is a loopback interface.
struct NetInterfaceInfo {
    uint32_t index;
    bool loopback;
};
NetInterfaceInfo net_interface_info(const char *name);

// The sender of a received datagram and the interface it came in through.
struct DatagramOrigin {
    // The sender as the socket gave it (struct sockaddr_in), for the reply.
    alignas(8) uint8_t sender[16];
    uint32_t sender_length;
    // The sender's IPv4 address, first octet most significant.
    uint32_t sender_address;
    // The interface the system names for the datagram (IP_PKTINFO), 0 when
    // it did not say. For a datagram the host sent to one of its own
    // addresses this is the interface that holds the address, although
    // the datagram came over loopback.
    uint32_t arrival_index;
    // "A.B.C.D:PORT"
    char sender_text[24];
};

// Whether address (first octet most significant) is one of this host's own
// IPv4 addresses. The kernel drops a datagram that comes in on another
// interface with a source of the host's own, so such a source means the
// host sent it.
bool net_ipv4_is_local(uint32_t address);

// Asks the system to report each datagram's arrival interface (IP_PKTINFO).
// 0, or the errno of the refusal.
int udp_report_arrival_interface(int fd);
// One datagram into buffer, its real length even when longer than size
// (MSG_TRUNC), or -errno.
long udp_receive(int fd, uint8_t *buffer, size_t size, DatagramOrigin *origin);
