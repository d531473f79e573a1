#include "service/diag_channel.h"

#include <cerrno>
#include <string>

#include "diag/log.h"
#include "platform/os_thread.h"
#include "platform/unix_socket.h"
#include "service/diag_config.h"
#include "service/diag_snapshot.h"

namespace
{

struct DiagChannel {
    int listener;
    QueueRef *adapter_queue;
    QueueRef *stack_queue;
    DiagSnapshot snapshot; // the thread's own; too large for its stack
};

DiagChannel diag_channel{-1, nullptr, nullptr, {}};

void serve_one(int client)
{
    diag_snapshot_take(&diag_channel.snapshot, diag_channel.adapter_queue,
                       diag_channel.stack_queue);
    std::string document = diag_render_json(&diag_channel.snapshot);
    unix_send_all(client, reinterpret_cast<const uint8_t *>(document.data()), document.size(),
                  DIAG_SEND_TIMEOUT_MS);
    unix_close(client);
}

void diag_thread(void *)
{
    // Runs until the process ends, as the adapter workers do.
    for (;;) {
        int client = unix_accept(diag_channel.listener, DIAG_ACCEPT_WAIT_MS);
        if (client >= 0) {
            serve_one(client);
        } else if (client != -ETIMEDOUT) {
            // Logged by the seam; a short pause keeps a failing accept from spinning.
            unix_accept(-1, DIAG_ACCEPT_WAIT_MS);
        }
    }
}

} // namespace

int diag_channel_start(QueueRef *adapter_queue, QueueRef *stack_queue)
{
    queue_set_discard_observer(diag_aged_out_observer);
    diag_channel.adapter_queue = adapter_queue;
    diag_channel.stack_queue = stack_queue;
    int listener = unix_listen(DIAG_SOCKET_PATH, DIAG_SOCKET_MODE);
    if (listener == UNIX_SOCKET_UNAVAILABLE) {
        // Local stream sockets are a Linux facility here: the service runs
        // as ever, only without the read-only channel.
        log_message(LOG_INFO, LOG_CAT_GENERAL, "No diagnostics channel on this system");
        return 0;
    }
    if (listener < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "No diagnostics channel on %s: %d",
                    DIAG_SOCKET_PATH, listener);
        return listener;
    }
    diag_channel.listener = listener;
    int rc = os_thread_start_detached(diag_thread, nullptr);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot start the diagnostics thread: %d", -rc);
        unix_close(listener);
        diag_channel.listener = -1;
        return rc;
    }
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Diagnostics channel on %s", DIAG_SOCKET_PATH);
    return 0;
}
