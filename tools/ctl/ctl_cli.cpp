#include "tools/ctl/ctl_cli.h"

#include <cerrno>
#include <cstring>

#include "diag/log.h"

namespace
{

constexpr const char *TOOL_NAME = "eoe-gatewayctl";
constexpr const char *UP_NAME = "up";
constexpr const char *HELP_NAME = "help";
// up, IFACE and one N=A.B.C.D per gateway entry.
constexpr int MAX_POSITIONALS = CTL_MAX_UP_SLAVES + 2;
// "65535=255.255.255.255" and then some.
constexpr size_t SLAVE_ARG_SIZE = 64;

struct HelpEntry {
    const char *name;
    const char *usage;
    const char *summary;
    const char *text;
};

constexpr HelpEntry HELP_TABLE[] = {
    {"init", "init IFACE", "bring the EtherCAT master up on IFACE (command 0)",
     "Brings the EtherCAT master up on the network interface IFACE (command 0): the\n"
     "gateway finds the slaves and asks them for PRE-OP before it answers.\n"
     "IFACE travels zero-terminated in a 53-byte field: at most 52 characters.\n"
     "Results: OK, RESULT_MASTER_INIT_FAILED (-2: no such interface, or the master is\n"
     "already up). Default time-out 30 s.\n"},
    {"close", "close", "close the master (command 1)",
     "Takes the slaves to INIT and closes the master (command 1). Always OK.\n"
     "Default time-out 15 s (the gateway waits up to 8 s for INIT).\n"},
    {"count", "count", "print the number of slaves found (command 2)",
     "Prints the number of slaves the master found (command 2); 0 while the master\n"
     "is not up. Default time-out 5 s.\n"},
    {"set-slave", "set-slave N A.B.C.D [VALUE]", "give slave N an IPv4 address (command 3)",
     "Enters IPv4 address A.B.C.D for slave N in the gateway's table (command 3).\n"
     "N is 0..65535 on the wire, but the gateway keeps entries 0..127 only and slaves\n"
     "are numbered from 1: other numbers get a warning and are sent all the same.\n"
     "VALUE (decimal, or hexadecimal after 0x; default 0) is stored with the entry.\n"
     "The address takes effect at the next start.\n"
     "Results: OK, RESULT_EOE_CONFIG_FAILED (-4: refused). Default time-out 5 s.\n"},
    {"clear", "clear", "clear the address table (command 4)",
     "Clears the gateway's address table (command 4); the gateway acts only while\n"
     "the master is up and the bridge stopped, and answers OK in any case.\n"
     "Default time-out 5 s.\n"},
    {"start", "start", "start the EoE bridge (command 5)",
     "Starts the EoE bridge (command 5): every configured slave gets its address.\n"
     "Results: OK (also when the master is not up or the bridge already runs: then\n"
     "nothing happens, see status), RESULT_SLAVE_STATE_INVALID (-6: a slave is not in\n"
     "PRE-OP), RESULT_EOE_CONFIG_FAILED (-4: a slave did not take its address); after\n"
     "-6 or -4 the bridge runs all the same, for the slaves configured before.\n"
     "Each configured slave may take up to 2.2 s; the default time-out of 60 s covers\n"
     "some twenty silent slaves, give --timeout for bigger segments.\n"},
    {"stop", "stop", "stop the EoE bridge (command 6)",
     "Stops the EoE bridge and waits for its workers (command 6). Always OK.\n"
     "Default time-out 15 s.\n"},
    {"status", "status", "print the status word decoded (command 7)",
     "Reads the status word (command 7) and prints it decoded: master ready or not,\n"
     "EoE running or stopped, and the EtherCAT state last requested for all slaves\n"
     "(none, INIT, PRE-OP, BOOT, SAFE-OP, OP). Default time-out 5 s.\n"},
    {UP_NAME, "up IFACE N=A.B.C.D [N=A.B.C.D ...]", "init, count, clear, set-slave each, start",
     "Brings the gateway up in the usual order: init IFACE, count, clear, one\n"
     "set-slave per N=A.B.C.D (value 0), start. Prints one line per step and stops at\n"
     "the first step that fails (a count or status step fails only without a reply);\n"
     "nothing is undone. At most 128 slaves, each number once. The start step waits\n"
     "5 s + 2.5 s per slave, at least 60 s, unless --timeout is given.\n"},
    {HELP_NAME, "help [COMMAND]", "this text, or a command's",
     "Prints the tool's help, or a command's.\n"},
};

constexpr const char *OPTIONS_TEXT =
    "Options (anywhere on the line):\n"
    "  --host A.B.C.D     the gateway's address (default 127.0.0.1)\n"
    "  --port P           its command port (default 8888)\n"
    "  --timeout SECONDS  reply time-out of every step, e.g. 2.5 (default per command)\n"
    "  --json             one JSON object per step on standard output\n"
    "  -h, --help         help\n";

constexpr const char *EXIT_TEXT =
    "Exit status: 0 success, 1 the gateway answered a failure result, 2 bad\n"
    "arguments (nothing sent), 3 no reply within the time-out, 4 port unreachable,\n"
    "5 reply not 4 bytes, 6 socket error.\n";

const HelpEntry *help_entry(const char *name)
{
    for (const HelpEntry &entry : HELP_TABLE) {
        if (strcmp(entry.name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// The raw reading of the command line, before any value is checked.
struct ArgScan {
    const char *positionals[MAX_POSITIONALS];
    int positional_count;
    bool help;
    bool json;
    const char *host;
    const char *port;
    const char *timeout;
};

bool looks_like_option(const char *arg)
{
    // "-1" is a (bad) slave number, not an option.
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

// Matches "--name" and "--name=value"; the value comes from the next
// argument in the first form.
int option_value(const char *arg, const char *name, int argc, const char *const argv[], int *index,
                 const char **value)
{
    size_t length = strlen(name);
    if (strncmp(arg, name, length) != 0 || (arg[length] != '\0' && arg[length] != '=')) {
        return 0;
    }
    if (arg[length] == '=') {
        *value = arg + length + 1;
        return 1;
    }
    if (*index + 1 >= argc) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "option %s needs a value (%d)", name, -EINVAL);
        return -EINVAL;
    }
    *index += 1;
    *value = argv[*index];
    return 1;
}

int scan_args(int argc, const char *const argv[], ArgScan *scan)
{
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!options_done && strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        if (!options_done && looks_like_option(arg)) {
            if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
                scan->help = true;
                continue;
            }
            if (strcmp(arg, "--json") == 0) {
                scan->json = true;
                continue;
            }
            int found = option_value(arg, "--host", argc, argv, &i, &scan->host);
            if (found == 0) {
                found = option_value(arg, "--port", argc, argv, &i, &scan->port);
            }
            if (found == 0) {
                found = option_value(arg, "--timeout", argc, argv, &i, &scan->timeout);
            }
            if (found < 0) {
                return found;
            }
            if (found == 0) {
                log_message(LOG_ERROR, LOG_CAT_GENERAL, "unknown option '%s' (%d)", arg, -EINVAL);
                return -EINVAL;
            }
            continue;
        }
        if (scan->positional_count == MAX_POSITIONALS) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL,
                        "too many arguments: at most %d slaves per up (%d)", CTL_MAX_UP_SLAVES,
                        -E2BIG);
            return -E2BIG;
        }
        scan->positionals[scan->positional_count++] = arg;
    }
    return 0;
}

