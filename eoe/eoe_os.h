// The operating system as the EoE bridge uses it: worker threads and the
// idle sleep of a worker, on the platform seam unless a test replaced a
// function to make thread creation fail or to see the idle sleeps. The
// pauses of the pace sleep on the service's clock (os_sleep_until_us),
// which a test replaces with os_clock_set to record them.
#pragma once

#include <cstdint>

#include "platform/os_thread.h"

using EoeThreadEntry = OsThreadEntry;

struct EoeOs {
    // 0, or a negative error when the thread could not be created.
    int (*thread_create)(OsThread *thread, EoeThreadEntry entry, void *argument);
    // 0, or a negative error; returns once the thread has ended.
    int (*thread_join)(OsThread thread);
    // Sleeps until the event (a handle of queue_os.event_create) is
    // signalled, clearing it, or the clock reaches deadline_us, whichever
    // comes first; an event below 0 sleeps until the deadline.
    void (*wait_event_until_us)(int event, int64_t deadline_us);
};

// Written only while no EoE worker runs.
extern EoeOs eoe_os;

// Restores the platform's functions.
void eoe_os_use_system();

// The pace of one worker: a pause after every mailbox operation that ends
// a whole period after the previous pause ended, not a period after the
// operation did. The operations' own time then does not add to the pace:
// with a 10 ms period, 100 operations take 1 s, not 1 s plus their sum.
struct EoePace {
    int64_t next_us;    // end of the next pause, monotonic microseconds
    uint32_t period_us; // 0: unpaced, no pause at all
};

// Starts the pace now: the pause after the first operation ends a period
// from now.
void eoe_pace_start(EoePace *pace, uint32_t period_ms);
// The one pause after a mailbox operation. After an operation that ran
// past the deadline (or the first one after the worker sat idle) the pause
// lasts a whole period and the periods count from its end: a late worker
// never makes up for lost time with operations back to back.
void eoe_pace_pause(EoePace *pace);
// Monotonic microseconds at which the next pause ends (a worker waiting for
// work may sleep until then); INT64_MAX when unpaced.
int64_t eoe_pace_deadline(const EoePace *pace);
