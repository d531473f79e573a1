// Wall-clock timestamps and the short yielding pause of the polling workers,
// on the service's one clock (platform/os_time.h; tests replace it there).
#pragma once

#include <cstdint>

struct Timestamp {
    uint32_t seconds;      // since 1970-01-01 UTC, low 32 bits
    uint32_t microseconds; // 0..999999
};

Timestamp timestamp_now();
// Splits a microsecond count since the epoch as timestamp_now does.
Timestamp timestamp_from_microseconds(int64_t microseconds);

// Returns once the monotonic clock has moved on by at least one
// microsecond, giving up the processor while it waits.
void short_wait();

// Monotonic microseconds of the service's clock.
int64_t monotonic_microseconds();
