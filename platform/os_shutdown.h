// Shut-down events of the console, behind the platform seam: SIGINT,
// SIGQUIT, SIGHUP and SIGTERM on Linux, taken by sigwait on a thread of its
// own; Ctrl+C, Ctrl+Break, close, log-off and shut-down on Windows, through
// the console control handler.
#pragma once

// The service's work for one event (the signal number on Linux, the
// CTRL_*_EVENT on Windows); true when it was a shut-down event.
using OsShutdownHandler = bool (*)(int event);

// Linux: blocks the shut-down signals in the calling thread, so that
// threads started afterwards inherit the mask; called before any thread.
// Windows: nothing to do. 0, or a negative error code after logging.
int os_shutdown_events_block();
// Hands every shut-down event to handler from now on. 0, or a negative
// error code after logging.
int os_shutdown_events_start(OsShutdownHandler handler);
// Whether event is one of the shut-down events listed above.
bool os_is_shutdown_event(int event);
