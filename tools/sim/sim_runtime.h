// The ecat-segment-sim program: command line and the event loop that binds
// the core to a packet socket, TAP devices in the slaves' namespaces and a
// control socket.
#pragma once

#include <cstddef>
#include <cstdio>

#include "tools/sim/sim_config.h"

constexpr int SIM_MAX_FAULT_ARGS = 64;
constexpr size_t SIM_PATH_MAX = 108; // sun_path

struct SimRunOptions {
    char iface[SIM_IFNAME_MAX + 1];
    int slaves;
    size_t mbx_size[SIM_MAX_SLAVES]; // 0 = default
    char faults[SIM_MAX_FAULT_ARGS][SIM_CONTROL_BUFFER];
    int fault_count;
    char netns_prefix[SIM_NETNS_NAME_MAX];
    char netns_suffix[SIM_NETNS_NAME_MAX];
    char tap_prefix[SIM_IFNAME_MAX + 1];
    bool no_tap; // slaves without an Ethernet side
    // Slave K's TAP joins the bridge SIM_SLAVE_BRIDGE in its namespace,
    // which then carries the slave's own address (devices behind the slave).
    bool bridged[SIM_MAX_SLAVES];
    char control_path[SIM_PATH_MAX];
    char ready_file[SIM_PATH_MAX * 2];
    bool keep_source_mac;
    bool eeprom_read4;
};

// Parses the command line and checks every --fault command against a
// scratch segment, so that nothing is created for a bad one. Returns 0, 1
// when help or the version was printed (standard output), or -EINVAL (the
// message and, for an unknown argument, the usage on standard error).
int sim_parse_args(int argc, char **argv, SimRunOptions *opts);
void sim_print_usage(FILE *out, const char *program);

// Runs until SIGINT, SIGTERM, SIGHUP or SIGQUIT. Returns 0 or -errno.
int sim_run(const SimRunOptions *opts);
