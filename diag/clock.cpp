#include "diag/clock.h"

#include <atomic>
#include <ctime>

#include "diag/diag_config.h"

namespace
{

int64_t system_microseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * MICROSECONDS_PER_SECOND +
           now.tv_nsec / NANOSECONDS_PER_MICROSECOND;
}

MonotonicTime system_monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t us = static_cast<int64_t>(now.tv_sec) * MICROSECONDS_PER_SECOND +
                 now.tv_nsec / NANOSECONDS_PER_MICROSECOND;
    return MonotonicTime{static_cast<int32_t>(us / MICROSECONDS_PER_SECOND),
                         static_cast<int32_t>(us % MICROSECONDS_PER_SECOND),
                         static_cast<int32_t>(now.tv_nsec % NANOSECONDS_PER_MICROSECOND)};
}

// Gives up the processor for the shortest time the kernel offers. A
// nanosleep of one nanosecond parks the thread for the timer slack
// (about 50 us) instead of spinning as sched_yield does on an idle core;
// bench/ has the figures that chose it.
void yield_processor()
{
    timespec pause{0, 1};
    nanosleep(&pause, nullptr);
}

struct ClockState {
    std::atomic<ClockSource> wall;
    std::atomic<MonotonicSource> monotonic;
};

ClockState clock_state{system_microseconds, system_monotonic};

bool at_or_past(MonotonicTime now, MonotonicTime target)
{
    if (now.seconds != target.seconds) {
        return now.seconds > target.seconds;
    }
    return now.microseconds >= target.microseconds;
}

} // namespace

Timestamp timestamp_from_microseconds(int64_t microseconds)
{
    int64_t seconds = microseconds / MICROSECONDS_PER_SECOND;
    Timestamp stamp{};
    stamp.seconds = static_cast<uint32_t>(seconds);
    stamp.microseconds = static_cast<uint32_t>(microseconds - seconds * MICROSECONDS_PER_SECOND);
    return stamp;
}

Timestamp timestamp_now()
{
    return timestamp_from_microseconds(clock_state.wall.load(std::memory_order_relaxed)());
}

void clock_set_source(ClockSource source)
{
    clock_state.wall.store(source != nullptr ? source : system_microseconds);
}

void short_wait_set_source(MonotonicSource source)
{
    clock_state.monotonic.store(source != nullptr ? source : system_monotonic);
}

int64_t monotonic_microseconds()
{
    MonotonicTime now = clock_state.monotonic.load(std::memory_order_relaxed)();
    return static_cast<int64_t>(now.seconds) * MICROSECONDS_PER_SECOND + now.microseconds;
}

void short_wait()
{
    MonotonicSource read = clock_state.monotonic.load(std::memory_order_relaxed);
    MonotonicTime target = read();
    // Entered part-way through a microsecond: count from the next whole one,
    // so that a full microsecond passes whatever the entry time was.
    int32_t step = static_cast<int32_t>(SHORT_WAIT_MIN_US) + (target.nanoseconds > 0 ? 1 : 0);
    target.microseconds += step;
    if (target.microseconds >= MICROSECONDS_PER_SECOND) {
        target.microseconds -= static_cast<int32_t>(MICROSECONDS_PER_SECOND);
        target.seconds += 1;
    }
    for (;;) {
        if (at_or_past(read(), target)) {
            return;
        }
        yield_processor();
    }
}
