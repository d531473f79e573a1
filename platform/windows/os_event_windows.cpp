// Windows backend of the events: auto-reset event objects, so that the
// wait that sees one signalled also clears it, and WaitForMultipleObjects.
// A kernel handle fits in 32 bits on 64-bit Windows (HandleToLong and
// LongToHandle are the documented conversions), so the handle is the
// seam's int itself and nothing needs a table.
#include <windows.h>

#include "platform/os_event.h"
#include "platform/os_time.h"

namespace
{

constexpr int64_t US_PER_MS = 1000;

int system_error()
{
    return -static_cast<int>(GetLastError());
}

// Milliseconds to the deadline, rounded up: the wait never ends before it.
DWORD wait_ms(int64_t deadline_us)
{
    if (deadline_us == OS_EVENT_WAIT_FOREVER) {
        return INFINITE;
    }
    int64_t left = deadline_us - os_monotonic_us();
    if (left <= 0) {
        return 0;
    }
    int64_t ms = (left + US_PER_MS - 1) / US_PER_MS;
    return ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

} // namespace

int os_event_create()
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        return system_error();
    }
    return static_cast<int>(HandleToLong(event));
}

void os_event_signal(int handle)
{
    SetEvent(LongToHandle(handle));
}

int os_event_wait(const int *handles, int count, int64_t deadline_us)
{
    HANDLE set[OS_EVENT_WAIT_MAX];
    if (count <= 0 || count > OS_EVENT_WAIT_MAX) {
        return -static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    for (int i = 0; i < count; ++i) {
        set[i] = LongToHandle(handles[i]);
    }
    for (;;) {
        DWORD timeout = wait_ms(deadline_us);
        DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(count), set, FALSE, timeout);
        if (rc == WAIT_FAILED) {
            return system_error();
        }
        if (rc == WAIT_TIMEOUT) {
            if (timeout == 0 || os_monotonic_us() >= deadline_us) {
                return 0;
            }
            continue; // woke a little early on the coarse tick
        }
        DWORD first = rc - WAIT_OBJECT_0;
        if (first >= static_cast<DWORD>(count)) {
            return system_error();
        }
        // The wait cleared the first signalled event only; clear and count
        // the others as the Linux backend does.
        int signalled = 1;
        for (int i = static_cast<int>(first) + 1; i < count; ++i) {
            if (WaitForSingleObject(set[i], 0) == WAIT_OBJECT_0) {
                signalled += 1;
            }
        }
        return signalled;
    }
}
