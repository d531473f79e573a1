// Runs wintun_bind with the real rights check, so that a test can run it
// with capabilities taken away. Usage: adapter_bind_probe LIBRARY
// Prints "status N"; the log goes to stderr as usual.
#include <cstdio>

#include "adapter/adapter.h"
#include "adapter/adapter_state.h"
#include "diag/log.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    log_time_source_init();
    adapter_set_library_path(argv[1]);
    std::printf("status %d\n", wintun_bind());
    return 0;
}
