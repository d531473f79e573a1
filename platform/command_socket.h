// The service's UDP command socket, behind the platform seam: BSD sockets
// on Linux, Winsock on Windows. Failures are logged where they are
// detected.
#pragma once

#include <cstddef>
#include <cstdint>

// A descriptor on Linux, a SOCKET on Windows.
using OsSocket = intptr_t;
constexpr OsSocket OS_SOCKET_NONE = -1;

// arrival_index when the system cannot name arrival interfaces at all.
constexpr uint32_t DATAGRAM_ARRIVAL_UNKNOWN = 0xFFFFFFFFu;

// The sender of a received datagram and the interface it came in through.
struct DatagramOrigin {
    // The sender as the socket gave it (struct sockaddr_in), for the reply.
    alignas(8) uint8_t sender[16];
    uint32_t sender_length;
    // The sender's IPv4 address, first octet most significant.
    uint32_t sender_address;
    // The interface the system names for the datagram (IP_PKTINFO), 0 when
    // it did not say, DATAGRAM_ARRIVAL_UNKNOWN when the system cannot say.
    // For a datagram the host sent to one of its own addresses this is the
    // interface that holds the address, although the datagram came over
    // loopback.
    uint32_t arrival_index;
    // "A.B.C.D:PORT"
    char sender_text[24];
};

struct CommandSocketOpen {
    OsSocket socket;  // OS_SOCKET_NONE unless bound
    int create_error; // the system's number when no socket was made, else 0
    int bind_error;   // the system's number when the bind failed, else 0
};

// A UDP socket on 0.0.0.0:port with a receive buffer of buffer_bytes (room
// for a burst while a long command is served) that reports each datagram's
// arrival interface. A refused buffer size or arrival report is logged and
// the socket used as it is.
CommandSocketOpen command_socket_open(uint16_t port, int buffer_bytes);
// 1 when a datagram waits, 0 when none came within timeout_ms, or a
// negative error code.
int command_socket_wait(OsSocket socket, int timeout_ms);
// One datagram into buffer, its real length even when longer than size,
// or minus the system's error number.
long command_socket_receive(OsSocket socket, uint8_t *buffer, size_t size, DatagramOrigin *origin);
// Sends data to the datagram's sender: 0, or minus the system's error number.
int command_socket_reply(OsSocket socket, const uint8_t *data, size_t size,
                         const DatagramOrigin *origin);
void command_socket_close(OsSocket socket);
// The port the socket is bound to (the one the system chose for port 0),
// or 0 when it cannot be learnt.
uint16_t command_socket_local_port(OsSocket socket);
