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

bool busy_polling(int64_t last_work_us)
{
    if (BUSY_POLL_US == 0 || last_work_us == 0 || !os_clock_is_system()) {
        return false;
    }
    return os_monotonic_us() - last_work_us < BUSY_POLL_US;
}

void busy_spin_us(int64_t microseconds)
{
    if (!os_clock_is_system()) {
        return;
    }
    int64_t end = os_monotonic_us() + microseconds;
    while (os_monotonic_us() < end) {
        os_spin_yield();
    }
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
