// The one place where the service's clock can be replaced: every reading
// and every sleep goes through the installed clock, the system's unless a
// test installed its own.
#include <atomic>

#include "platform/os_time.h"

namespace
{

std::atomic<const OsClock *> installed_clock{&os_system_clock};

const OsClock *clock_now()
{
    return installed_clock.load(std::memory_order_relaxed);
}

} // namespace

void os_clock_set(const OsClock *clock)
{
    installed_clock.store(clock != nullptr ? clock : &os_system_clock);
}

int64_t os_monotonic_us()
{
    return clock_now()->monotonic_us();
}

int64_t os_wall_us()
{
    return clock_now()->wall_us();
}

void os_sleep_ms(uint32_t milliseconds)
{
    clock_now()->sleep_ms(milliseconds);
}

void os_sleep_until_us(int64_t deadline_us)
{
    clock_now()->sleep_until_us(deadline_us);
}

bool os_clock_is_system()
{
    return clock_now() == &os_system_clock;
}
