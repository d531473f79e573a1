// Inside libvelkora-tun: what a backend (the Linux one, or the tests' fake)
// may call back into, and the counters the tests read.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform_config.h"
#include "platform/wintun.h"

// Formats one message and hands it to the installed logger, if any.
void tun_log(WINTUN_LOGGER_LEVEL level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Maps an adapter name to an interface name as the header describes.
// false for a name that maps to nothing.
bool tun_interface_name(const char *adapter_name, char out[TUN_IFNAME_MAX + 1]);

struct TunLibraryStats {
    std::atomic<uint64_t> send_refused; // allocations refused with a full ring
    std::atomic<uint64_t> sent;         // packets written toward the PC
    std::atomic<uint64_t> write_failed; // writes the interface refused
};
extern TunLibraryStats tun_library_stats;
