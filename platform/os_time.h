// Clocks and sleeps of the service, behind the platform seam: one backend
// per OS in platform/linux/ and platform/windows/.
//
// The service has one monotonic and one wall clock. A test replaces both,
// and the sleeps measured on them, at one place: os_clock_set. Everything
// that reads the time or sleeps on it (the log, the queues' ages, short_wait,
// the EoE pace, the master's time-outs) then runs on the test's clock.
#pragma once

#include <cstdint>

// Microseconds of a clock that never jumps, from an arbitrary origin.
int64_t os_monotonic_us();
// Microseconds since 1970-01-01 UTC.
int64_t os_wall_us();
// Sleeps for at least the given time; a signal does not cut it short.
void os_sleep_ms(uint32_t milliseconds);
// Sleeps until os_monotonic_us() reads deadline_us; returns at once for a
// deadline already past. An absolute deadline does not drift by the time
// spent working out how long to sleep.
void os_sleep_until_us(int64_t deadline_us);
// Gives up the processor for the shortest time the system offers and
// returns; the polling workers' short_wait is built on it.
void os_yield();
// Lets any other thread that is ready run on this processor, and returns
// at once when none is: the pause of a busy-polling loop, which must not
// keep the threads it waits for off a processor the machine is short of.
void os_spin_yield();

// A clock of the service: the four functions above read and sleep on it.
struct OsClock {
    int64_t (*monotonic_us)();
    int64_t (*wall_us)();
    void (*sleep_ms)(uint32_t milliseconds);
    void (*sleep_until_us)(int64_t deadline_us);
};

// Installs a clock (tests), nullptr restores the system's. Called while no
// other thread reads the time; the clock must outlive its use.
void os_clock_set(const OsClock *clock);
// Whether the system's clock is installed (no test clock).
bool os_clock_is_system();
// The system's own clock, for a test clock that passes some calls on.
extern const OsClock os_system_clock;
