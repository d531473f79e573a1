// Linux backend of library loading: dlopen by absolute path.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_library.h"

namespace
{

constexpr char SELF_EXE[] = "/proc/self/exe";
constexpr size_t LINK_TARGET_MAX = 4096;

} // namespace

void *os_library_open(const char *path)
{
    // dlopen with a slash in the name opens that file and searches nothing.
    if (path == nullptr || path[0] != '/' || access(path, R_OK) != 0) {
        return nullptr;
    }
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *os_library_symbol(void *library, const char *name)
{
    return dlsym(library, name);
}

void os_library_close(void *library)
{
    if (library != nullptr) {
        dlclose(library);
    }
}

bool os_executable_folder(char *folder, size_t size)
{
    char path[LINK_TARGET_MAX];
    ssize_t length = readlink(SELF_EXE, path, sizeof path - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return false;
    }
    size_t directory = static_cast<size_t>(slash - path);
    if (directory + 1 > size) {
        return false;
    }
    std::memcpy(folder, path, directory);
    folder[directory] = '\0';
    return true;
}

uint32_t os_last_error()
{
    return static_cast<uint32_t>(errno);
}
