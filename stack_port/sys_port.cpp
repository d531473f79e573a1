// Port functions the embedded stack requires of the system: its clock and
// its assertion output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "diag/clock.h"
#include "lwip/arch.h"
#include "lwip/sys.h"
#include "stack_port/stack_port_config.h"

extern "C" u32_t sys_now(void)
{
    // The stack's timers count milliseconds (its ARP timer is due every
    // 1000): milliseconds of the monotonic clock, so that setting the wall
    // clock neither stalls nor rushes them. Wraps after 49 days, which the
    // stack's time comparisons allow for.
    return static_cast<u32_t>(static_cast<uint64_t>(monotonic_microseconds()) /
                              STACK_MICROSECONDS_PER_MS);
}

extern "C" void gw_lwip_assert(const char *message, int line, const char *file)
{
    std::printf("Assertion \"%s\" failed at line %d in %s\n", message, line, file);
    std::fflush(nullptr);
    std::abort();
}

extern "C" void gw_lwip_error(const char *message, int line, const char *file)
{
    std::printf("Assertion \"%s\" failed at line %d in %s\n", message, line, file);
    std::fflush(nullptr);
}
