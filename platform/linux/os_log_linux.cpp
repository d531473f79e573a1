// Linux backend of what the log asks of the system: the wall clock, fstat
// of standard error for the journal check, glibc's errno names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/os_log.h"
#include "platform/os_time.h"

void os_log_time_init() {}

int64_t os_log_wall_us()
{
    return os_wall_us();
}

bool os_stderr_file_id(uint64_t *device, uint64_t *inode)
{
    struct stat st {
    };
    if (fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    *device = static_cast<uint64_t>(st.st_dev);
    *inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

const char *os_errno_name(int number)
{
    return strerrorname_np(number);
}
