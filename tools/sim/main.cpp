// ecat-segment-sim: a simulated line of EtherCAT slaves on one interface.
#include <cstdio>

#include "diag/log.h"
#include "tools/sim/sim_runtime.h"

int main(int argc, char **argv)
{
    log_time_source_init();
    static SimRunOptions opts; // large; lives for the whole run
    const int parsed = sim_parse_args(argc, argv, &opts);
    if (parsed != 0) {
        return parsed > 0 ? 0 : 2;
    }
    const int rc = sim_run(&opts);
    if (rc < 0) {
        std::fprintf(stderr, "ecat-segment-sim: stopped with error %d\n", rc);
        return 1;
    }
    return 0;
}
