// slaves and stats: the channel's document read into tables, the ways a
// document can fail to come or to be read, and the new options.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "portable_output.h"
#include "tools/ctl/ctl_cli.h"
#include "tools/ctl/ctl_diag.h"

namespace
{

// The document of a ready master with two slaves, as the service writes it.
const char *const DOCUMENT =
    R"j({"format":1,"master":{"ready":true,"eoe_running":true,"status":11,"slave_count":2},)j"
    R"j("slaves":[{"position":1,"station_address":4097,"alias":0,"name":"EK1100",)j"
    R"j("vendor_id":1589698048,"product_code":57573,"revision":65536,"serial":4097,"al_state":2,)j"
    R"j("al_state_name":"PRE-OP","al_error":false,"al_status_code":0,"mailbox_write":1486,)j"
    R"j("mailbox_read":1486,"mailbox_protocols":2},{"position":2,"station_address":4098,)j"
    R"j("alias":7,"name":"","vendor_id":2,"product_code":3,"revision":4,"serial":5,"al_state":4,)j"
    R"j("al_state_name":"SAFE-OP","al_error":true,"al_status_code":29,"mailbox_write":256,)j"
    R"j("mailbox_read":128,"mailbox_protocols":2}],)j"
    R"j("eoe":[{"slave":0,"configured":false,"ip":null,"mac":null,"frames_to_slave":0,)j"
    R"j("bytes_to_slave":0,"frames_from_slave":0,"bytes_from_slave":0,"dropped":{"aged_out":3,)j"
    R"j("oversize":0,"no_slave":6,"send_failed":0,"reassembly":0,"forged":0},"last_error":0,)j"
    R"j("last_heard_ms_ago":null},{"slave":1,"configured":true,"ip":"192.168.3.10",)j"
    R"j("mac":"02:00:04:03:02:01","frames_to_slave":5,"bytes_to_slave":490,)j"
    R"j("frames_from_slave":4,"bytes_from_slave":392,"dropped":{"aged_out":1,"oversize":2,)j"
    R"j("no_slave":0,"send_failed":3,"reassembly":4,"forged":5},"last_error":-5,)j"
    R"j("last_heard_ms_ago":250}],"queues":{"adapter_queue":{"to_slaves":7,"from_slaves":1},)j"
    R"j("stack_queue":{"to_slaves":0,"from_slaves":2}},"neighbours":[{"ip":"192.168.3.100",)j"
    R"j("mac":"02:5e:c0:00:00:01","slave":1,"last_seen_ms_ago":2000}]})j"
    "\n";

// Puts the program name at index 0, where an argv has it, then parses the words as a command line
// that must be accepted. The vector is taken by value because it is changed here; the callers pass
// string literals, so the text outlives this call even though the pointer array does not.
CtlInvocation invocation_for(std::vector<const char *> words)
{
    words.insert(words.begin(), "eoe-gatewayctl");
    CtlInvocation invocation{};
    // ASSERT_EQ expands to a bare return and cannot stand in a function that returns a value. A
    // refused line is therefore recorded as a failure and the invocation is still handed back.
    EXPECT_EQ(ctl_parse_args(static_cast<int>(words.size()), words.data(), &invocation),
              CTL_PARSE_RUN);
    return invocation;
}

// Plays the diagnostics channel: the first two fields say what a fetch answers, the other three
// record how it was asked. Path and timeout keep the values of the latest fetch.
struct ScriptSource {
    // Failures are written as negative errno values. An empty list makes each fetch succeed.
    std::vector<int> results; // one per fetch; 0: the document
    std::string document;
    int fetches = 0;
    std::string path;
    int64_t timeout_ms = 0;
};

// The state pointer is the ScriptSource that run() put into the CtlDiagSource. The counter goes up
// before the result is looked up, so a failed fetch counts as well.
int script_fetch(void *state, const char *path, int64_t timeout_ms, std::string *document)
{
    auto *script = static_cast<ScriptSource *>(state);
    int index = script->fetches++;
    script->path = path;
    script->timeout_ms = timeout_ms;
    // Fetches beyond the end of the list succeed. With {0, -ECONNREFUSED} the first gives the
    // document, the second fails, and a third would give the document again.
    int result = index < static_cast<int>(script->results.size()) ? script->results[index] : 0;
    // On failure the caller's string stays as it was, so the runner has to go by the result and
    // not by the string.
    if (result == 0) {
        *document = script->document;
    }
    return result;
}

struct DiagRun {
    int exit_code;
    std::string out;
};

// Takes a command line through the real parser and the real runner, with only the channel
// scripted. The limit goes straight to ctl_diag_run; the watch test shows that 3 ends a repeating
// run after three fetches.
DiagRun run(ScriptSource *script, std::vector<const char *> words, int limit = 1)
{
    CtlInvocation invocation = invocation_for(std::move(words));
    CtlDiagSource source{script, script_fetch};
    DiagRun r{};
    // The exit code leaves the lambda through the reference to r, while the printed text comes
    // back as the return value. Both are set once captured_output has returned.
    r.out = captured_output(
        [&](FILE *out) { r.exit_code = ctl_diag_run(&invocation, &source, out, limit); });
    return r;
}

// The document carries plain decimal numbers and the table shows most of them in hexadecimal:
// station 4097 becomes 0x1001, and AL status code 29 becomes 0x001D. The second slave has al_error
// set, which adds +ERROR to its state name.
TEST(CtlDiag, SlavesTable)
{
    ScriptSource script;
    script.document = DOCUMENT;
    DiagRun r = run(&script, {"slaves"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_OK);
    // The comparison is exact down to the blanks. The second slave has an empty name, so its line
    // ends in the padding after 256/128.
    EXPECT_EQ(r.out,
              " POS  STATION  ALIAS  STATE          AL CODE  VENDOR      PRODUCT     REVISION    "
              "MAILBOX    NAME\n"
              "   1  0x1001       0  PRE-OP         0x0000   0x5EC0DE00  0x0000E0E5  0x00010000  "
              "1486/1486  EK1100\n"
              "   2  0x1002       7  SAFE-OP+ERROR  0x001D   0x00000002  0x00000003  0x00000004  "
              "256/128    \n");
    // With neither --socket nor --timeout given, these are the parser's defaults: the service's
    // socket path and 35 seconds.
    EXPECT_EQ(script.path, "/run/eoe-gateway/diag.sock");
    EXPECT_EQ(script.timeout_ms, 35000);
}

// The two eoe entries cover both forms of the optional fields. Slave 0 has null for ip, mac and
// last_heard_ms_ago, shown as "-", "-" and "never"; slave 1 has real values.
TEST(CtlDiag, StatsTable)
{
    ScriptSource script;
    script.document = DOCUMENT;
    DiagRun r = run(&script, {"stats", "--socket", "/tmp/x.sock", "--timeout", "2"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_OK);
    // Slave 1 has a different number in each drop counter (1, 2, 0, 3, 4, 5), so two columns
    // swapped by mistake would show up here.
    EXPECT_EQ(
        r.out,
        "SLAVE  IP               MAC                TX FRAMES     TX BYTES  RX FRAMES     RX BYTES"
        "     AGED  OVERSIZE  NO SLAVE  SEND ERR  REASSEM  FORGED  LAST ERR  HEARD\n"
        "    0  -                -                          0            0          0            0"
        "        3         0         6         0        0       0         0  never\n"
        "    1  192.168.3.10     02:00:04:03:02:01          5          490          4          392"
        "        1         2         0         3        4       5        -5  250 ms ago\n"
        "queues: adapter_queue 7 to slaves, 1 from slaves; stack_queue 0 to slaves, 2 from "
        "slaves\n"
        "neighbours:\n"
        "IP               MAC                SLAVE  SEEN\n"
        "192.168.3.100    02:5e:c0:00:00:01      1  2000 ms ago\n");
    EXPECT_EQ(script.path, "/tmp/x.sock");
    // The option is in seconds and the fetch takes milliseconds, so 2 arrives as 2000.
    EXPECT_EQ(script.timeout_ms, 2000);
}

// The short document has no eoe, queues or neighbours, which the slaves command can do without
// when the master is not ready. One sentence then takes the place of the table, heading included.
TEST(CtlDiag, MasterNotReadyAndJsonAsItCame)
{
    ScriptSource script;
    script.document = R"j({"format":1,"master":{"ready":false,"eoe_running":false,"status":0,)j"
                      R"j("slave_count":0},"slaves":[]})j";
    EXPECT_EQ(run(&script, {"slaves"}).out, "master not ready: no slaves\n");
    script.document = DOCUMENT;
    DiagRun r = run(&script, {"--json", "stats"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_OK);
    // Under --json the text must pass through byte for byte, its closing newline included. Parsing
    // it and writing it out again could change spacing or key order and would fail here.
    EXPECT_EQ(r.out, DOCUMENT);
}

// One damaged document and the complaint it must cause. The problem is only a fragment that the
// message has to contain, usually the quoted name of the key that could not be read.
struct BadDocumentCase {
    const char *name;
    std::string document;
    // A single command word, used both as the argument of the run and as the expected start of the
    // message.
    const char *words;
    std::string problem;
};

// Changes the first occurrence only, so a fragment has to be long enough to hit the intended
// entry: "bytes_to_slave":490 matches slave 1, since slave 0 has 0 there.
std::string replaced(const std::string &text, const std::string &from, const std::string &to)
{
    std::string result = text;
    size_t at = result.find(from);
    // Catches a fragment that no longer matches after DOCUMENT was edited. The replace below then
    // throws std::out_of_range, so an unchanged document cannot pass for a damaged one.
    EXPECT_NE(at, std::string::npos) << from;
    result.replace(at, from.size(), to);
    return result;
}

TEST(CtlDiag, DocumentsThatCannotBeReadPrintNoHalfTable)
{
    const std::string doc = DOCUMENT;
    // Three of the cases damage the second entry of a list and leave the first one whole. A runner
    // that printed each row as soon as it was read would already have put out a heading and a row
    // before finding the problem.
    const BadDocumentCase cases[] = {
        {"not JSON", "{\"format\":1,", "stats", "not a JSON document"},
        {"not an object", "[1,2]", "slaves", "not a JSON document"},
        {"no slave list", replaced(doc, "\"slaves\":", "\"slavez\":"), "slaves", "'slaves'"},
        {"a slave without its state", replaced(doc, "\"al_state_name\":\"SAFE-OP\",", ""), "slaves",
         "'al_state_name'"},
        {"a counter of the wrong type",
         replaced(doc, "\"bytes_to_slave\":490", "\"bytes_to_slave\":\"490\""), "stats",
         "'bytes_to_slave'"},
        {"no drops", replaced(doc, "\"dropped\":{\"aged_out\":1", "\"lost\":{\"aged_out\":1"),
         "stats", "'dropped'"},
        {"no queues", replaced(doc, "\"queues\"", "\"queuez\""), "stats", "'queues'"},
    };
    for (const BadDocumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptSource script;
        script.document = c.document;
        DiagRun r = run(&script, {c.words});
        EXPECT_EQ(r.exit_code, CTL_EXIT_BAD_REPLY);
        // A find result of 0 means that the output begins with this text, so nothing may be
        // printed ahead of the message.
        EXPECT_EQ(r.out.find(std::string(c.words) +
                             ": malformed document from /run/eoe-gateway/diag.sock: "),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("SLAVE"), std::string::npos) << "no half table";
    }
}

// The error is what the fetch returns, the key is the fixed word for programs in the JSON form,
// and the text is the sentence that both forms share.
struct FetchFailureCase {
    int error;
    int exit_code;
    const char *key;
    std::string text;
};

TEST(CtlDiag, ChannelFailures)
{
    // A missing socket and a socket without a listener share exit code and key but differ in their
    // sentence. EMSGSIZE has no sentence of its own and shows the general form with the system's
    // error text.
    const FetchFailureCase cases[] = {
        {-ENOENT, CTL_EXIT_REFUSED, "refused",
         "no diagnostics channel at /run/eoe-gateway/diag.sock (is the service running?)"},
        {-ECONNREFUSED, CTL_EXIT_REFUSED, "refused",
         "nothing listens on /run/eoe-gateway/diag.sock (the service has ended)"},
        {-ETIMEDOUT, CTL_EXIT_TIMEOUT, "timeout",
         "no document from /run/eoe-gateway/diag.sock in time (a long command may hold the "
         "service: try again, or give --timeout SECONDS)"},
        {-EACCES, CTL_EXIT_OS, "os_error",
         "no access to /run/eoe-gateway/diag.sock (run as root or as a member of the service's "
         "group)"},
        {-EMSGSIZE, CTL_EXIT_BAD_REPLY, "bad_reply",
         "cannot read /run/eoe-gateway/diag.sock: " + error_shown("Message too long", EMSGSIZE)},
    };
    for (const FetchFailureCase &c : cases) {
        SCOPED_TRACE(c.text);
        ScriptSource script;
        script.results = {c.error};
        DiagRun text = run(&script, {"stats"});
        EXPECT_EQ(text.exit_code, c.exit_code);
        EXPECT_EQ(text.out, std::string("stats: ") + c.text + "\n");
        // Makes the second run read results[0] again. Without the reset its fetch would have index
        // 1, past the end of the list, and would succeed with an empty document.
        script.fetches = 0;
        DiagRun json = run(&script, {"--json", "slaves"});
        EXPECT_EQ(json.exit_code, c.exit_code);
        // The message is put between the quotes unescaped, which works because none of these texts
        // holds a double quote or a backslash.
        EXPECT_EQ(json.out, std::string(R"j({"command":"slaves","ok":false,"error":")j") + c.key +
                                R"j(","message":")j" + c.text + "\"}\n");
    }
}

TEST(CtlDiag, WatchRepeatsAndStopsAtAFailure)
{
    ScriptSource script;
    script.document = DOCUMENT;
    DiagRun r = run(&script, {"--json", "stats", "--watch=0.1"}, 3);
    EXPECT_EQ(r.exit_code, CTL_EXIT_OK);
    EXPECT_EQ(script.fetches, 3);
    // Nothing is printed between the rounds; the newline that ends each document is what separates
    // them.
    EXPECT_EQ(r.out, std::string(DOCUMENT) + DOCUMENT + DOCUMENT);
    ScriptSource failing;
    failing.document = DOCUMENT;
    failing.results = {0, -ECONNREFUSED};
    // The limit of 0 leaves room for both fetches, and the refusal of the second ends the run. A
    // third fetch would have succeeded, so the count of 2 proves that the failure is not retried.
    r = run(&failing, {"stats", "--watch=0.1"}, 0);
    EXPECT_EQ(r.exit_code, CTL_EXIT_REFUSED);
    EXPECT_EQ(failing.fetches, 2);
}

TEST(CtlDiag, NewOptionsAndWhereTheyBelong)
{
    CtlInvocation invocation = invocation_for({"stats", "--watch"});
    EXPECT_EQ(invocation.diag, CTL_DIAG_STATS);
    EXPECT_TRUE(invocation.watch);
    // A bare --watch means one second. An interval is attached with an equals sign, as in
    // --watch=0.1.
    EXPECT_EQ(invocation.watch_ms, 1000);
    EXPECT_EQ(invocation.step_count, 0);
    invocation = invocation_for({"--reinit", "up", "eth0", "1=192.168.3.10"});
    // Six steps: the close that --reinit puts in front, then init, count, clear, one set-slave and
    // start. ASSERT is used because the next lines index the steps.
    ASSERT_EQ(invocation.step_count, 6);
    EXPECT_EQ(invocation.steps[0].code, CMD_MASTER_CLOSE);
    EXPECT_EQ(invocation.steps[1].code, CMD_MASTER_INIT);

    // A malformed or misplaced option gives -EINVAL: --watch belongs to stats and --reinit is
    // refused with init. An interval that reads well but is too short gives -ERANGE: 0.05 is
    // refused while 0.1 is accepted above.
    const struct {
        std::vector<const char *> words;
        int expected;
    } cases[] = {
        {{"--version"}, CTL_PARSE_VERSION},      {{"status", "--version"}, CTL_PARSE_VERSION},
        {{"slaves", "--watch"}, -EINVAL},        {{"count", "--watch"}, -EINVAL},
        {{"init", "eth0", "--reinit"}, -EINVAL}, {{"stats", "--watch=0.05"}, -ERANGE},
        {{"stats", "--watch=soon"}, -EINVAL},    {{"stats", "extra"}, -EINVAL},
        {{"stats", "--socket"}, -EINVAL},        {{"slaves", "--help"}, CTL_PARSE_HELP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[0] + std::string(" ") + (c.words.size() > 1 ? c.words[1] : ""));
        std::vector<const char *> argv{"eoe-gatewayctl"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        CtlInvocation parsed{};
        EXPECT_EQ(ctl_parse_args(static_cast<int>(argv.size()), argv.data(), &parsed), c.expected);
    }
}

} // namespace
