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
    // 0 when the system did not say (no IP_PKTINFO).
    uint32_t arrival_index;
    // "A.B.C.D:PORT"
    char sender_text[24];
};

// Asks the system to report each datagram's arrival interface (IP_PKTINFO).
// 0, or the errno of the refusal.
int udp_report_arrival_interface(int fd);
// One datagram into buffer, its real length even when longer than size
// (MSG_TRUNC), or -errno.
long udp_receive(int fd, uint8_t *buffer, size_t size, DatagramOrigin *origin);
