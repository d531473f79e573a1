// Threads of the service, behind the platform seam: one backend per OS in
// platform/linux/ and platform/windows/.
#pragma once

#include <cstdint>

// A thread that can be joined; its handle is the backend's own.
struct OsThread {
    uintptr_t handle;
};

using OsThreadEntry = void (*)(void *argument);

// Starts entry(argument) on a new thread. 0, or a negative error code
// (-errno on Linux, minus the system error number on Windows).
int os_thread_create(OsThread *thread, OsThreadEntry entry, void *argument);
// Waits for the thread to end and releases it. 0, or a negative error code.
int os_thread_join(OsThread thread);
// Starts a thread nobody joins: it runs until the process ends. 0, or a
// negative error code.
int os_thread_start_detached(OsThreadEntry entry, void *argument);
// The processors this process may run on (its affinity, not the machine's
// count); at least 1.
int os_processor_count();
