// Linux backend of the queues' OS seam: eventfd events and ppoll.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "diag/clock.h"
#include "diag/diag_config.h"
#include "queue/queue_config.h"
#include "queue/queue_os.h"

namespace
{

// Returns a descriptor, or a negative errno as the seam promises. It is non-blocking so that the
// read in linux_event_wait cannot stall on an event whose counter is already zero.
int linux_event_create()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd >= 0 ? fd : -errno;
}

void linux_event_signal(int handle)
{
    uint64_t one = 1;
    // EAGAIN only when the counter is near 2^64: it is signalled anyway.
    while (write(handle, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int linux_event_wait(const int *handles, int count, int64_t deadline_us)
{
    pollfd set[QUEUE_WAITERS];
    if (count <= 0 || count > QUEUE_WAITERS) {
        return -EINVAL;
    }
    for (int i = 0; i < count; ++i) {
        set[i] = pollfd{handles[i], POLLIN, 0};
    }
    for (;;) {
        timespec left{};
        timespec *timeout = nullptr;
        if (deadline_us != QUEUE_WAIT_FOREVER) {
            // The time left is worked out anew on each pass, so a signal handler that interrupts
            // ppoll does not lengthen the wait.
            int64_t us = deadline_us - monotonic_microseconds();
            // ppoll rejects a negative time; with zero it still checks the events once. With
            // 1500000 microseconds left, tv_sec becomes 1 and tv_nsec 500000000.
            us = us > 0 ? us : 0;
            left.tv_sec = static_cast<time_t>(us / MICROSECONDS_PER_SECOND);
            left.tv_nsec =
                static_cast<long>((us % MICROSECONDS_PER_SECOND) * NANOSECONDS_PER_MICROSECOND);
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
            // Reading resets the eventfd counter to zero, so several signals before one wait count
            // as a single wake-up.
            if ((set[i].revents & POLLIN) != 0 && read(handles[i], &value, sizeof value) > 0) {
                signalled += 1;
            }
        }
        return signalled;
    }
}

} // namespace

QueueOs queue_os{linux_event_create, linux_event_signal, linux_event_wait};

void queue_os_use_system()
{
    queue_os = QueueOs{linux_event_create, linux_event_signal, linux_event_wait};
}
