// The service's local, read-only diagnostics channel: a Unix stream socket
// whose every connection gets one JSON document (diag_snapshot.h) and is
// closed. Served by a thread of its own, so that a slow reader never holds
// up the command loop or the bridge.
#pragma once

#include "queue/packet_queue.h"

// Installs the age-out attribution, creates the socket and starts the
// thread. 0, or a negative code after logging (the service goes on
// without the channel).
int diag_channel_start(QueueRef *adapter_queue, QueueRef *stack_queue);
