// Windows backend of the adapter workers' wait: Wintun's read-wait event
// and a manual-reset event under WaitForMultipleObjects.
#include <windows.h>

#include "platform/os_wait.h"

namespace
{

constexpr DWORD WAIT_SET_SIZE = 2;

HANDLE handle_of(OsWaitHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

int minus_last_error()
{
    return -static_cast<int>(GetLastError());
}

} // namespace

int os_manual_event_create(OsWaitHandle *event)
{
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (created == nullptr) {
        return minus_last_error();
    }
    *event = reinterpret_cast<OsWaitHandle>(created);
    return 0;
}

int os_manual_event_set(OsWaitHandle event)
{
    return SetEvent(handle_of(event)) ? 0 : minus_last_error();
}

void os_manual_event_close(OsWaitHandle event)
{
    if (event != OS_WAIT_NONE && event != 0) {
        CloseHandle(handle_of(event));
    }
}

int os_wait_either(OsWaitHandle first, OsWaitHandle second)
{
    const HANDLE set[WAIT_SET_SIZE] = {handle_of(first), handle_of(second)};
    // Any one object, no time-out: the lowest-numbered signalled one is named.
    DWORD result = WaitForMultipleObjects(WAIT_SET_SIZE, set, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
        return 0;
    }
    if (result == WAIT_OBJECT_0 + 1) {
        return 1;
    }
    return minus_last_error();
}
