// Linux backend of the shut-down events: the signals are blocked in every
// thread and taken by sigwait on a thread of their own, so the handler's
// work (locks, logging) runs as ordinary code, never in a signal handler.
#include <pthread.h>
#include <signal.h>

#include "diag/log.h"
#include "platform/os_shutdown.h"
#include "platform/os_thread.h"

namespace
{

struct ShutdownEvents {
    sigset_t signals;
    OsShutdownHandler handler;
};

ShutdownEvents shutdown_events;

void signal_thread(void *)
{
    for (;;) {
        int signal_number = 0;
        int rc = sigwait(&shutdown_events.signals, &signal_number);
        if (rc != 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "Waiting for signals failed: %d (%s)", rc,
                        log_errno_name(rc));
            return;
        }
        shutdown_events.handler(signal_number);
    }
}

} // namespace

bool os_is_shutdown_event(int event)
{
    return event == SIGINT || event == SIGQUIT || event == SIGHUP || event == SIGTERM;
}

int os_shutdown_events_block()
{
    sigemptyset(&shutdown_events.signals);
    sigaddset(&shutdown_events.signals, SIGINT);
    sigaddset(&shutdown_events.signals, SIGQUIT);
    sigaddset(&shutdown_events.signals, SIGHUP);
    sigaddset(&shutdown_events.signals, SIGTERM);
    int rc = pthread_sigmask(SIG_BLOCK, &shutdown_events.signals, nullptr);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Blocking signals failed: %d (%s)", rc,
                    log_errno_name(rc));
        return -rc;
    }
    return 0;
}

int os_shutdown_events_start(OsShutdownHandler handler)
{
    shutdown_events.handler = handler;
    int rc = os_thread_start_detached(signal_thread, nullptr);
    if (rc != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot start the signal thread: %d (%s)", -rc,
                    log_errno_name(-rc));
        return rc;
    }
    return 0;
}
