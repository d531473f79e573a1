// Shut-down events: SIGINT (Ctrl+C), SIGQUIT (Ctrl+\), SIGHUP (terminal
// closed, log-off) and SIGTERM (shut-down), handled on an ordinary thread.
#pragma once

#include <atomic>

extern std::atomic<bool> service_stop_flag;

// Blocks the shut-down signals in the calling thread; threads started
// afterwards inherit the mask. Called first in main, before any thread.
int console_block_signals();
// Starts the thread that waits for the signals and runs the handler.
int console_handler_start();
// The handler's work for one event: log, close the master, stop the loop.
bool console_ctrl_handler(int signal_number);
