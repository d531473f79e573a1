// The seam between the master layer and the operating system: the raw NIC
// (open, send, receive with time-out, close). The system's backend is an
// AF_PACKET socket on Linux (platform/linux/ec_nic_linux.cpp) and Npcap's
// wpcap.dll on Windows (platform/windows/ec_nic_windows.cpp); tests install
// a stub link. The time-outs run on the service's clock (platform/os_time.h),
// which a test replaces with a virtual one.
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

struct EcBackend {
    const EcNic *nic;
    void *nic_ctx;
};

// The system's NIC.
extern const EcNic ec_nic_system;

// Chooses the backend that the next ecx_init opens; nullptr restores the
// system's NIC. A context already open keeps the backend it opened with.
void ec_set_backend(const EcBackend *backend);
