#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <new>

#include "platform/os_thread.h"

namespace
{

struct Start {
    OsThreadEntry entry;
    void *argument;
};

void *run(void *start)
{
    Start s = *static_cast<Start *>(start);
    delete static_cast<Start *>(start);
    s.entry(s.argument);
    return nullptr;
}

int start(pthread_t *thread, OsThreadEntry entry, void *argument)
{
    Start *s = new (std::nothrow) Start{entry, argument};
    if (s == nullptr) {
        return -ENOMEM;
    }
    int error = pthread_create(thread, nullptr, run, s);
    if (error != 0) {
        delete s;
        return -error;
    }
    return 0;
}

} // namespace

int os_thread_create(OsThread *thread, OsThreadEntry entry, void *argument)
{
    pthread_t t{};
    int rc = start(&t, entry, argument);
    if (rc == 0) {
        thread->handle = static_cast<uintptr_t>(t);
    }
    return rc;
}

int os_thread_join(OsThread thread)
{
    int error = pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
    return error == 0 ? 0 : -error;
}

int os_thread_start_detached(OsThreadEntry entry, void *argument)
{
    pthread_t t{};
    int rc = start(&t, entry, argument);
    if (rc == 0) {
        pthread_detach(t);
    }
    return rc;
}

int os_processor_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}
