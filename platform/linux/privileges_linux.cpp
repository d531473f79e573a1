#include "platform/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

constexpr uint64_t REQUIRED_CAPABILITIES =
    (uint64_t{1} << CAP_NET_ADMIN) | (uint64_t{1} << CAP_NET_RAW);
constexpr int CAPABILITY_WORD_BITS = 32;

} // namespace

bool capabilities_allow_network_admin(uint64_t effective)
{
    return (effective & REQUIRED_CAPABILITIES) == REQUIRED_CAPABILITIES;
}

bool process_has_network_admin_rights()
{
    // capget with version 3 reports 64 capability bits in two 32-bit words.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    uint64_t effective = static_cast<uint64_t>(data[0].effective) |
                         (static_cast<uint64_t>(data[1].effective) << CAPABILITY_WORD_BITS);
    return capabilities_allow_network_admin(effective);
}
