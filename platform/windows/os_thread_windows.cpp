#include <windows.h>

#include <process.h>

#include <new>

#include "platform/os_thread.h"

namespace
{

struct Start {
    OsThreadEntry entry;
    void *argument;
};

unsigned __stdcall run(void *start)
{
    Start s = *static_cast<Start *>(start);
    delete static_cast<Start *>(start);
    s.entry(s.argument);
    return 0;
}

// _beginthreadex rather than CreateThread: the C runtime of the new thread
// is set up for it.
int start(HANDLE *thread, OsThreadEntry entry, void *argument)
{
    Start *s = new (std::nothrow) Start{entry, argument};
    if (s == nullptr) {
        return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
    uintptr_t h = _beginthreadex(nullptr, 0, run, s, 0, nullptr);
    if (h == 0) {
        int error = static_cast<int>(GetLastError());
        delete s;
        return error != 0 ? -error : -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
    *thread = reinterpret_cast<HANDLE>(h);
    return 0;
}

} // namespace

int os_thread_create(OsThread *thread, OsThreadEntry entry, void *argument)
{
    HANDLE h = nullptr;
    int rc = start(&h, entry, argument);
    if (rc == 0) {
        thread->handle = reinterpret_cast<uintptr_t>(h);
    }
    return rc;
}

int os_thread_join(OsThread thread)
{
    HANDLE h = reinterpret_cast<HANDLE>(thread.handle);
    DWORD rc = WaitForSingleObject(h, INFINITE);
    int error = rc == WAIT_OBJECT_0 ? 0 : -static_cast<int>(GetLastError());
    CloseHandle(h);
    return error;
}

int os_thread_start_detached(OsThreadEntry entry, void *argument)
{
    HANDLE h = nullptr;
    int rc = start(&h, entry, argument);
    if (rc == 0) {
        CloseHandle(h);
    }
    return rc;
}

int os_processor_count()
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        return 1;
    }
    int count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
        count += 1;
    }
    return count > 0 ? count : 1;
}
