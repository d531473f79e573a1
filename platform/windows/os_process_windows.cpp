// Windows backend of the process's start and end: Winsock 2.2 and the 1 ms
// timer resolution once at start-up, ExitProcess with all 32 bits of the
// code at the end.
// Winsock before windows.h, each header after what it builds on.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <timeapi.h>
// clang-format on

#include <cstdio>

#include "diag/log.h"
#include "platform/os_process.h"

namespace
{

constexpr BYTE WINSOCK_MAJOR = 2;
constexpr BYTE WINSOCK_MINOR = 2;
// Timer resolution the clocks and sleeps rely on, in milliseconds.
constexpr UINT TIMER_RESOLUTION_MS = 1;

} // namespace

int os_process_startup()
{
    int status = 0;
    WSADATA data{};
    int refused = WSAStartup(MAKEWORD(WINSOCK_MAJOR, WINSOCK_MINOR), &data);
    if (refused != 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "WSAStartup failed with error: %d", refused);
        status = -refused;
    }
    if (timeBeginPeriod(TIMER_RESOLUTION_MS) != TIMERR_NOERROR) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot set the timer resolution to %u ms",
                    static_cast<unsigned>(TIMER_RESOLUTION_MS));
    }
    return status;
}

void os_process_exit(uint32_t code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(code);
}
