// Linux backend of the process's start and end.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/os_process.h"

int os_process_startup()
{
    // A log reader that went away (a pipe, a restarted collector) must not
    // end the service: a failed write is a failed write, nothing more.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void os_process_exit(uint32_t code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(static_cast<int>(code));
}
