// The start-up of every subsystem, in its fixed order, on the main thread.
#pragma once

#include "queue/packet_queue.h"

struct ServiceQueues {
    QueueRef *adapter_queue;
    QueueRef *stack_queue;
};

extern ServiceQueues service_queues;

// Queues, gateway record, embedded stack, virtual adapter and its workers,
// age-out worker. Failures are logged; the service goes on without what
// failed.
void startup_subsystems();
