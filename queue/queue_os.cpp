// The queues' event seam, on the platform's events by default; a test
// replaces a function to count or to hold back the wake-ups.
#include "queue/queue_os.h"

#include "platform/os_event.h"
#include "queue/queue_config.h"

static_assert(QUEUE_WAITERS <= OS_EVENT_WAIT_MAX, "a queue's waiters fit in one wait");
static_assert(QUEUE_WAIT_FOREVER == OS_EVENT_WAIT_FOREVER, "one deadline means none");

QueueOs queue_os{os_event_create, os_event_signal, os_event_wait};

void queue_os_use_system()
{
    queue_os = QueueOs{os_event_create, os_event_signal, os_event_wait};
}
