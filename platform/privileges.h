// Whether this process may create and configure network interfaces. Linux:
// the effective capabilities CAP_NET_ADMIN and CAP_NET_RAW (root has both;
// so has a service that was given them as ambient capabilities). Windows:
// the process token is a member of the built-in Administrators group
// (AllocateAndInitializeSid, CheckTokenMembership, FreeSid), that is, the
// service runs elevated.
#pragma once

#include <cstdint>

bool process_has_network_admin_rights();
// The Linux test on an effective-capability mask (bit n = capability n).
bool capabilities_allow_network_admin(uint64_t effective);
