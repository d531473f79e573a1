// Shut-down events, handled as ordinary code: on Linux SIGINT (Ctrl+C),
// SIGQUIT (Ctrl+\), SIGHUP (terminal closed, log-off) and SIGTERM
// (shut-down) on a thread of their own; on Windows Ctrl+C, Ctrl+Break,
// close, log-off and shut-down through the console control handler
// (platform/os_shutdown.h).
#pragma once

#include <atomic>

extern std::atomic<bool> service_stop_flag;

// Blocks the shut-down signals in the calling thread (Linux); threads
// started afterwards inherit the mask. Called first in main, before any
// thread.
int console_block_signals();
// Hands the shut-down events to console_ctrl_handler from now on.
int console_handler_start();
// The handler's work for one event: log, close the master, stop the loop.
bool console_ctrl_handler(int event);
