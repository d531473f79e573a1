// Runs the steps of an invocation over a link and prints one line per step.
#pragma once

#include <cstdio>

#include "tools/ctl/ctl_cli.h"
#include "tools/ctl/ctl_format.h"
#include "tools/ctl/ctl_link.h"

// Sends one step and waits for its reply.
CtlOutcome ctl_exchange(const CtlLink *link, const CtlStep *step);

// Runs every step in order, stopping at the first that fails; returns the
// tool's exit status (CTL_EXIT_*).
int ctl_run(const CtlInvocation *invocation, const CtlLink *link, FILE *out);

// The whole tool: parse, help or run. Help and step lines go to out,
// diagnostics to standard error through the log.
int ctl_main(int argc, const char *const argv[], const CtlLink *link, FILE *out);