int argument_count_error(const char *command, const char *usage)
{
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "wrong number of arguments for %s; usage: %s %s (%d)",
                command, TOOL_NAME, usage, -EINVAL);
    return -EINVAL;
}

// The gateway's table has entries 0..127 and slaves count from 1; the
// gateway decides what to do with other numbers, so they are still sent.
void warn_slave_index(uint16_t slave)
{
    if (slave == 0) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "slave 0: the gateway stores the entry, but slaves are numbered from 1 and "
                    "slave 0 takes no part in the bridge");
    } else if (slave > CTL_GATEWAY_LAST_ENTRY) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "slave %u: the gateway keeps entries 0..%u only and will likely refuse it; "
                    "sending anyway",
                    static_cast<unsigned>(slave), CTL_GATEWAY_LAST_ENTRY);
    }
}

int add_step(CtlInvocation *invocation, const CtlStep *step)
{
    if (invocation->step_count == CTL_MAX_STEPS) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "too many steps (%d)", -E2BIG);
        return -E2BIG;
    }
    invocation->steps[invocation->step_count++] = *step;
    return 0;
}

int build_init(CtlInvocation *invocation, const char *interface_name)
{
    CtlStep step = ctl_step_for(CMD_MASTER_INIT);
    int status = ctl_set_interface_name(&step, interface_name);
    return status != 0 ? status : add_step(invocation, &step);
}

