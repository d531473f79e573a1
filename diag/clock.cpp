#include "diag/clock.h"

#include "diag/diag_config.h"
#include "platform/os_thread.h"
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

bool busy_poll_enabled()
{
    static const bool enough = os_processor_count() >= BUSY_POLL_MIN_PROCESSORS;
    return BUSY_POLL_US > 0 && enough && os_clock_is_system();
}

bool busy_polling(int64_t last_work_us)
{
    if (last_work_us == 0 || !busy_poll_enabled()) {
        return false;
    }
    return os_monotonic_us() - last_work_us < BUSY_POLL_US;
}

BusyPoll busy_poll_start()
{
    return BusyPoll{os_monotonic_us()};
}

bool busy_poll_next(BusyPoll *poll)
{
    os_spin_yield();
    int64_t now = os_monotonic_us();
    bool wanted = poll->last_us != 0 && now - poll->last_us > BUSY_POLL_WANTED_US;
    poll->last_us = now;
    return !wanted;
}

bool busy_spin_us(int64_t microseconds)
{
    if (!os_clock_is_system()) {
        return true;
    }
    BusyPoll poll = busy_poll_start();
    int64_t end = poll.last_us + microseconds;
    while (os_monotonic_us() < end) {
        if (!busy_poll_next(&poll)) {
            return false;
        }
    }
    return true;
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
