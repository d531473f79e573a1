/*
 * Turns the command line into a CtlInvocation: either a table of protocol steps to send, or a
 * report to read from the diagnostics channel. scan_args first collects the raw strings with
 * getopt; ctl_parse_args then picks the command, and the build_ functions check its arguments and
 * append steps. apply_options comes last, because --timeout overwrites the time-outs of steps that
 * must exist by then. Nothing is sent from here, and a bad line ends in a negative code. The
 * strings kept in the result point into argv or at constants, so argv must outlive it.
 */
#include "tools/ctl/ctl_cli.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/ctl/ctl_usage.h"

namespace
{

constexpr const char *TOOL_NAME = CTL_TOOL_NAME;
// These names serve both the help table and the comparisons further down, so the two cannot drift
// apart. The commands that map to a single protocol code are found through ctl_command_by_name
// instead.
constexpr const char *UP_NAME = "up";
constexpr const char *HELP_NAME = "help";
constexpr const char *SLAVES_NAME = "slaves";
constexpr const char *STATS_NAME = "stats";
// up, IFACE and one N=A.B.C.D per gateway entry.
constexpr int MAX_POSITIONALS = CTL_MAX_UP_SLAVES + 2;
// "65535=255.255.255.255" and then some.
constexpr size_t SLAVE_ARG_SIZE = 64;

// usage does double duty: it is the left column of the command list and the text
// argument_count_error prints. text has to end with a newline, since ctl_print_help adds one more
// after it to make a blank line.
struct HelpEntry {
    const char *name;
    const char *usage;
    const char *summary;
    const char *text;
};

// The general help prints the rows in this order. build_command reads the usage of the row it
// finds without testing for nullptr, so a command that ctl_command_by_name knows needs a row here
// under the same name.
constexpr HelpEntry HELP_TABLE[] = {
    {"init", "init IFACE", "bring the EtherCAT master up on IFACE (command 0)",
     "Brings the EtherCAT master up on the network interface IFACE (command 0): the\n"
     "gateway finds the slaves and asks them for PRE-OP before it answers.\n"
     "IFACE travels zero-terminated in a 53-byte field: at most 52 characters.\n"
     "Results: OK, RESULT_MASTER_INIT_FAILED (-2: no such interface, or the master is\n"
     "already up: run close first, or up --reinit). Default time-out 30 s.\n"},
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
     "5 s + 2.5 s per slave, at least 60 s, unless --timeout is given.\n"
     "With --reinit it sends close first, so that a master that is up already is\n"
     "brought up again on IFACE (the bridge stops, the slaves go to INIT).\n"},
    {SLAVES_NAME, "slaves", "list the master's slaves (diagnostics channel)",
     "Reads the service's diagnostics channel (a local Unix socket, not the UDP\n"
     "port) and prints the master's slaves: position, station address, name,\n"
     "vendor and product, AL state and AL status code, mailbox sizes.\n"
     "--socket PATH reads another channel (default /run/eoe-gateway/diag.sock);\n"
     "--json prints the channel's document as it came.\n"},
    {STATS_NAME, "stats [--watch[=SECONDS]]", "EoE counters, queues, neighbours (diagnostics)",
     "Reads the service's diagnostics channel and prints, per EoE entry, the\n"
     "address, the frames and bytes each way, the drops by cause (aged out,\n"
     "oversize, no slave, send failed, reassembly, forged), the last error and\n"
     "when the slave was last heard from; row 0 holds what belongs to no slave.\n"
     "Then the depths of the two packet queues and the learned neighbours.\n"
     "--watch repeats every SECONDS (default 1) until interrupted.\n"},
    {HELP_NAME, "help [COMMAND]", "this text, or a command's",
     "Prints the tool's help, or a command's.\n"},
};

// Kept by hand: a new option needs an entry in LONG_OPTIONS, a case in take_option and a line
// here.
constexpr const char *OPTIONS_TEXT =
    "Options (anywhere on the line):\n"
    "  --host A.B.C.D     the gateway's address (default 127.0.0.1)\n"
    "  --port P           its command port (default 8888)\n"
    "  --timeout SECONDS  reply time-out of every step, e.g. 2.5 (default per command)\n"
    "  --json             one JSON object per step on standard output\n"
    "  --reinit           up: close the master first\n"
    "  --watch[=SECONDS]  stats: repeat until interrupted (default every 1 s)\n"
    "  --socket PATH      slaves, stats: the diagnostics channel\n"
    "  -h, --help         help\n"
    "  --version          the tool's version\n";

