// A library that stands where an attacker would put one: named as the
// gateway's driver library and found only through LD_LIBRARY_PATH. Its
// constructor leaves a mark (the file named by PLANTED_MARK) if it ever
// runs, which the security test checks it never does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace
{

__attribute__((constructor)) void leave_mark()
{
    const char *mark = std::getenv("PLANTED_MARK");
    if (mark == nullptr) {
        return;
    }
    int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static const char TEXT[] = "planted library ran\n";
        ssize_t written = write(fd, TEXT, sizeof TEXT - 1);
        (void)written;
        close(fd);
    }
}

} // namespace
