// The adapter's IPv4 address: rtnetlink in the current network namespace on
// Linux, IP Helper on Windows.
#pragma once

#include <cstdint>

// Adds address/prefix_length to the interface (RTM_NEWADDR) and sets the
// link up (RTM_NEWLINK). Returns 0, ERROR_OBJECT_ALREADY_EXISTS (5010) when
// the interface carried the address already (the link is still set up), or
// the errno of the refused request. Linux only.
uint32_t net_add_ipv4_address(uint32_t ifindex, const uint8_t address[4], uint8_t prefix_length);

// Adds address/prefix_length to the adapter the driver library names by
// luid (on Linux the LUID is the interface index). 0,
// ERROR_OBJECT_ALREADY_EXISTS, or the system's failure code, logged.
uint32_t net_add_adapter_ipv4_address(uint64_t luid, const uint8_t address[4],
                                      uint8_t prefix_length);
// The interface index of the adapter with that LUID, 0 when unknown.
uint32_t net_adapter_index(uint64_t luid);