// The numbers repeat the CTL_EXIT_ constants and have to change together with them.
constexpr const char *EXIT_TEXT =
    "Exit status: 0 success, 1 the gateway answered a failure result, 2 bad\n"
    "arguments (nothing sent), 3 no reply within the time-out, 4 port unreachable,\n"
    "5 reply not 4 bytes, 6 socket error (slaves, stats: 3 no answer in time, 4 no\n"
    "channel to connect to, 5 a document that cannot be read, 6 other errors).\n";

// Matches the exact, case-sensitive name and returns nullptr for an unknown one. The result points
// into the constant table, so it stays valid for the whole run.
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
    // Pointers to the words of argv, not copies. Entry 0 is the command, the rest are its
    // arguments.
    const char *positionals[MAX_POSITIONALS];
    int positional_count;
    bool help;
    bool version;
    bool json;
    bool reinit;
    bool watch;
    // Stays nullptr for a bare --watch, which tells parse_watch to keep the default interval.
    const char *watch_interval;
    const char *host;
    const char *port;
    const char *timeout;
    const char *socket_path;
};

// The values start above the range of a character, so a long option cannot be mistaken for 'h',
// for getopt's '?' and ':' or for the 1 that marks a positional. unknown_option uses OPTION_HOST
// as the border between short and long options, so it has to stay the smallest.
enum LongOnly : int {
    OPTION_HOST = 0x100,
    OPTION_PORT,
    OPTION_TIMEOUT,
    OPTION_JSON,
    OPTION_REINIT,
    OPTION_WATCH,
    OPTION_SOCKET,
    OPTION_VERSION,
};

// The optional value of --watch is recognised only when joined with '='. "stats --watch=2" sets
// the interval, while in "stats --watch 2" the 2 becomes a positional and build_diag refuses it as
// an extra argument. The all-zero row ends the table for getopt_long.
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"host", required_argument, nullptr, OPTION_HOST},
    {"port", required_argument, nullptr, OPTION_PORT},
    {"timeout", required_argument, nullptr, OPTION_TIMEOUT},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"reinit", no_argument, nullptr, OPTION_REINIT},
    {"watch", optional_argument, nullptr, OPTION_WATCH},
    {"socket", required_argument, nullptr, OPTION_SOCKET},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// "-": non-options come back in order as 1 (options may stand anywhere);
// ":": a missing value comes back as ':' and nothing is printed by getopt.
constexpr const char *SHORT_OPTIONS = "-:h";

// Stands in for an argument such as "-1" (a bad slave number, not an
// option) while getopt reads the line.
constexpr const char *NEGATIVE_NUMBER = "\x01";

