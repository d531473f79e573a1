#include "eoe/eoe_os.h"

#include <cstdint>

#include "diag/clock.h"
#include "diag/diag_config.h"
#include "eoe/eoe_config.h"
#include "platform/os_time.h"
#include "queue/queue_os.h"

namespace
{

// The queues' event seam: one kind of event in the process, and a
// consumer asleep on it wakes within the timer slack.
void system_wait_event_until_us(int event, int64_t deadline_us)
{
    if (event < 0 || queue_os.event_wait(&event, 1, deadline_us) < 0) {
        os_sleep_until_us(deadline_us);
    }
}

} // namespace

EoeOs eoe_os{os_thread_create, os_thread_join, system_wait_event_until_us};

void eoe_os_use_system()
{
    eoe_os = EoeOs{os_thread_create, os_thread_join, system_wait_event_until_us};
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
    os_sleep_until_us(pace->next_us);
    pace->next_us += pace->period_us;
}

int64_t eoe_pace_deadline(const EoePace *pace)
{
    return pace->period_us == 0 ? INT64_MAX : pace->next_us;
}
