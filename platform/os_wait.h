// The adapter workers' wait: the driver's read-wait handle and the adapter's
// close event, behind the platform seam (a descriptor and an eventfd on
// Linux, two HANDLEs under WaitForMultipleObjects on Windows).
#pragma once

#include <cstdint>
#include <type_traits>

// A descriptor on Linux, a HANDLE on Windows.
using OsWaitHandle = intptr_t;
constexpr OsWaitHandle OS_WAIT_NONE = -1;

// The wait handle of whatever the driver library hands out for it.
template <typename T> OsWaitHandle os_wait_handle(T handle)
{
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<OsWaitHandle>(handle);
    } else {
        return static_cast<OsWaitHandle>(handle);
    }
}

// A manual-reset event, not signalled: once set it stays signalled.
// 0, or a negative error code (-errno, or minus the system error number).
int os_manual_event_create(OsWaitHandle *event);
int os_manual_event_set(OsWaitHandle event);
void os_manual_event_close(OsWaitHandle event);

// Waits without time-out until either handle is signalled: 0 when the
// first is (it wins when both are), 1 when only the second is, or a
// negative error code.
int os_wait_either(OsWaitHandle first, OsWaitHandle second);
