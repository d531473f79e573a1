// The operating-system seam of libvelkora-tun: one TUN interface as a
// handful of calls returning 0 / a byte count or -errno. linux/tun_linux.cpp is
// the Linux backend; the tests link the same library core with a fake one.
#pragma once

#include <cstdint>

#include "platform/platform_config.h"

struct TunDevice {
    int fd;           // backend's descriptor (the fake's is an eventfd)
    uint32_t ifindex; // interface index
    char name[TUN_IFNAME_MAX + 1];
};

// Creates the layer-3 interface (no packet-information header) with the
// given MTU, or, with must_exist, attaches to an existing persistent one.
int tun_device_open(const char *ifname, uint32_t mtu, bool must_exist, TunDevice *device);
// Writes one IP packet: byte count or -errno.
int tun_device_send(TunDevice *device, const uint8_t *packet, uint32_t length);
// Reads one IP packet, waiting at most timeout_ms (0: do not wait): byte
// count, or -EAGAIN when none came.
int tun_device_receive(TunDevice *device, uint8_t *buffer, uint32_t capacity, int timeout_ms);
// A descriptor that polls readable while packets wait.
int tun_device_wait_fd(const TunDevice *device);
void tun_device_close(TunDevice *device);
// Version of the running TUN facility (major << 16 | minor), or -errno.
int64_t tun_driver_version();
