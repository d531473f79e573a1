// Command-line parsing and help of eoe-gatewayctl.
#pragma once

#include <cstdio>

#include "tools/ctl/ctl_config.h"
#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_protocol.h"

// A report read from the service's diagnostics channel instead of a step.
enum CtlDiagKind : uint8_t {
    CTL_DIAG_NONE,
    CTL_DIAG_SLAVES, // the master's slave list
    CTL_DIAG_STATS,  // EoE entries and their counters, queues, neighbours
};

// What the command line asks for.
struct CtlInvocation {
    const char *command; // subcommand name; for help the topic, nullptr for the tool
    bool help;
    bool version;
    bool json;
    bool up;
    bool reinit; // up: close first
    CtlPeer peer;
    CtlStep steps[CTL_MAX_STEPS];
    int step_count;
    CtlDiagKind diag;
    bool watch;
    int64_t watch_ms;
    int64_t diag_timeout_ms;
    const char *socket_path;
};

constexpr int CTL_PARSE_RUN = 0;
constexpr int CTL_PARSE_HELP = 1;
constexpr int CTL_PARSE_VERSION = 2;

// CTL_PARSE_RUN, CTL_PARSE_HELP, CTL_PARSE_VERSION, or a negative code
// after printing what is wrong (-EINVAL, -ERANGE, -ENAMETOOLONG, -E2BIG).
int ctl_parse_args(int argc, const char *const argv[], CtlInvocation *invocation);

// The tool's help (topic nullptr) or one command's.
void ctl_print_help(FILE *out, const char *topic);
void ctl_print_version(FILE *out);
