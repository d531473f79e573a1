#include "tools/ctl/ctl_run.h"

#include <cerrno>

#include "diag/log.h"
#include "tools/ctl/ctl_diag.h"
#include "tools/ctl/ctl_usage.h"

namespace
{

CtlOutcome outcome_of_error(int error)
{
    CtlOutcome outcome{};
    outcome.error = error;
    if (error == -ETIMEDOUT) {
        outcome.kind = CTL_OUTCOME_TIMEOUT;
    } else if (error == -ECONNREFUSED) {
        outcome.kind = CTL_OUTCOME_REFUSED;
    } else {
        outcome.kind = CTL_OUTCOME_OS_ERROR;
    }
    return outcome;
}

void print_step(const CtlInvocation *invocation, const CtlStep *step, const CtlOutcome *outcome,
                FILE *out)
{
    char line[CTL_LINE_SIZE];
    if (invocation->json) {
        ctl_format_json(step, outcome, &invocation->peer, line, sizeof line);
    } else {
        ctl_format_text(step, outcome, &invocation->peer, line, sizeof line);
    }
    fprintf(out, "%s\n", line);
    // Steps can take long: show each as it ends.
    fflush(out);
}

// up goes on after a count that does not match the slaves it sets, since
// the gateway is the judge; it only says so.
void check_count(const CtlInvocation *invocation, const CtlOutcome *outcome)
{
    if (outcome->result < 0 || static_cast<uint32_t>(outcome->result) > CTL_SLAVE_INDEX_MAX) {
        return;
    }
    uint32_t found = static_cast<uint32_t>(outcome->result);
    if (found == 0) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "the master found no slaves");
    }
    for (int i = 0; i < invocation->step_count; ++i) {
        const CtlStep *step = &invocation->steps[i];
        if (step->code == CMD_EOE_SET_SLAVE && step->slave > found) {
            log_message(LOG_WARNING, LOG_CAT_GENERAL,
                        "slave %u is beyond the %u slaves found: the bridge will not use it",
                        static_cast<unsigned>(step->slave), found);
        }
    }
}

// -2 to an init has two usual causes; the reply cannot tell which.
void hint_after(const CtlInvocation *invocation, const CtlStep *step, const CtlOutcome *outcome)
{
    if (step->code != CMD_MASTER_INIT || outcome->kind != CTL_OUTCOME_REPLY ||
        outcome->result != RESULT_MASTER_INIT_FAILED) {
        return;
    }
    if (invocation->reinit) {
        ctl_hint("the master was closed first: '%s' does not exist or cannot be opened (the "
                 "service needs CAP_NET_RAW)",
                 step->interface_name);
        return;
    }
    ctl_hint("the master is already initialised: run `close` first, or `up --reinit`; "
             "otherwise '%s' does not exist or cannot be opened",
             step->interface_name);
}

void print_up_summary(const CtlInvocation *invocation, const CtlStep *failed, FILE *out)
{
    if (invocation->json) {
        return;
    }
    if (failed == nullptr) {
        fprintf(out, "up: OK\n");
    } else {
        char label[CTL_LINE_SIZE];
        ctl_step_label(failed, label, sizeof label);
        fprintf(out, "up: stopped at %s\n", label);
    }
    fflush(out);
}

} // namespace

CtlOutcome ctl_exchange(const CtlLink *link, const CtlStep *step)
{
    uint8_t datagram[CTL_DATAGRAM_SIZE];
    ctl_encode_step(step, datagram);
    int sent = link->send(link->state, datagram, sizeof datagram);
    if (sent < 0) {
        return outcome_of_error(sent);
    }
    if (sent != CTL_DATAGRAM_SIZE) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sent %d of %d bytes (%d)", sent, CTL_DATAGRAM_SIZE,
                    -EIO);
        return outcome_of_error(-EIO);
    }
    uint8_t reply[CTL_RECEIVE_BUFFER];
    int length = link->receive(link->state, reply, sizeof reply, step->timeout_ms);
    if (length < 0) {
        return outcome_of_error(length);
    }
    CtlOutcome outcome{};
    outcome.reply_length = length;
    if (ctl_decode_reply(reply, length, &outcome.result) != 0) {
        outcome.kind = CTL_OUTCOME_BAD_REPLY;
        return outcome;
    }
    outcome.kind = CTL_OUTCOME_REPLY;
    return outcome;
}

int ctl_run(const CtlInvocation *invocation, const CtlLink *link, FILE *out)
{
    if (invocation->step_count == 0) {
        return CTL_EXIT_OK;
    }
    int opened = link->open(link->state, &invocation->peer);
    if (opened < 0) {
        // Reported as the first step, so that scripts see one line per failure.
        CtlOutcome outcome = outcome_of_error(opened);
        const CtlStep *first = &invocation->steps[0];
        print_step(invocation, first, &outcome, out);
        if (invocation->up) {
            print_up_summary(invocation, first, out);
        }
        return ctl_outcome_exit_code(first, &outcome);
    }
    int exit_code = CTL_EXIT_OK;
    const CtlStep *failed = nullptr;
    for (int i = 0; i < invocation->step_count; ++i) {
        const CtlStep *step = &invocation->steps[i];
        CtlOutcome outcome = ctl_exchange(link, step);
        print_step(invocation, step, &outcome, out);
        if (!ctl_outcome_ok(step, &outcome)) {
            hint_after(invocation, step, &outcome);
            exit_code = ctl_outcome_exit_code(step, &outcome);
            failed = step;
            break;
        }
        if (invocation->up && step->code == CMD_SLAVE_COUNT) {
            check_count(invocation, &outcome);
        }
    }
    link->close(link->state);
    if (invocation->up) {
        print_up_summary(invocation, failed, out);
    }
    return exit_code;
}

int ctl_main(int argc, const char *const argv[], const CtlLink *link, FILE *out)
{
    CtlInvocation invocation{};
    int status = ctl_parse_args(argc, argv, &invocation);
    if (status < 0) {
        return CTL_EXIT_USAGE;
    }
    if (status == CTL_PARSE_HELP) {
        ctl_print_help(out, invocation.command);
        return CTL_EXIT_OK;
    }
    if (status == CTL_PARSE_VERSION) {
        ctl_print_version(out);
        return CTL_EXIT_OK;
    }
    if (invocation.diag != CTL_DIAG_NONE && !CTL_DIAG_AVAILABLE) {
        ctl_usage_error("%s is not available on this system: the gateway's diagnostics channel "
                        "is a Linux facility",
                        invocation.diag == CTL_DIAG_SLAVES ? "slaves" : "stats");
        return CTL_EXIT_USAGE;
    }
    if (invocation.diag != CTL_DIAG_NONE) {
        CtlDiagSource source = ctl_diag_socket_source();
        return ctl_diag_run(&invocation, &source, out, 0);
    }
    return ctl_run(&invocation, link, out);
}
