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
// Whether busy polling runs at all: built with it, on a system clock, and
// with at least BUSY_POLL_MIN_PROCESSORS processors to run on.
bool busy_poll_enabled();
// One busy-polling loop's looks. Each look gives way to any other thread
// that is ready (os_spin_yield). A look that comes long after the last one
// means that other threads needed the processor (the machine has fewer
// than the pollers need): the loop then stops and its thread sleeps as it
// would without busy polling, until its next wait.
struct BusyPoll {
    int64_t last_us; // the last look, 0: none yet
};
// Starts a loop's looks now.
BusyPoll busy_poll_start();
// Gives way once; false when the processor was wanted (stop polling).
bool busy_poll_next(BusyPoll *poll);
// Spins for about the given time, giving way at each look; false when the
// processor was wanted (see BusyPoll) and it stopped early.
bool busy_spin_us(int64_t microseconds);

// Monotonic microseconds of the service's clock.
int64_t monotonic_microseconds();
