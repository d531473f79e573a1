#include "diag/clock.h"

#include "diag/diag_config.h"
#include "platform/os_time.h"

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
    return timestamp_from_microseconds(os_wall_us());
}

int64_t monotonic_microseconds()
{
    return os_monotonic_us();
}

void short_wait()
{
    // Entered at microsecond 999999 of a second, the target is microsecond
    // 0 of the next: the count carries over, it does not wrap. The clock
    // counts whole microseconds, so it may turn over right after the entry:
    // the processor is given up at least once, which on Linux alone lasts
    // the timer slack.
    int64_t target = os_monotonic_us() + SHORT_WAIT_MIN_US;
    do {
        os_yield();
    } while (os_monotonic_us() < target);
}
