// Windows backend of what the log asks of the system: the UTC time from
// NtQuerySystemTime of ntdll, looked up by name once at start-up; no
// journal; the names of the C runtime's errno values.
#include <windows.h>

#include <atomic>
#include <cerrno>

#include "platform/os_log.h"
#include "platform/os_time.h"

namespace
{

// NtQuerySystemTime: the system time in UTC, 100 ns units since 1601-01-01.
using QuerySystemTime = LONG(WINAPI *)(LARGE_INTEGER *system_time);

constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr int64_t FILETIME_UNITS_PER_US = 10;

std::atomic<QuerySystemTime> query_system_time{nullptr};

struct ErrnoName {
    int number;
    const char *name;
};

#define GW_ERRNO(name)                                                                             \
    {                                                                                              \
        name, #name                                                                                \
    }
const ErrnoName ERRNO_NAMES[] = {
    GW_ERRNO(EPERM),
    GW_ERRNO(ENOENT),
    GW_ERRNO(ESRCH),
    GW_ERRNO(EINTR),
    GW_ERRNO(EIO),
    GW_ERRNO(ENXIO),
    GW_ERRNO(E2BIG),
    GW_ERRNO(ENOEXEC),
    GW_ERRNO(EBADF),
    GW_ERRNO(ECHILD),
    GW_ERRNO(EAGAIN),
    GW_ERRNO(ENOMEM),
    GW_ERRNO(EACCES),
    GW_ERRNO(EFAULT),
    GW_ERRNO(EBUSY),
    GW_ERRNO(EEXIST),
    GW_ERRNO(EXDEV),
    GW_ERRNO(ENODEV),
    GW_ERRNO(ENOTDIR),
    GW_ERRNO(EISDIR),
    GW_ERRNO(EINVAL),
    GW_ERRNO(ENFILE),
    GW_ERRNO(EMFILE),
    GW_ERRNO(ENOTTY),
    GW_ERRNO(EFBIG),
    GW_ERRNO(ENOSPC),
    GW_ERRNO(ESPIPE),
    GW_ERRNO(EROFS),
    GW_ERRNO(EMLINK),
    GW_ERRNO(EPIPE),
    GW_ERRNO(EDOM),
    GW_ERRNO(ERANGE),
    GW_ERRNO(EDEADLK),
    GW_ERRNO(ENAMETOOLONG),
    GW_ERRNO(ENOLCK),
    GW_ERRNO(ENOSYS),
    GW_ERRNO(ENOTEMPTY),
    GW_ERRNO(EILSEQ),
    GW_ERRNO(EADDRINUSE),
    GW_ERRNO(EADDRNOTAVAIL),
    GW_ERRNO(EAFNOSUPPORT),
    GW_ERRNO(EALREADY),
    GW_ERRNO(ECONNABORTED),
    GW_ERRNO(ECONNREFUSED),
    GW_ERRNO(ECONNRESET),
    GW_ERRNO(EDESTADDRREQ),
    GW_ERRNO(EHOSTUNREACH),
    GW_ERRNO(EINPROGRESS),
    GW_ERRNO(EISCONN),
    GW_ERRNO(EMSGSIZE),
    GW_ERRNO(ENETDOWN),
    GW_ERRNO(ENETRESET),
    GW_ERRNO(ENETUNREACH),
    GW_ERRNO(ENOBUFS),
    GW_ERRNO(ENOPROTOOPT),
    GW_ERRNO(ENOTCONN),
    GW_ERRNO(ENOTSOCK),
    GW_ERRNO(EOPNOTSUPP),
    GW_ERRNO(EPROTONOSUPPORT),
    GW_ERRNO(EPROTOTYPE),
    GW_ERRNO(ETIMEDOUT),
    GW_ERRNO(EWOULDBLOCK),
};
#undef GW_ERRNO

} // namespace

void os_log_time_init()
{
    HMODULE ntdll = GetModuleHandleA("ntdll");
    FARPROC entry = ntdll != nullptr ? GetProcAddress(ntdll, "NtQuerySystemTime") : nullptr;
    query_system_time.store(reinterpret_cast<QuerySystemTime>(reinterpret_cast<void *>(entry)));
}

int64_t os_log_wall_us()
{
    QuerySystemTime query = query_system_time.load(std::memory_order_relaxed);
    LARGE_INTEGER now{};
    // A test clock, or no NtQuerySystemTime: the service's wall clock.
    if (!os_clock_is_system() || query == nullptr || query(&now) < 0) {
        return os_wall_us();
    }
    return (now.QuadPart - FILETIME_UNIX_EPOCH) / FILETIME_UNITS_PER_US;
}

bool os_stderr_file_id(uint64_t *, uint64_t *)
{
    return false;
}

const char *os_errno_name(int number)
{
    for (const ErrnoName &entry : ERRNO_NAMES) {
        if (entry.number == number) {
            return entry.name;
        }
    }
    return nullptr;
}
