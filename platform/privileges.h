// Whether this process may create and configure network interfaces: the
// effective capabilities CAP_NET_ADMIN and CAP_NET_RAW (root has both; so
// has a service that was given them as ambient capabilities).
#pragma once

#include <cstdint>

bool process_has_network_admin_rights();
// The same test on an effective-capability mask (bit n = capability n).
bool capabilities_allow_network_admin(uint64_t effective);
