/*
 * Turns shut-down events into an orderly stop: the handler closes the master under command_lock,
 * then raises the stop flag.
 */
#include "service/console.h"

#include <mutex>

#include "diag/log.h"
#include "master/master.h"
#include "platform/os_shutdown.h"
#include "service/command.h"

std::atomic<bool> service_stop_flag{false};

int console_block_signals()
{
    return os_shutdown_events_block();
}

int console_handler_start()
{
    return os_shutdown_events_start(console_ctrl_handler);
}

bool console_ctrl_handler(int event)
{
    if (!os_is_shutdown_event(event)) {
        return false;
    }
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Cleaning up and shutting down...");
    {
        // Waits for a command being served to finish before closing.
        std::lock_guard<std::mutex> hold(command_lock);
        master_close();
    }
    // Set after the close, so whoever sees the flag finds that master_close has already returned.
    service_stop_flag.store(true);
    return true;
}
