// The step runner over the test backend of the link: the failures a real
// socket rarely shows (open and send errors, short sends) and the link's
// life cycle.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "portable_output.h"
#include "tools/ctl/ctl_run.h"

namespace
{

// One scripted receive: a datagram, or an error.
struct ScriptedReceive {
    std::vector<uint8_t> bytes;
    int error; // -errno, 0 for a datagram
};

// Holds both the script and the record of one run. The lists sent and timeouts also serve as
// counters: their sizes tell script_send and script_receive which scripted entry comes next.
struct ScriptLink {
    int open_result = 0;
    std::vector<int> send_results; // beyond the end: the full size
    std::vector<ScriptedReceive> receives;
    CtlPeer opened_peer{};
    int opens = 0;
    int closes = 0;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int64_t> timeouts;
};

int script_open(void *state, const CtlPeer *peer)
{
    auto *link = static_cast<ScriptLink *>(state);
    link->opens++;
    // The peer is copied, so the tests can look at it after ctl_main has returned.
    link->opened_peer = *peer;
    return link->open_result;
}

int script_send(void *state, const uint8_t *data, size_t size)
{
    auto *link = static_cast<ScriptLink *>(state);
    // Must be read before the datagram is added, or the first send would take the second scripted
    // result.
    size_t index = link->sent.size();
    // Recorded even when the scripted result is a failure, so an empty list proves that no send
    // was tried.
    link->sent.emplace_back(data, data + size);
    return index < link->send_results.size() ? link->send_results[index] : static_cast<int>(size);
}

int script_receive(void *state, uint8_t *buffer, size_t capacity, int64_t timeout_ms)
{
    auto *link = static_cast<ScriptLink *>(state);
    size_t index = link->timeouts.size();
    link->timeouts.push_back(timeout_ms);
    // A script that has run out behaves like a silent service, but the timeout comes back at once
    // and the test does not wait.
    if (index >= link->receives.size()) {
        return -ETIMEDOUT;
    }
    const ScriptedReceive &next = link->receives[index];
    if (next.error != 0) {
        return next.error;
    }
    // A datagram longer than the buffer is cut in the copy, yet its full size is returned, so the
    // caller can see that it did not fit.
    memcpy(buffer, next.bytes.data(), std::min(capacity, next.bytes.size()));
    return static_cast<int>(next.bytes.size());
}

void script_close(void *state)
{
    static_cast<ScriptLink *>(state)->closes++;
}

// Builds the 4-byte reply with the lowest byte first: 2 becomes 02 00 00 00, and -5 would become
// FB FF FF FF. Going through the unsigned type keeps the shifts well defined for negative values.
ScriptedReceive result(int32_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    return {{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)},
            0};
}

struct RunResult {
    int exit_code;
    std::string out;
};

// Drives the whole tool through ctl_main, parsing included, with the link as the only scripted
// part.
RunResult run(ScriptLink *script, std::vector<const char *> words)
{
    words.insert(words.begin(), "eoe-gatewayctl");
    CtlLink link{script, script_open, script_send, script_receive, script_close};
    RunResult r{};
    r.out = captured_output([&](FILE *out) {
        r.exit_code = ctl_main(static_cast<int>(words.size()), words.data(), &link, out);
    });
    return r;
}

TEST(CtlRun, OpenFailureIsReportedAsTheFirstStep)
{
    ScriptLink script;
    script.open_result = -EMFILE;
    RunResult r = run(&script, {"up", "eth0", "1=192.168.3.10"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_OS);
    // The link is opened before any step, so its failure is shown under the first step's name,
    // followed by the line that says where up stopped.
    EXPECT_EQ(r.out,
              "init eth0: socket error: Too many open files (-24)\nup: stopped at init eth0\n");
    EXPECT_TRUE(script.sent.empty());
}

struct SendCase {
    const char *name;
    int send_result;
    int expected_exit;
    std::string expected_out;
};

TEST(CtlRun, SendFailures)
{
    // A send that takes only 10 of the 55 bytes has no errno of its own and is reported as an
    // input/output error.
    const SendCase cases[] = {
        {"network unreachable", -ENETUNREACH, CTL_EXIT_OS,
         "stop: socket error: " + error_shown("Network is unreachable", ENETUNREACH) + "\n"},
        // An ICMP error from an earlier datagram can surface on the send.
        {"refused on send", -ECONNREFUSED, CTL_EXIT_REFUSED,
         "stop: 127.0.0.1:8888 refused the request (port unreachable: nothing listens there)\n"},
        {"short send", 10, CTL_EXIT_OS, "stop: socket error: Input/output error (-5)\n"},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptLink script;
        script.send_results = {c.send_result};
        // A good reply lies ready, so a runner that ignored the failed send would end with
        // success.
        script.receives = {result(0)};
        RunResult r = run(&script, {"stop"});
        EXPECT_EQ(r.exit_code, c.expected_exit);
        EXPECT_EQ(r.out, c.expected_out);
        EXPECT_TRUE(script.timeouts.empty()) << "no wait for a reply that was never asked for";
        // A failed step must still give the link back, and only once.
        EXPECT_EQ(script.closes, 1);
    }
}

TEST(CtlRun, ReceiveErrorsOtherThanTimeoutAndRefusal)
{
    ScriptLink script;
    script.receives = {{{}, -ENOBUFS}};
    RunResult r = run(&script, {"status"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_OS);
    EXPECT_EQ(r.out,
              "status: socket error: " + error_shown("No buffer space available", ENOBUFS) + "\n");
}

TEST(CtlRun, OneOpenPerRunAndEveryStepWaitsItsOwnTimeout)
{
    ScriptLink script;
    // One reply for each of the five steps. The 2 answers count and is a number of slaves, so it
    // must not be taken for an error.
    script.receives = {result(0), result(2), result(0), result(0), result(0)};
    RunResult r =
        run(&script, {"--host", "10.0.0.7", "--port", "9000", "up", "eth0", "1=192.168.3.10"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_OK);
    EXPECT_EQ(script.opens, 1);
    EXPECT_EQ(script.closes, 1);
    EXPECT_EQ(script.opened_peer.address, 0x0A000007u);
    EXPECT_EQ(script.opened_peer.port, 9000);
    // In step order: init, count, clear, set-slave, start. With one slave the start stays at its
    // floor of 60 seconds.
    const std::vector<int64_t> expected{30000, 5000, 5000, 5000, 60000};
    EXPECT_EQ(script.timeouts, expected);
    for (const std::vector<uint8_t> &datagram : script.sent) {
        EXPECT_EQ(datagram.size(), static_cast<size_t>(CTL_DATAGRAM_SIZE));
    }
}

TEST(CtlRun, HelpAndUsageErrorsNeverOpenTheLink)
{
    // Three help requests, an unknown command and an init without its interface name: each has to
    // be settled by the parser before the link is touched.
    for (std::vector<const char *> words : std::vector<std::vector<const char *>>{
             {"--help"}, {"init", "--help"}, {"help", "status"}, {"frob"}, {"init"}}) {
        ScriptLink script;
        RunResult r = run(&script, words);
        EXPECT_EQ(script.opens, 0) << words[0];
    }
}

} // namespace
