#include "eoe/eoe_os.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "diag/clock.h"
#include "diag/diag_config.h"
#include "eoe/eoe_config.h"
#include "queue/queue_os.h"

namespace
{

int system_thread_create(pthread_t *thread, EoeThreadEntry entry, void *argument)
{
    int error = pthread_create(thread, nullptr, entry, argument);
    return error == 0 ? 0 : -error;
}

int system_thread_join(pthread_t thread)
{
    int error = pthread_join(thread, nullptr);
    return error == 0 ? 0 : -error;
}

void system_pause_ms(uint32_t milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000u),
                  static_cast<long>(milliseconds % 1000u) * 1000000L};
    // A signal cuts the sleep short; finish the rest of it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// monotonic_microseconds() reads CLOCK_MONOTONIC unless a test replaced it,
// so its deadlines are absolute CLOCK_MONOTONIC times: an absolute sleep
// does not drift by the time spent computing how long to sleep.
void system_pause_until_us(int64_t deadline_us)
{
    if (deadline_us <= 0) {
        return;
    }
    timespec at{
        static_cast<time_t>(deadline_us / MICROSECONDS_PER_SECOND),
        static_cast<long>((deadline_us % MICROSECONDS_PER_SECOND) * NANOSECONDS_PER_MICROSECOND)};
    // clock_nanosleep returns the error number; EINTR sleeps on to the same
    // deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The queues' event seam: one kind of event in the process, and a
// consumer asleep on it wakes within the timer slack.
void system_wait_event_until_us(int event, int64_t deadline_us)
{
    if (event < 0 || queue_os.event_wait(&event, 1, deadline_us) < 0) {
        system_pause_until_us(deadline_us);
    }
}

} // namespace

EoeOs eoe_os{system_thread_create, system_thread_join, system_pause_ms, system_pause_until_us,
             system_wait_event_until_us};

void eoe_os_use_system()
{
    eoe_os = EoeOs{system_thread_create, system_thread_join, system_pause_ms, system_pause_until_us,
                   system_wait_event_until_us};
}

void eoe_pace_start(EoePace *pace, uint32_t period_ms)
{
    pace->period_us = period_ms * MICROSECONDS_PER_MILLISECOND;
    pace->next_us = monotonic_microseconds() + pace->period_us;
}

void eoe_pace_pause(EoePace *pace)
{
    if (pace->period_us == 0) {
        return;
    }
    // Late (a long operation, or the first one after the worker sat idle):
    // a whole period from now, as a relative pause would, and the periods
    // count from there.
    int64_t now = monotonic_microseconds();
    if (now >= pace->next_us) {
        pace->next_us = now + pace->period_us;
    }
    eoe_os.pause_until_us(pace->next_us);
    pace->next_us += pace->period_us;
}

int64_t eoe_pace_deadline(const EoePace *pace)
{
    return pace->period_us == 0 ? INT64_MAX : pace->next_us;
}
