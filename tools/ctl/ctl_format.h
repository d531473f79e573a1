// What a step came to, and its one line of output, as text or as JSON.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_protocol.h"

enum CtlOutcomeKind : uint8_t {
    CTL_OUTCOME_REPLY,     // a 4-byte reply came; result holds it
    CTL_OUTCOME_TIMEOUT,   // nothing within the step's time-out
    CTL_OUTCOME_REFUSED,   // ICMP port unreachable
    CTL_OUTCOME_BAD_REPLY, // a reply that is not 4 bytes; reply_length holds its length
    CTL_OUTCOME_OS_ERROR,  // the socket failed; error holds -errno
};

struct CtlOutcome {
    CtlOutcomeKind kind;
    int32_t result;
    int reply_length;
    int error;
};

// Success: result 0 for the commands that act, any reply for count and status.
bool ctl_outcome_ok(const CtlStep *step, const CtlOutcome *outcome);
int ctl_outcome_exit_code(const CtlStep *step, const CtlOutcome *outcome);

// "init eth0", "set-slave 1 192.168.3.10 7", "count", ...
void ctl_step_label(const CtlStep *step, char *text, size_t size);

// "3 s", "0.25 s".
void ctl_format_seconds(int64_t ms, char *text, size_t size);

// One line without its line end; cut at size - 1 characters.
void ctl_format_text(const CtlStep *step, const CtlOutcome *outcome, const CtlPeer *peer,
                     char *line, size_t size);
void ctl_format_json(const CtlStep *step, const CtlOutcome *outcome, const CtlPeer *peer,
                     char *line, size_t size);
