#include "service/console.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "diag/log.h"
#include "master/master.h"
#include "service/command.h"

std::atomic<bool> service_stop_flag{false};

namespace
{

struct ConsoleState {
    sigset_t signals;
    pthread_t thread;
};

ConsoleState console_state;

bool is_shutdown_signal(int signal_number)
{
    return signal_number == SIGINT || signal_number == SIGQUIT || signal_number == SIGHUP ||
           signal_number == SIGTERM;
}

void *console_thread(void *)
{
    for (;;) {
        int signal_number = 0;
        int rc = sigwait(&console_state.signals, &signal_number);
        if (rc != 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "Waiting for signals failed: %d (%s)", rc,
                        log_errno_name(rc));
            return nullptr;
        }
        console_ctrl_handler(signal_number);
    }
}

} // namespace

int console_block_signals()
{
    sigemptyset(&console_state.signals);
    sigaddset(&console_state.signals, SIGINT);
    sigaddset(&console_state.signals, SIGQUIT);
    sigaddset(&console_state.signals, SIGHUP);
    sigaddset(&console_state.signals, SIGTERM);
    int rc = pthread_sigmask(SIG_BLOCK, &console_state.signals, nullptr);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Blocking signals failed: %d (%s)", rc,
                    log_errno_name(rc));
        return -rc;
    }
    return 0;
}

int console_handler_start()
{
    int rc = pthread_create(&console_state.thread, nullptr, console_thread, nullptr);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot start the signal thread: %d (%s)", rc,
                    log_errno_name(rc));
        return -rc;
    }
    pthread_detach(console_state.thread);
    return 0;
}

bool console_ctrl_handler(int signal_number)
{
    if (!is_shutdown_signal(signal_number)) {
        return false;
    }
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Cleaning up and shutting down...");
    {
        // Waits for a command being served to finish before closing.
        std::lock_guard<std::mutex> hold(command_lock);
        master_close();
    }
    service_stop_flag.store(true);
    return true;
}
