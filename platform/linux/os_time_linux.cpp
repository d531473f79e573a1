#include <sched.h>
#include <time.h>

#include <cerrno>

#include "platform/os_time.h"

namespace
{

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t NS_PER_US = 1000;

int64_t read_us(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * US_PER_S + now.tv_nsec / NS_PER_US;
}

int64_t system_monotonic_us()
{
    return read_us(CLOCK_MONOTONIC);
}

int64_t system_wall_us()
{
    return read_us(CLOCK_REALTIME);
}

void system_sleep_ms(uint32_t milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000u),
                  static_cast<long>(milliseconds % 1000u) * 1000000L};
    // A signal cuts the sleep short; finish the rest of it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void system_sleep_until_us(int64_t deadline_us)
{
    if (deadline_us <= 0) {
        return;
    }
    timespec at{static_cast<time_t>(deadline_us / US_PER_S),
                static_cast<long>((deadline_us % US_PER_S) * NS_PER_US)};
    // clock_nanosleep returns the error number; EINTR sleeps on to the same
    // deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

} // namespace

const OsClock os_system_clock{system_monotonic_us, system_wall_us, system_sleep_ms,
                              system_sleep_until_us};

void os_spin_yield()
{
    sched_yield();
}

void os_yield()
{
    // A nanosleep of one nanosecond parks the thread for the timer slack
    // (about 50 us) instead of spinning as sched_yield does on an idle
    // core; bench/ has the figures that chose it.
    timespec pause{0, 1};
    nanosleep(&pause, nullptr);
}
