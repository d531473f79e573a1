// The seam between the master layer and the operating system: the raw NIC
// (open, send, receive with time-out, close) and the clock the time-outs
// run on. The Linux backend uses an AF_PACKET socket and CLOCK_MONOTONIC;
// tests install a stub link with a virtual clock.
#pragma once

#include <cstdint>

struct EcNic {
    // Opens the named interface for EtherCAT frames and fills the station's
    // hardware address. Returns a handle (>= 0) or -errno.
    int (*open)(void *ctx, const char *ifname, uint8_t mac[6]);
    // Sends one whole Ethernet frame. Returns the bytes sent or -errno.
    int (*send)(void *ctx, int handle, const uint8_t *frame, int len);
    // Waits up to timeout_us for one incoming EtherCAT frame. Returns its
    // length, 0 when the time-out ran out, or -errno.
    int (*recv)(void *ctx, int handle, uint8_t *buf, int cap, int timeout_us);
    void (*close)(void *ctx, int handle);
};

struct EcClock {
    int64_t (*now_us)(void *ctx); // monotonic microseconds
    void (*sleep_us)(void *ctx, int us);
};

struct EcBackend {
    const EcNic *nic;
    void *nic_ctx;
    const EcClock *clock;
    void *clock_ctx;
};

// The Linux backends.
extern const EcNic ec_nic_linux;
extern const EcClock ec_clock_linux;

// Chooses the backend that the next ecx_init opens; nullptr restores the
// Linux backends. A context already open keeps the backend it opened with.
void ec_set_backend(const EcBackend *backend);
