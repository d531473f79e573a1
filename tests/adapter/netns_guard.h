// Refuses to touch real interfaces outside a network namespace of a test:
// the adapter and 192.168.3.x exist only inside one.
#pragma once

#include <sys/stat.h>

namespace adapter_test {

// True when this process's network namespace is not the one of PID 1.
inline bool in_private_network_namespace()
{
    struct stat own {};
    struct stat init {};
    if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) {
        return false;
    }
    return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
}

} // namespace adapter_test
