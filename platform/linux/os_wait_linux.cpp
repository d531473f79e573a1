// Linux backend of the adapter workers' wait: poll on the driver's
// descriptor and an eventfd standing for the manual-reset event.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_wait.h"

namespace
{

constexpr int WAIT_SET_SIZE = 2;
constexpr int WAIT_FOREVER = -1;

} // namespace

int os_manual_event_create(OsWaitHandle *event)
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return -errno;
    }
    *event = fd;
    return 0;
}

int os_manual_event_set(OsWaitHandle event)
{
    // Never read: once written the eventfd stays readable.
    uint64_t one = 1;
    return write(static_cast<int>(event), &one, sizeof one) == sizeof one ? 0 : -errno;
}

void os_manual_event_close(OsWaitHandle event)
{
    if (event >= 0) {
        close(static_cast<int>(event));
    }
}

int os_wait_either(OsWaitHandle first, OsWaitHandle second)
{
    pollfd set[WAIT_SET_SIZE] = {
        {static_cast<int>(first), POLLIN, 0},
        {static_cast<int>(second), POLLIN, 0},
    };
    for (;;) {
        int ready = poll(set, WAIT_SET_SIZE, WAIT_FOREVER);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return -errno;
        }
        if ((set[0].revents & POLLIN) != 0) {
            return 0;
        }
        // A hang-up or error on the first counts as the second: no packets.
        return 1;
    }
}
