// Wake-up events of the service, behind the platform seam: a producer
// signals one, a consumer sleeps on a few of them with a deadline. One
// backend per OS in platform/linux/ (eventfd and ppoll) and
// platform/windows/ (auto-reset events and WaitForMultipleObjects).
#pragma once

#include <cstdint>

// Most events one wait sleeps on.
constexpr int OS_EVENT_WAIT_MAX = 8;
// Deadline of a wait with none.
constexpr int64_t OS_EVENT_WAIT_FOREVER = -1;

// A new event, not signalled, that lives until the process ends: its
// handle (>= 0), or a negative error code (-errno on Linux, minus the
// system error number on Windows).
int os_event_create();
// Signals the event; signalling a signalled event changes nothing.
void os_event_signal(int handle);
// Sleeps until one of the events is signalled or os_monotonic_us() reaches
// deadline_us (OS_EVENT_WAIT_FOREVER: never), and clears the signalled
// ones. Returns how many were signalled (0 at the deadline), or a negative
// error code.
int os_event_wait(const int *handles, int count, int64_t deadline_us);
