#include "eoe/eoe_os.h"

#include <cerrno>
#include <ctime>

namespace
{

int system_thread_create(pthread_t *thread, EoeThreadEntry entry, void *argument)
{
    int error = pthread_create(thread, nullptr, entry, argument);
    return error == 0 ? 0 : -error;
}

int system_thread_join(pthread_t thread)
{
    int error = pthread_join(thread, nullptr);
    return error == 0 ? 0 : -error;
}

void system_pause_ms(uint32_t milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000u),
                  static_cast<long>(milliseconds % 1000u) * 1000000L};
    // A signal cuts the sleep short; finish the rest of it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

EoeOs eoe_os{system_thread_create, system_thread_join, system_pause_ms};

void eoe_os_use_system()
{
    eoe_os = EoeOs{system_thread_create, system_thread_join, system_pause_ms};
}
