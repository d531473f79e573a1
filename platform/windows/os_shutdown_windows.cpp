// Windows backend of the shut-down events: the console control handler,
// which the system runs on a thread of its own for each event.
#include <windows.h>

#include <atomic>

#include "diag/log.h"
#include "platform/os_shutdown.h"
#include "platform/platform_config.h"

namespace
{

std::atomic<OsShutdownHandler> shutdown_handler{nullptr};

bool process_ends_on_return(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI console_control(DWORD event)
{
    OsShutdownHandler handler = shutdown_handler.load();
    if (handler == nullptr || !os_is_shutdown_event(static_cast<int>(event))) {
        return FALSE;
    }
    handler(static_cast<int>(event));
    if (process_ends_on_return(event)) {
        // The system ends the process as soon as the handler returns: held
        // a while, it leaves the command loop the time to end the process
        // itself, with the last result as its exit code.
        Sleep(SHUTDOWN_CLOSE_GRACE_MS);
    }
    return TRUE;
}

} // namespace

bool os_is_shutdown_event(int event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
           event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

int os_shutdown_events_block()
{
    // The console's events come to the handler alone: nothing to block.
    return 0;
}

int os_shutdown_events_start(OsShutdownHandler handler)
{
    shutdown_handler.store(handler);
    if (!SetConsoleCtrlHandler(console_control, TRUE)) {
        DWORD error = GetLastError();
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Could not set control handler: %u",
                    static_cast<unsigned>(error));
        return -static_cast<int>(error);
    }
    return 0;
}
