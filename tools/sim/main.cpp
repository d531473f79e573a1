// ecat-segment-sim: a simulated line of EtherCAT slaves on one interface.
#include <cerrno>
#include <cstdio>
#include <new>

#include "diag/log.h"
#include "tools/sim/sim_runtime.h"

int main(int argc, char **argv)
{
    log_time_source_init();
    SimRunOptions *opts = new (std::nothrow) SimRunOptions(); // large for the stack
    if (opts == nullptr) {
        std::fprintf(stderr, "ecat-segment-sim: out of memory\n");
        return 1;
    }
    // Help, the version and every argument are settled before anything
    // is created: a usage error exits 2, -ENOMEM 1.
    const int parsed = sim_parse_args(argc, argv, opts);
    if (parsed != 0) {
        delete opts;
        return parsed > 0 ? 0 : (parsed == -EINVAL ? 2 : 1);
    }
    const int rc = sim_run(opts);
    delete opts;
    if (rc < 0) {
        std::fprintf(stderr, "ecat-segment-sim: stopped with error %d\n", rc);
        return 1;
    }
    return 0;
}
