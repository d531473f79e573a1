// The operating system as the EoE bridge uses it: worker threads, the
// pause after each mailbox operation and the idle sleep of a worker. Tests replace the functions to
// make thread creation fail or to record the pauses.
#pragma once

#include <pthread.h>

#include <cstdint>

using EoeThreadEntry = void *(*)(void *);

struct EoeOs {
    // 0, or -errno when the thread could not be created.
    int (*thread_create)(pthread_t *thread, EoeThreadEntry entry, void *argument);
    // 0, or -errno; returns once the thread has ended.
    int (*thread_join)(pthread_t thread);
    void (*pause_ms)(uint32_t milliseconds);
    // Sleeps until the monotonic clock of monotonic_microseconds() reads
    // deadline_us; returns at once for a deadline already past.
    void (*pause_until_us)(int64_t deadline_us);
    // Sleeps until the event (a handle of queue_os.event_create) is
    // signalled, clearing it, or the clock reaches deadline_us, whichever
    // comes first; an event below 0 sleeps until the deadline.
    void (*wait_event_until_us)(int event, int64_t deadline_us);
};

// Written only while no EoE worker runs.
extern EoeOs eoe_os;

// Restores the Linux backend.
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