// True for "-1" and also for "-1x", false for "-h", "--host", a lone "-" and an empty string. One
// digit after the dash is enough, as no option of the tool starts with a digit; the real check is
// left to the number parsers.
bool looks_like_negative_number(const char *arg)
{
    return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// The array holds 130 words: the command, the interface and 128 slave entries. The limit is tested
// before the write, so the 131st word is refused and the array is never overrun.
int add_positional(ArgScan *scan, const char *arg)
{
    if (scan->positional_count == MAX_POSITIONALS) {
        ctl_usage_error("too many arguments: at most %d slaves per up", CTL_MAX_UP_SLAVES);
        return -E2BIG;
    }
    scan->positionals[scan->positional_count++] = arg;
    return 0;
}

// Stores what getopt found without judging it; values are parsed later, once the command is known.
// A repeated option overwrites the earlier one, so "--port 1 --port 2" leaves "2".
int take_option(int found, ArgScan *scan)
{
    switch (found) {
    case 'h':
        scan->help = true;
        return 0;
    case OPTION_HOST:
        scan->host = optarg;
        return 0;
    case OPTION_PORT:
        scan->port = optarg;
        return 0;
    case OPTION_TIMEOUT:
        scan->timeout = optarg;
        return 0;
    case OPTION_JSON:
        scan->json = true;
        return 0;
    case OPTION_REINIT:
        scan->reinit = true;
        return 0;
    case OPTION_WATCH:
        scan->watch = true;
        // optarg is nullptr when no value was joined on, so a later bare --watch also cancels the
        // interval of an earlier --watch=5.
        scan->watch_interval = optarg;
        return 0;
    case OPTION_SOCKET:
        scan->socket_path = optarg;
        return 0;
    case OPTION_VERSION:
        scan->version = true;
        return 0;
    // Reached by a code that has an entry in LONG_OPTIONS but no case above; the scan then ends
    // with an error instead of ignoring the option.
    default:
        return -EINVAL;
    }
}

// Words the message from the state getopt leaves in its globals, so it must run before the next
// getopt call. It quotes argv rather than the masked copy, to show what the user typed.
void unknown_option(const char *const argv[], int found)
{
    if (found == ':') {
        ctl_usage_error("option %s needs a value", argv[optind - 1]);
    } else if (optopt != 0 && optopt < OPTION_HOST) {
        // A short option is named by optopt, because in a cluster such as "-xh" optind has not
        // moved past the word yet when 'x' is refused. For an unknown long option optopt is 0, and
        // the whole word is quoted below.
        ctl_usage_error("unknown option '-%c'", optopt);
    } else {
        ctl_usage_error("unknown option '%s'", argv[optind - 1]);
    }
}

// Fills scan with positionals in the order typed and with the last value of each option, and stops
// at the first error. It works through getopt's global variables, so two scans must not run at the
// same time.
int scan_args(int argc, const char *const argv[], ArgScan *scan)
{
    // getopt may permute its vector: it works on a copy in which negative
    // numbers are masked.
    std::vector<char *> words(static_cast<size_t>(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        // Word 0 is the program's name and is left alone. The mask is recognised afterwards by its
        // address, not its contents, so this very pointer has to be stored.
        const char *arg = i > 0 && looks_like_negative_number(argv[i]) ? NEGATIVE_NUMBER : argv[i];
        words[static_cast<size_t>(i)] = const_cast<char *>(arg);
    }
    optind = 0; // a fresh scan (GNU)
    opterr = 0;
    for (;;) {
        int found = getopt_long(argc, words.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        // The end of the line and a "--" both give -1. In either case optind is then the index of
        // the first word not yet looked at, or argc.
        if (found == -1) {
            break;
        }
        int status = 0;
        if (found == 1) {
            // In "-" mode nothing is permuted: the argument is argv[optind - 1].
            status = add_positional(scan, optarg == NEGATIVE_NUMBER ? argv[optind - 1] : optarg);
        } else if (found == '?' || found == ':') {
            unknown_option(argv, found);
            status = -EINVAL;
        } else {
            status = take_option(found, scan);
        }
        if (status != 0) {
            return status;
        }
    }
    // After "--": every remaining argument is a positional.
    for (int i = optind; i < argc; ++i) {
        // Read from argv, not from the copy, so that a negative number after "--" arrives
        // unmasked. The indexes agree because nothing was permuted.
        int status = add_positional(scan, argv[i]);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

// Returns the code as well as printing, so that callers can leave with a single return statement.
int argument_count_error(const char *command, const char *usage)
{
    ctl_usage_error("wrong number of arguments for %s; usage: %s %s", command, TOOL_NAME, usage);
    return -EINVAL;
}

// The gateway's table has entries 0..127 and slaves count from 1; the
// gateway decides what to do with other numbers, so they are still sent.
void warn_slave_index(uint16_t slave)
{
    if (slave == 0) {
        ctl_warning("slave 0: the gateway stores the entry, but slaves are numbered from 1 and "
                    "slave 0 takes no part in the bridge");
    } else if (slave > CTL_GATEWAY_LAST_ENTRY) {
        // Applies from 128 upwards; 127 is the last number that passes in silence.
        ctl_warning("slave %u: the gateway keeps entries 0..%u only and will likely refuse it; "
                    "sending anyway",
                    static_cast<unsigned>(slave), CTL_GATEWAY_LAST_ENTRY);
    }
}

// Copies the step into the table, so callers may build it in a local variable. The largest run
// fits exactly: close, init, count, clear, 128 slaves and start make 133 steps.
int add_step(CtlInvocation *invocation, const CtlStep *step)
{
    if (invocation->step_count == CTL_MAX_STEPS) {
        ctl_usage_error("too many steps");
        return -E2BIG;
    }
    invocation->steps[invocation->step_count++] = *step;
    return 0;
}

// The step is added only if the name was accepted, so a failure leaves the table as it was.
int build_init(CtlInvocation *invocation, const char *interface_name)
{
    CtlStep step = ctl_step_for(CMD_MASTER_INIT);
    int status = ctl_set_interface_name(&step, interface_name);
    return status != 0 ? status : add_step(invocation, &step);
}

// Shared by the set-slave command and by the entries of up, which pass nullptr for the value and
// so keep the one ctl_step_for put into the step. Parsing stops at the first bad field, and no
// step is added then.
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
    // Comes after the parsing, so that an entry with a bad field gets an error and not a warning
    // as well.
    warn_slave_index(step.slave);
    return add_step(invocation, &step);
}

// N=A.B.C.D of up.
int build_slave_entry(CtlInvocation *invocation, const char *slave_arg)
{
    char text[SLAVE_ARG_SIZE];
    const char *equals = strchr(slave_arg, '=');
    if (equals == nullptr || strlen(slave_arg) >= sizeof text) {
        ctl_usage_error("'%s' is not N=A.B.C.D", slave_arg);
        return -EINVAL;
    }
    memcpy(text, slave_arg, strlen(slave_arg) + 1);
    text[equals - slave_arg] = '\0';
    int status = build_set_slave(invocation, text, text + (equals - slave_arg) + 1, nullptr);
    if (status != 0) {
        return status;
    }
    // The entry just added is the last step, so its parsed number is read back from there and
    // compared with the steps before it. Comparing numbers avoids a second parse, and the check on
    // the code passes over init, count and clear, which carry no slave of their own.
    uint16_t slave = invocation->steps[invocation->step_count - 1].slave;
    for (int i = 0; i < invocation->step_count - 1; ++i) {
        const CtlStep *earlier = &invocation->steps[i];
        if (earlier->code == CMD_EOE_SET_SLAVE && earlier->slave == slave) {
            ctl_usage_error("slave %u is given twice", static_cast<unsigned>(slave));
            return -EINVAL;
        }
    }
    return 0;
}

// args[0] is the interface and the remaining words are slave entries, hence at least two. The
// steps run in the order they are added here: the master has to be up before clear acts, and clear
// must precede the addresses or it would wipe them.
int build_up(CtlInvocation *invocation, const char *const args[], int count)
{
    const HelpEntry *help = help_entry(UP_NAME);
    if (count < 2) {
        return argument_count_error(UP_NAME, help->usage);
    }
    int status = 0;
    if (invocation->reinit) {
        CtlStep close_step = ctl_step_for(CMD_MASTER_CLOSE);
        status = add_step(invocation, &close_step);
    }
    if (status == 0) {
        status = build_init(invocation, args[0]);
    }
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
    // count includes the interface, so count - 1 is the number of slaves. With 22 slaves this
    // gives 5000 + 22 * 2500 = 60000 ms, no more than the usual 60 s; with 23 it gives 62500 ms
    // and the time-out is raised. A --timeout still replaces it in apply_options.
    int64_t per_slaves = CTL_TIMEOUT_START_BASE_MS + CTL_TIMEOUT_START_PER_SLAVE_MS * (count - 1);
    if (per_slaves > start_step.timeout_ms) {
        start_step.timeout_ms = per_slaves;
    }
    return add_step(invocation, &start_step);
}

// Builds the single step of a command that has its own protocol code. count leaves out the
// command's name, and info must not be nullptr. The two commands with arguments are handled first;
// whatever remains takes none.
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
    // The default goes through the same parser as --host, so the address has the same form from
    // either source.
    int status = ctl_parse_ipv4(CTL_DEFAULT_HOST, &invocation->peer.address);
    invocation->peer.port = CTL_DEFAULT_PORT;
    if (status == 0 && scan->host != nullptr) {
        status = ctl_parse_ipv4(scan->host, &invocation->peer.address);
        if (status != 0) {
            ctl_usage_error("--host takes a dotted IPv4 address such as 127.0.0.1");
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
    // Sets the same limit for each step, replacing both the defaults and the longer start time-out
    // that up works out. For slaves and stats there are no steps, and the value reaches them
    // through diag_timeout_ms.
    for (int i = 0; scan->timeout != nullptr && i < invocation->step_count; ++i) {
        invocation->steps[i].timeout_ms = timeout_ms;
    }
    invocation->diag_timeout_ms = scan->timeout != nullptr ? timeout_ms : CTL_TIMEOUT_DIAG_MS;
    invocation->socket_path =
        scan->socket_path != nullptr ? scan->socket_path : CTL_DIAG_SOCKET_PATH;
    return 0;
}

// Gives watch_ms a usable value even without --watch. The interval is read by the parser of
// --timeout, then held to the narrower bounds of a pause: --watch=0.05 comes to 50 ms, below the
// 100 ms minimum, and ends in -ERANGE.
int parse_watch(const ArgScan *scan, CtlInvocation *invocation)
{
    invocation->watch = scan->watch;
    invocation->watch_ms = CTL_WATCH_DEFAULT_MS;
    if (scan->watch_interval == nullptr) {
        return 0;
    }
    int64_t ms = 0;
    int status = ctl_parse_timeout(scan->watch_interval, &ms);
    if (status == 0 && (ms < CTL_WATCH_MIN_MS || ms > CTL_WATCH_MAX_MS)) {
        ctl_usage_error("--watch takes 0.1 to 3600 seconds, not '%s'", scan->watch_interval);
        status = -ERANGE;
    }
    if (status == 0) {
        invocation->watch_ms = ms;
    }
    return status;
}

// slaves, stats: no step; what to read from the diagnostics channel.
int build_diag(CtlInvocation *invocation, const ArgScan *scan, const char *name, int count)
{
    if (count != 0) {
        return argument_count_error(name, help_entry(name)->usage);
    }
    bool stats = strcmp(name, STATS_NAME) == 0;
    // ctl_parse_args refuses --watch for commands outside the diagnostics pair; what is left to
    // catch here is slaves.
    if (scan->watch && !stats) {
        ctl_usage_error("--watch belongs to stats");
        return -EINVAL;
    }
    invocation->diag = stats ? CTL_DIAG_STATS : CTL_DIAG_SLAVES;
    return parse_watch(scan, invocation);
}

bool is_diag_command(const char *name)
{
    return strcmp(name, SLAVES_NAME) == 0 || strcmp(name, STATS_NAME) == 0;
}

// A known help topic: a command, up or help itself.
bool known_topic(const char *name)
{
    return help_entry(name) != nullptr;
}

int unknown_command(const char *name)
{
    ctl_usage_error("unknown command '%s'; see '%s --help'", name, TOOL_NAME);
    return -EINVAL;
}

} // namespace

// The order of the tests decides which request wins: scan errors first, then --version, the help
// command, an unknown command, --help, misplaced options and finally the arguments. On an error
// the result may be partly filled, so callers must look at the return value before using it.
int ctl_parse_args(int argc, const char *const argv[], CtlInvocation *invocation)
{
    *invocation = CtlInvocation{};
    ArgScan scan{};
    int status = scan_args(argc, argv, &scan);
    if (status != 0) {
        return status;
    }
    invocation->json = scan.json;
    // Tested before the command, so "--version" works alone and also next to a command that would
    // be refused.
    if (scan.version) {
        invocation->version = true;
        return CTL_PARSE_VERSION;
    }
    if (scan.positional_count == 0) {
        if (scan.help) {
            invocation->help = true;
            return CTL_PARSE_HELP;
        }
        ctl_usage_error("no command given; see '%s --help'", TOOL_NAME);
        return -EINVAL;
    }
    const char *name = scan.positionals[0];
    // "help" alone leaves the topic nullptr and gives the tool's help. "help up" gives that of up,
    // and an unknown topic is an error rather than a fall back to the general text.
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
    bool diag = is_diag_command(name);
    if (info == nullptr && !up && !diag) {
        return unknown_command(name);
    }
    invocation->command = name;
    // Answered before the arguments are counted, so "up --help" works without an interface. The
    // command itself has already been found valid, which gives ctl_print_help a topic it can look
    // up.
    if (scan.help) {
        invocation->help = true;
        return CTL_PARSE_HELP;
    }
    if (scan.reinit && !up) {
        ctl_usage_error("--reinit belongs to up");
        return -EINVAL;
    }
    if (scan.watch && !diag) {
        ctl_usage_error("--watch belongs to stats");
        return -EINVAL;
    }
    invocation->up = up;
    // Has to be set before build_up runs, since that decides from it whether a close step goes
    // first.
    invocation->reinit = scan.reinit;
    const char *const *args = scan.positionals + 1;
    int count = scan.positional_count - 1;
    if (diag) {
        status = build_diag(invocation, &scan, name, count);
    } else {
        status =
            up ? build_up(invocation, args, count) : build_command(invocation, info, args, count);
    }
    if (status != 0) {
        return status;
    }
    status = apply_options(&scan, invocation);
    return status != 0 ? status : CTL_PARSE_RUN;
}

void ctl_print_help(FILE *out, const char *topic)
{
    // A topic without a row falls through to the general help, just as nullptr does.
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
        // The width is a minimum: the longest usage, that of up, has 34 characters and fits in 36.
        // A longer one would not be cut, only push its summary to the right.
        fprintf(out, "  %-36s %s\n", row.usage, row.summary);
    }
    fprintf(out, "\n'%s help COMMAND' or '%s COMMAND --help' tells more.\n\n%s\n%s", TOOL_NAME,
            TOOL_NAME, OPTIONS_TEXT, EXIT_TEXT);
}

void ctl_print_version(FILE *out)
{
    fprintf(out, "%s %s\n", TOOL_NAME, CTL_VERSION);
}