int build_set_slave(CtlInvocation *invocation, const char *slave_text, const char *address_text,
                    const char *value_text)
{
    CtlStep step = ctl_step_for(CMD_EOE_SET_SLAVE);
    int status = ctl_parse_slave_index(slave_text, &step.slave);
    if (status == 0) {
        status = ctl_parse_ipv4(address_text, &step.address);
    }
    if (status == 0 && value_text != nullptr) {
        status = ctl_parse_value(value_text, &step.value);
    }
    if (status != 0) {
        return status;
    }
    warn_slave_index(step.slave);
    return add_step(invocation, &step);
}

// N=A.B.C.D of up.
int build_slave_entry(CtlInvocation *invocation, const char *slave_arg)
{
    char text[SLAVE_ARG_SIZE];
    const char *equals = strchr(slave_arg, '=');
    if (equals == nullptr || strlen(slave_arg) >= sizeof text) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "'%s' is not N=A.B.C.D (%d)", slave_arg, -EINVAL);
        return -EINVAL;
    }
    memcpy(text, slave_arg, strlen(slave_arg) + 1);
    text[equals - slave_arg] = '\0';
    int status = build_set_slave(invocation, text, text + (equals - slave_arg) + 1, nullptr);
    if (status != 0) {
        return status;
    }
    uint16_t slave = invocation->steps[invocation->step_count - 1].slave;
    for (int i = 0; i < invocation->step_count - 1; ++i) {
        const CtlStep *earlier = &invocation->steps[i];
        if (earlier->code == CMD_EOE_SET_SLAVE && earlier->slave == slave) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "slave %u is given twice (%d)",
                        static_cast<unsigned>(slave), -EINVAL);
            return -EINVAL;
        }
    }
    return 0;
}

int build_up(CtlInvocation *invocation, const char *const args[], int count)
{
    const HelpEntry *help = help_entry(UP_NAME);
    if (count < 2) {
        return argument_count_error(UP_NAME, help->usage);
    }
    int status = build_init(invocation, args[0]);
    CtlStep count_step = ctl_step_for(CMD_SLAVE_COUNT);
    CtlStep clear_step = ctl_step_for(CMD_EOE_CLEAR);
    if (status == 0) {
        status = add_step(invocation, &count_step);
    }
    if (status == 0) {
        status = add_step(invocation, &clear_step);
    }
    for (int i = 1; status == 0 && i < count; ++i) {
        status = build_slave_entry(invocation, args[i]);
    }
    if (status != 0) {
        return status;
    }
    CtlStep start_step = ctl_step_for(CMD_EOE_START);
    int64_t per_slaves = CTL_TIMEOUT_START_BASE_MS + CTL_TIMEOUT_START_PER_SLAVE_MS * (count - 1);
    if (per_slaves > start_step.timeout_ms) {
        start_step.timeout_ms = per_slaves;
    }
    return add_step(invocation, &start_step);
}

int build_command(CtlInvocation *invocation, const CtlCommandInfo *info, const char *const args[],
                  int count)
{
    const HelpEntry *help = help_entry(info->name);
    if (info->code == CMD_MASTER_INIT) {
        return count == 1 ? build_init(invocation, args[0])
                          : argument_count_error(info->name, help->usage);
    }
    if (info->code == CMD_EOE_SET_SLAVE) {
        if (count != 2 && count != 3) {
            return argument_count_error(info->name, help->usage);
        }
        return build_set_slave(invocation, args[0], args[1], count == 3 ? args[2] : nullptr);
    }
    if (count != 0) {
        return argument_count_error(info->name, help->usage);
    }
    CtlStep step = ctl_step_for(info->code);
    return add_step(invocation, &step);
}

