// The two threads between the adapter's packet session and adapter_queue.
#include <cstring>

#include "adapter/adapter.h"
#include "adapter/adapter_state.h"
#include "diag/clock.h"
#include "diag/diag_config.h"
#include "diag/log.h"
#include "platform/os_thread.h"
#include "platform/os_wait.h"
#include "platform/win_errors.h"

namespace
{

// The wait of the receive worker, in order: the session's read-wait event,
// then close_adapter_event.
constexpr int WAIT_READ = 0;

// WaitForMultipleObjects for any one object without time-out: true when the
// read-wait event is the lowest-numbered signalled object.
bool wait_for_packets(OsWaitHandle read_wait)
{
    return os_wait_either(read_wait, adapter_state.close_adapter_event) == WAIT_READ;
}

void run_receive_worker(void *argument)
{
    AdapterWorker &worker = adapter_state.receive_worker;
    worker.exit_code.store(adapter_receive_worker(static_cast<WINTUN_SESSION_HANDLE>(argument)));
    worker.running.store(false);
}

void run_send_worker(void *argument)
{
    AdapterWorker &worker = adapter_state.send_worker;
    worker.exit_code.store(adapter_send_worker(static_cast<WINTUN_SESSION_HANDLE>(argument)));
    worker.running.store(false);
}

int start_worker(AdapterWorker *worker, OsThreadEntry entry, WINTUN_SESSION_HANDLE session)
{
    worker->exit_code.store(0);
    worker->running.store(true);
    int result = os_thread_create(&worker->thread, entry, session);
    if (result != 0) {
        worker->running.store(false);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot start an adapter worker %d", -result);
        return result;
    }
    worker->started = true;
    return 0;
}

void join_worker(AdapterWorker *worker)
{
    if (worker->started) {
        os_thread_join(worker->thread);
        worker->started = false;
    }
}

// Writes the IP packet behind the frame's Ethernet header into the adapter.
// The frame stays queued when the ring has no room: false then.
bool send_frame(WINTUN_SESSION_HANDLE session, const uint8_t *frame, uint16_t length, uint32_t id)
{
    WintunEntryPoints &wintun = adapter_state.wintun;
    QueueRef *queue = adapter_endpoint.ref;
    if (length <= ADAPTER_ETH_HEADER_LEN) {
        // No IP packet behind the header: writing it would mean a zero or
        // negative size, and retrying can never help.
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Dropped a frame of %d bytes without an IP packet",
                    length);
        queue_remove(queue, id);
        return true;
    }
    uint32_t size = length - ADAPTER_ETH_HEADER_LEN;
    uint8_t *packet = wintun.WintunAllocateSendPacket(session, size);
    if (packet == nullptr) {
        if (wintun.VelkoraTunGetLastError() != ERROR_BUFFER_OVERFLOW) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot allocate %d bytes",
                        static_cast<int>(size));
        }
        return false;
    }
    std::memcpy(packet, frame + ADAPTER_ETH_HEADER_LEN, size);
    queue_remove(queue, id);
    wintun.WintunSendPacket(session, packet);
    return true;
}

} // namespace

int adapter_receive_worker(WINTUN_SESSION_HANDLE session)
{
    WintunEntryPoints &wintun = adapter_state.wintun;
    OsWaitHandle read_wait = os_wait_handle(wintun.WintunGetReadWaitEvent(session));
    int64_t last_packet_us = 0; // busy polling: the last packet taken
    BusyPoll poll{0};
    while (!adapter_state.close_adapter_flag.load()) {
        uint32_t size = 0;
        uint8_t *packet = wintun.WintunReceivePacket(session, &size);
        if (packet != nullptr) {
            // Bare IP packets, queued as the adapter delivers them; the push
            // copies, and a 0-byte packet queues nothing.
            queue_push(adapter_endpoint.ref, adapter_endpoint.to_slaves_tag, packet,
                       static_cast<uint16_t>(size));
            wintun.WintunReleaseReceivePacket(session, packet);
            if (BUSY_POLL_US > 0) {
                last_packet_us = monotonic_microseconds();
                poll = busy_poll_start();
            }
            continue;
        }
        uint32_t error = wintun.VelkoraTunGetLastError();
        if (error != ERROR_NO_MORE_ITEMS) {
            return static_cast<int>(error);
        }
        if (busy_polling(last_packet_us) && busy_poll_next(&poll)) {
            continue; // the next packet is looked for at once
        }
        last_packet_us = 0; // asleep until the next packet
        if (!wait_for_packets(read_wait)) {
            return 0;
        }
    }
    return 0;
}

int adapter_send_worker(WINTUN_SESSION_HANDLE session)
{
    while (!adapter_state.close_adapter_flag.load()) {
        QueuePeek peek = queue_peek(adapter_endpoint.ref, adapter_endpoint.from_slaves_tag,
                                    adapter_state.send_copy, sizeof adapter_state.send_copy);
        if (peek.length == 0) {
            // Asleep until a frame from the slaves is queued or
            // adapter_join_workers wakes it.
            queue_wait(adapter_endpoint.ref, adapter_endpoint.from_slaves_tag, QUEUE_WAIT_FOREVER);
        } else if (!send_frame(session, adapter_state.send_copy, peek.length, peek.id)) {
            // The ring toward the PC is full: the PC reads it, which no
            // event tells, so look again shortly.
            short_wait();
        }
    }
    return 0;
}

int adapter_start_workers(WINTUN_SESSION_HANDLE session)
{
    if (session == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Adapter workers need a session %d",
                    ADAPTER_ERR_SETUP);
        return ADAPTER_ERR_SETUP;
    }
    int result = start_worker(&adapter_state.receive_worker, run_receive_worker, session);
    if (result == 0) {
        result = start_worker(&adapter_state.send_worker, run_send_worker, session);
    }
    return result;
}

void adapter_join_workers()
{
    adapter_state.close_adapter_flag.store(true);
    if (adapter_state.send_worker.started) {
        queue_wake(adapter_endpoint.ref, adapter_endpoint.from_slaves_tag);
    }
    join_worker(&adapter_state.receive_worker);
    join_worker(&adapter_state.send_worker);
}
