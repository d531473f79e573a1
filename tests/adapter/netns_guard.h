// Refuses to touch real interfaces outside the network namespace a test
// made: the adapter and 192.168.3.x exist only inside one.
#pragma once

#include <sys/stat.h>

#include <string>

namespace adapter_test
{

// True when this process runs in the namespace that `ip netns add NAME`
// made (its handle is /run/netns/NAME).
inline bool in_named_network_namespace(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        return false;
    }
    struct stat own {
    };
    struct stat named {
    };
    std::string handle = "/run/netns/" + name;
    if (stat("/proc/self/ns/net", &own) != 0 || stat(handle.c_str(), &named) != 0) {
        return false;
    }
    return own.st_ino == named.st_ino && own.st_dev == named.st_dev;
}

} // namespace adapter_test
