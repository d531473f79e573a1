// The virtual adapter as the service's start-up uses it. Call order, once
// each, on the main thread:
//
//   int bound = wintun_bind();            // 0, -21 (no rights, bound), -20
//   int created = bound != ADAPTER_ERR_SETUP ? adapter_create() : bound;
//   if (created == ADAPTER_OK) {          // 0, -20, -22
//       adapter_endpoint = {adapter_queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
//       WINTUN_SESSION_HANDLE session = adapter_start_session();
//       adapter_start_workers(session);   // refuses a null session
//   }
//
// After -20 from wintun_bind, or any failure of adapter_create, nothing here
// may be called again: the library is unloaded.
#pragma once

#include "adapter/adapter_config.h"
#include "platform/wintun.h"
#include "queue/packet_queue.h"

// The adapter workers' view of adapter_queue; wintun_bind clears it, the
// start-up fills it before the workers start, the workers only read it.
extern QueueEndpoint adapter_endpoint;

// Rights check, library load, the 14 entry points, the log bridge.
int wintun_bind();
// Stop event, adapter, driver version line, 192.168.3.1/24 and link up.
int adapter_create();
// Packet session with ADAPTER_RING_CAPACITY; nullptr when none was opened.
WINTUN_SESSION_HANDLE adapter_start_session();
// Starts adapter_receive_worker, then adapter_send_worker, on their own
// threads with the session. 0, or a negative status (no session: -20;
// a thread not started: -errno).
int adapter_start_workers(WINTUN_SESSION_HANDLE session);
// The system's index of the created adapter's interface, 0 while there is
// none: the command service refuses what comes in through it.
uint32_t adapter_interface_index();
