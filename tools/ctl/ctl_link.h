// The seam between the tool and the operating system: one datagram
// endpoint towards the gateway. Every call returns 0 or a byte count on
// success and -errno on failure.
#pragma once

#include <cstddef>
#include <cstdint>

struct CtlPeer {
    uint32_t address; // IPv4, first octet most significant
    uint16_t port;
};

struct CtlLink {
    void *state;
    // Opens the endpoint towards peer; only datagrams from peer count as replies.
    int (*open)(void *state, const CtlPeer *peer);
    int (*send)(void *state, const uint8_t *data, size_t size);
    // Waits up to timeout_ms for one datagram from the peer and returns its
    // full length, which may exceed capacity (the rest is dropped).
    // -ETIMEDOUT when none came, -ECONNREFUSED when the peer's port is closed.
    int (*receive)(void *state, uint8_t *buffer, size_t capacity, int64_t timeout_ms);
    void (*close)(void *state);
};

// The Linux backend: a connected UDP socket.
struct CtlUdpState {
    int fd;
    uint32_t peer_address;
    uint16_t peer_port;
};

CtlLink ctl_udp_link(CtlUdpState *state);
