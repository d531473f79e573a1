// Port functions the embedded stack requires of the system: its clock and
// its assertion output.
#include <cstdio>
#include <cstdlib>

#include "diag/clock.h"
#include "lwip/arch.h"
#include "lwip/sys.h"

extern "C" u32_t sys_now(void)
{
    // The stack's coarse clock: whole seconds of the wall clock.
    return timestamp_now().seconds;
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
