// Wall-clock timestamps and the short yielding pause of the polling workers.
#pragma once

#include <cstdint>

struct Timestamp {
    uint32_t seconds;      // since 1970-01-01 UTC, low 32 bits
    uint32_t microseconds; // 0..999999
};

// Microseconds since the Unix epoch (signed, may be negative before 1970).
using ClockSource = int64_t (*)();

Timestamp timestamp_now();
// Splits a microsecond count since the epoch as timestamp_now does.
Timestamp timestamp_from_microseconds(int64_t microseconds);

// Replaces the wall clock (tests); nullptr restores the system clock.
void clock_set_source(ClockSource source);

// Returns once at least one microsecond of monotonic time has passed,
// giving up the processor while it waits.
void short_wait();

// Monotonic microseconds, split as short_wait compares them.
struct MonotonicTime {
    int32_t seconds;
    int32_t microseconds;
    int32_t nanoseconds; // below the microsecond, 0..999
};
using MonotonicSource = MonotonicTime (*)();
// Replaces the monotonic clock of short_wait (tests); nullptr restores it.
void short_wait_set_source(MonotonicSource source);

// Monotonic microseconds from the same source as short_wait (injectable).
int64_t monotonic_microseconds();
