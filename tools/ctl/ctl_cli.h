// Command-line parsing and help of eoe-gatewayctl.
#pragma once

#include <cstdio>

#include "tools/ctl/ctl_config.h"
#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_protocol.h"

// What the command line asks for.
struct CtlInvocation {
    const char *command; // subcommand name; for help the topic, nullptr for the tool
    bool help;
    bool json;
    bool up;
    CtlPeer peer;
    CtlStep steps[CTL_MAX_STEPS];
    int step_count;
};

constexpr int CTL_PARSE_RUN = 0;
constexpr int CTL_PARSE_HELP = 1;

// CTL_PARSE_RUN, CTL_PARSE_HELP, or a negative code after logging what is
// wrong (-EINVAL, -ERANGE, -ENAMETOOLONG, -E2BIG).
int ctl_parse_args(int argc, const char *const argv[], CtlInvocation *invocation);

// The tool's help (topic nullptr) or one command's.
void ctl_print_help(FILE *out, const char *topic);