int apply_options(const ArgScan *scan, CtlInvocation *invocation)
{
    int status = ctl_parse_ipv4(CTL_DEFAULT_HOST, &invocation->peer.address);
    invocation->peer.port = CTL_DEFAULT_PORT;
    if (status == 0 && scan->host != nullptr) {
        status = ctl_parse_ipv4(scan->host, &invocation->peer.address);
        if (status != 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL,
                        "--host takes a dotted IPv4 address such as 127.0.0.1 (%d)", status);
        }
    }
    if (status == 0 && scan->port != nullptr) {
        status = ctl_parse_port(scan->port, &invocation->peer.port);
    }
    int64_t timeout_ms = 0;
    if (status == 0 && scan->timeout != nullptr) {
        status = ctl_parse_timeout(scan->timeout, &timeout_ms);
    }
    if (status != 0) {
        return status;
    }
    for (int i = 0; scan->timeout != nullptr && i < invocation->step_count; ++i) {
        invocation->steps[i].timeout_ms = timeout_ms;
    }
    return 0;
}

// A known help topic: a command, up or help itself.
bool known_topic(const char *name)
{
    return help_entry(name) != nullptr;
}

int unknown_command(const char *name)
{
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "unknown command '%s'; see '%s --help' (%d)", name,
                TOOL_NAME, -EINVAL);
    return -EINVAL;
}

} // namespace

int ctl_parse_args(int argc, const char *const argv[], CtlInvocation *invocation)
{
    *invocation = CtlInvocation{};
    ArgScan scan{};
    int status = scan_args(argc, argv, &scan);
    if (status != 0) {
        return status;
    }
    invocation->json = scan.json;
    if (scan.positional_count == 0) {
        if (scan.help) {
            invocation->help = true;
            return CTL_PARSE_HELP;
        }
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "no command given; see '%s --help' (%d)", TOOL_NAME,
                    -EINVAL);
        return -EINVAL;
    }
    const char *name = scan.positionals[0];
    if (strcmp(name, HELP_NAME) == 0) {
        if (scan.positional_count > 2) {
            return argument_count_error(HELP_NAME, help_entry(HELP_NAME)->usage);
        }
        const char *topic = scan.positional_count == 2 ? scan.positionals[1] : nullptr;
        if (topic != nullptr && !known_topic(topic)) {
            return unknown_command(topic);
        }
        invocation->help = true;
        invocation->command = topic;
        return CTL_PARSE_HELP;
    }
    const CtlCommandInfo *info = ctl_command_by_name(name);
    bool up = strcmp(name, UP_NAME) == 0;
    if (info == nullptr && !up) {
        return unknown_command(name);
    }
    invocation->command = name;
    if (scan.help) {
        invocation->help = true;
        return CTL_PARSE_HELP;
    }
    invocation->up = up;
    const char *const *args = scan.positionals + 1;
    int count = scan.positional_count - 1;
    status = up ? build_up(invocation, args, count) : build_command(invocation, info, args, count);
    if (status != 0) {
        return status;
    }
    status = apply_options(&scan, invocation);
    return status != 0 ? status : CTL_PARSE_RUN;
}

void ctl_print_help(FILE *out, const char *topic)
{
    const HelpEntry *entry = topic != nullptr ? help_entry(topic) : nullptr;
    if (entry != nullptr) {
        fprintf(out, "Usage: %s [OPTIONS] %s\n\n%s\n%s\n%s", TOOL_NAME, entry->usage, entry->text,
                OPTIONS_TEXT, EXIT_TEXT);
        return;
    }
    fprintf(out,
            "Usage: %s [OPTIONS] COMMAND [ARGUMENTS]\n\n"
            "Drives the EoE gateway over its UDP command protocol: one request, one\n"
            "4-byte result per command.\n\nCommands:\n",
            TOOL_NAME);
    for (const HelpEntry &row : HELP_TABLE) {
        fprintf(out, "  %-36s %s\n", row.usage, row.summary);
    }
    fprintf(out, "\n'%s help COMMAND' or '%s COMMAND --help' tells more.\n\n%s\n%s", TOOL_NAME,
            TOOL_NAME, OPTIONS_TEXT, EXIT_TEXT);
}
