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

// Busy polling (BUSY_POLL_US): true while the work noted at last_work_us
// (0: none yet) is recent enough to look for more without sleeping. Never
// on a test's clock, which moves only when its sleeps are called.
bool busy_polling(int64_t last_work_us);
// Spins for about the given time, giving way to any other thread that is
// ready (os_spin_yield) but never sleeping.
void busy_spin_us(int64_t microseconds);

// Monotonic microseconds of the service's clock.
int64_t monotonic_microseconds();
