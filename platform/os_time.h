// Clocks and sleeps of the service, behind the platform seam: one backend
// per OS in platform/linux/ and platform/windows/.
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
