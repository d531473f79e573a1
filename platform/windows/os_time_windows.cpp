#include <windows.h>

#include "platform/os_time.h"

namespace
{

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t US_PER_MS = 1000;
// FILETIME counts 100 ns units from 1601-01-01; the Unix epoch is this many
// of them later.
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr int64_t FILETIME_UNITS_PER_US = 10;

int64_t counter_frequency()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    return frequency;
}

int64_t system_monotonic_us()
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    int64_t f = counter_frequency();
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return now.QuadPart / f * US_PER_S + now.QuadPart % f * US_PER_S / f;
}

int64_t system_wall_us()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    int64_t units = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (units - FILETIME_UNIX_EPOCH) / FILETIME_UNITS_PER_US;
}

void system_sleep_ms(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

void system_sleep_until_us(int64_t deadline_us)
{
    for (;;) {
        int64_t left = deadline_us - system_monotonic_us();
        if (left <= 0) {
            return;
        }
        // Sleep rounds down to whole milliseconds of the system tick, which
        // the service sets to 1 ms at start-up; the last part is given up
        // in slices of no time.
        Sleep(static_cast<DWORD>(left / US_PER_MS));
    }
}

} // namespace

const OsClock os_system_clock{system_monotonic_us, system_wall_us, system_sleep_ms,
                              system_sleep_until_us};

void os_spin_yield()
{
    SwitchToThread();
}

void os_yield()
{
    // A zero-length sleep gives way to any other ready thread and returns
    // within microseconds; it never waits for a timer tick.
    Sleep(0);
}
