// The adapter's IPv4 address through rtnetlink, in the current network
// namespace.
#pragma once

#include <cstdint>

// Adds address/prefix_length to the interface (RTM_NEWADDR) and sets the
// link up (RTM_NEWLINK). Returns 0, ERROR_OBJECT_ALREADY_EXISTS (5010) when
// the interface carried the address already (the link is still set up), or
// the errno of the refused request.
uint32_t net_add_ipv4_address(uint32_t ifindex, const uint8_t address[4], uint8_t prefix_length);
