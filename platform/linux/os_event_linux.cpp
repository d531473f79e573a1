// Linux backend of the events: an eventfd each, so that a consumer could
// also poll one beside its other descriptors, and ppoll for the wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/os_event.h"
#include "platform/os_time.h"

namespace
{

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t NS_PER_US = 1000;

} // namespace

int os_event_create()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd >= 0 ? fd : -errno;
}

void os_event_signal(int handle)
{
    uint64_t one = 1;
    // EAGAIN only when the counter is near 2^64: it is signalled anyway.
    while (write(handle, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int os_event_wait(const int *handles, int count, int64_t deadline_us)
{
    pollfd set[OS_EVENT_WAIT_MAX];
    if (count <= 0 || count > OS_EVENT_WAIT_MAX) {
        return -EINVAL;
    }
    for (int i = 0; i < count; ++i) {
        set[i] = pollfd{handles[i], POLLIN, 0};
    }
    for (;;) {
        timespec left{};
        timespec *timeout = nullptr;
        if (deadline_us != OS_EVENT_WAIT_FOREVER) {
            int64_t us = deadline_us - os_monotonic_us();
            us = us > 0 ? us : 0;
            left.tv_sec = static_cast<time_t>(us / US_PER_S);
            left.tv_nsec = static_cast<long>((us % US_PER_S) * NS_PER_US);
            timeout = &left;
        }
        int ready = ppoll(set, static_cast<nfds_t>(count), timeout, nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return -errno;
        }
        int signalled = 0;
        for (int i = 0; i < count; ++i) {
            uint64_t value = 0;
            if ((set[i].revents & POLLIN) != 0 && read(handles[i], &value, sizeof value) > 0) {
                signalled += 1;
            }
        }
        return signalled;
    }
}
