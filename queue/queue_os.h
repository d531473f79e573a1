// The operating system as the packet queues use it: an event a producer
// signals and a consumer sleeps on, the platform's events
// (platform/os_event.h) unless a test replaced a function.
#pragma once

#include <cstdint>

struct QueueOs {
    // A new event, not signalled: its handle (>= 0), or a negative error.
    int (*event_create)();
    void (*event_signal)(int handle);
    // Sleeps until one of the events is signalled or the service's
    // monotonic clock reaches deadline_us (QUEUE_WAIT_FOREVER: never), and
    // clears the signalled ones. Returns how many were signalled (0 at the
    // deadline), or a negative error.
    int (*event_wait)(const int *handles, int count, int64_t deadline_us);
};

// Written only while no consumer waits.
extern QueueOs queue_os;
// Restores the platform's events.
void queue_os_use_system();
