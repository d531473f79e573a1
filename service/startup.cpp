#include "service/startup.h"

#include "adapter/adapter.h"
#include "diag/clock.h"
#include "diag/diag_config.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/gateway_context.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"
#include "service/command.h"
#include "service/diag_channel.h"
#include "service/service_config.h"

ServiceQueues service_queues{nullptr, nullptr};

namespace
{

void age_out_thread(void *ref)
{
    age_out_worker(static_cast<QueueRef *>(ref));
}

void start_age_out_worker(QueueRef *adapter_queue)
{
    age_out_stop_flag.store(false);
    int rc = os_thread_start_detached(age_out_thread, adapter_queue);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot start the age-out worker: %d (%s)", -rc,
                    log_errno_name(-rc));
    }
}

// Writes the count of a burst of repeated log lines once its second has
// passed, when no other line comes to write it: nothing stays held back.
void log_flush_thread(void *)
{
    for (;;) {
        os_sleep_ms(LOG_REPEAT_FLUSH_MS);
        log_flush_repeats();
    }
}

void start_log_flush_worker()
{
    int rc = os_thread_start_detached(log_flush_thread, nullptr);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot start the log flush worker: %d (%s)", -rc,
                    log_errno_name(-rc));
    }
}

// Binds the driver library and creates the adapter. After a failed setup
// the library may not be called again: no session, no workers, and the
// service goes on without the virtual adapter.
void startup_virtual_adapter(QueueRef *adapter_queue)
{
    int bound = wintun_bind();
    int created = bound != ADAPTER_ERR_SETUP ? adapter_create() : bound;
    eoe_adapter_endpoint_init(adapter_queue);
    WINTUN_SESSION_HANDLE session = nullptr;
    if (created == ADAPTER_OK) {
        adapter_endpoint = QueueEndpoint{adapter_queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
        session = adapter_start_session();
    }
    // Known before the command loop takes its first datagram.
    command_set_adapter_index(adapter_interface_index());
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Init workers");
    if (session != nullptr) {
        adapter_start_workers(session);
    }
}

} // namespace

void startup_subsystems()
{
    start_log_flush_worker();
    service_queues.adapter_queue = queue_create(QUEUE_SLOT_ADAPTER);
    log_message(LOG_INFO, LOG_CAT_GENERAL,
                "EoE pause %d ms after each mailbox operation (0: unpaced), busy polling %d us "
                "after traffic (0: none)",
                EOE_PAUSE_MS_DEFAULT, static_cast<int>(BUSY_POLL_US));
    if (BUSY_POLL_US > 0 && !busy_poll_enabled()) {
        log_message(LOG_INFO, LOG_CAT_GENERAL,
                    "Busy polling off: %d processors to run on, it needs %d", os_processor_count(),
                    BUSY_POLL_MIN_PROCESSORS);
    }
    // Worker pause, status, reassembly state, stop flag, gateway addresses,
    // stack_queue and its endpoint, the stack's interface module.
    eoe_startup_init();
    service_queues.stack_queue = gateway_context.eoe_stack_endpoint.ref;
    startup_virtual_adapter(service_queues.adapter_queue);
    start_age_out_worker(service_queues.adapter_queue);
    diag_channel_start(service_queues.adapter_queue, service_queues.stack_queue);
}
