// The tool against a fake gateway on 127.0.0.1: what it sends, what it
// prints, its exit status, and the ways a reply can fail to come.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_gateway.h"
#include "tools/ctl/ctl_link.h"
#include "tools/ctl/ctl_run.h"

extern char **environ;

namespace
{

struct ToolRun {
    int exit_code;
    std::string out;
};

// Runs the tool in-process against port, with the real UDP backend.
ToolRun run_tool(uint16_t port, const std::vector<std::string> &words)
{
    std::string port_text = std::to_string(port);
    std::vector<const char *> argv{"eoe-gatewayctl", "--port", port_text.c_str()};
    for (const std::string &word : words) {
        argv.push_back(word.c_str());
    }
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    CtlUdpState udp{};
    CtlLink link = ctl_udp_link(&udp);
    int exit_code = ctl_main(static_cast<int>(argv.size()), argv.data(), &link, out);
    fclose(out);
    ToolRun run{exit_code, std::string(text, size)};
    free(text);
    return run;
}

Bytes request(Bytes head)
{
    head.resize(CTL_DATAGRAM_SIZE, 0);
    return head;
}

struct CommandCase {
    std::vector<std::string> words;
    FakeAction action;
    Bytes expected_request;
    std::string expected_out;
    int expected_exit;
};

TEST(CtlUdp, EachCommandAgainstTheFakeGateway)
{
    const CommandCase cases[] = {
        {{"init", "eth0"}, answer(0), request({0, 0, 'e', 't', 'h', '0'}), "init eth0: OK\n", 0},
        {{"init", "nope"},
         answer(-2),
         request({0, 0, 'n', 'o', 'p', 'e'}),
         "init nope: RESULT_MASTER_INIT_FAILED (-2)\n",
         1},
        {{"close"}, answer(0), request({1, 0}), "close: OK\n", 0},
        {{"count"}, answer(3), request({2, 0}), "count: 3\n", 0},
        {{"set-slave", "1", "192.168.3.10", "7"},
         answer(0),
         request({3, 0, 1, 0, 0x0A, 0x03, 0xA8, 0xC0, 7, 0, 0, 0}),
         "set-slave 1 192.168.3.10 7: OK\n",
         0},
        {{"set-slave", "200", "192.168.3.10"},
         answer(-4),
         request({3, 0, 200, 0, 0x0A, 0x03, 0xA8, 0xC0}),
         "set-slave 200 192.168.3.10 0: RESULT_EOE_CONFIG_FAILED (-4)\n",
         1},
        {{"clear"}, answer(0), request({4, 0}), "clear: OK\n", 0},
        {{"start"}, answer(-6), request({5, 0}), "start: RESULT_SLAVE_STATE_INVALID (-6)\n", 1},
        {{"stop"}, answer(0), request({6, 0}), "stop: OK\n", 0},
        {{"status"},
         answer(0x0009),
         request({7, 0}),
         "status: master ready, EoE stopped, state requested: PRE-OP (0x02) [word 0x0009]\n",
         0},
        {{"--json", "status"},
         answer(0x000B),
         request({7, 0}),
         R"j({"command":"status","code":7,"result":11,"status":11,"master_ready":true,"eoe_running":true,"state":2,"state_name":"PRE-OP","ok":true})j"
         "\n",
         0},
        {{"--json", "start"},
         answer(-4),
         request({5, 0}),
         R"j({"command":"start","code":5,"result":-4,"name":"RESULT_EOE_CONFIG_FAILED","ok":false})j"
         "\n",
         1},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.expected_out);
        FakeGateway gateway;
        ASSERT_TRUE(fake_gateway_start(&gateway, {c.action}));
        ToolRun run = run_tool(gateway.port, c.words);
        fake_gateway_stop(&gateway);
        EXPECT_EQ(run.exit_code, c.expected_exit);
        EXPECT_EQ(run.out, c.expected_out);
        ASSERT_EQ(gateway.received.size(), 1u);
        EXPECT_EQ(gateway.received[0], c.expected_request);
    }
}

std::vector<uint16_t> received_codes(const FakeGateway &gateway)
{
    std::vector<uint16_t> codes;
    for (const Bytes &datagram : gateway.received) {
        EXPECT_EQ(datagram.size(), static_cast<size_t>(CTL_DATAGRAM_SIZE));
        codes.push_back(static_cast<uint16_t>(datagram[0] | (datagram[1] << 8)));
    }
    return codes;
}

struct UpCase {
    const char *name;
    std::vector<FakeAction> script;
    std::vector<uint16_t> expected_codes;
    std::string expected_out;
    int expected_exit;
};

TEST(CtlUdp, UpRunsTheSequenceAndStopsAtTheFirstFailure)
{
    const std::vector<std::string> words{"--timeout",      "0.3",           "up", "eth0",
                                         "1=192.168.3.10", "2=192.168.3.11"};
    const std::string all_steps = "init eth0: OK\n"
                                  "count: 2\n"
                                  "clear: OK\n"
                                  "set-slave 1 192.168.3.10 0: OK\n"
                                  "set-slave 2 192.168.3.11 0: OK\n"
                                  "start: OK\n"
                                  "up: OK\n";
    const UpCase cases[] = {
        {"all well",
         {answer(0), answer(2), answer(0), answer(0), answer(0), answer(0)},
         {0, 2, 4, 3, 3, 5},
         all_steps,
         0},
        {"init fails",
         {answer(-2)},
         {0},
         "init eth0: RESULT_MASTER_INIT_FAILED (-2)\nup: stopped at init eth0\n",
         1},
        {"second slave refused",
         {answer(0), answer(2), answer(0), answer(0), answer(-4)},
         {0, 2, 4, 3, 3},
         "init eth0: OK\ncount: 2\nclear: OK\nset-slave 1 192.168.3.10 0: OK\n"
         "set-slave 2 192.168.3.11 0: RESULT_EOE_CONFIG_FAILED (-4)\n"
         "up: stopped at set-slave 2 192.168.3.11 0\n",
         1},
        {"start fails",
         {answer(0), answer(2), answer(0), answer(0), answer(0), answer(-6)},
         {0, 2, 4, 3, 3, 5},
         "init eth0: OK\ncount: 2\nclear: OK\nset-slave 1 192.168.3.10 0: OK\n"
         "set-slave 2 192.168.3.11 0: OK\nstart: RESULT_SLAVE_STATE_INVALID (-6)\n"
         "up: stopped at start\n",
         1},
        // A short count is only a warning: the gateway is the judge.
        {"fewer slaves than given",
         {answer(0), answer(1), answer(0), answer(0), answer(0), answer(0)},
         {0, 2, 4, 3, 3, 5},
         "init eth0: OK\ncount: 1\nclear: OK\nset-slave 1 192.168.3.10 0: OK\n"
         "set-slave 2 192.168.3.11 0: OK\nstart: OK\nup: OK\n",
         0},
        {"clear unanswered",
         {answer(0), answer(2), silence()},
         {0, 2, 4},
         "init eth0: OK\ncount: 2\n"
         "clear: no reply from 127.0.0.1:PORT within 0.3 s (is the gateway running? a slow "
         "command may need --timeout SECONDS)\n"
         "up: stopped at clear\n",
         3},
    };
    for (const UpCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        ASSERT_TRUE(fake_gateway_start(&gateway, c.script));
        ToolRun run = run_tool(gateway.port, words);
        fake_gateway_stop(&gateway);
        std::string expected = c.expected_out;
        size_t at = expected.find("PORT");
        if (at != std::string::npos) {
            expected.replace(at, 4, std::to_string(gateway.port));
        }
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.exit_code, c.expected_exit);
        EXPECT_EQ(received_codes(gateway), c.expected_codes);
    }
}

TEST(CtlUdp, UpInJsonGivesOneObjectPerStep)
{
    FakeGateway gateway;
    ASSERT_TRUE(fake_gateway_start(&gateway, {answer(0), answer(1), answer(0), answer(-4)}));
    ToolRun run = run_tool(gateway.port, {"--json", "up", "eth0", "1=192.168.3.10"});
    fake_gateway_stop(&gateway);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(
        run.out,
        R"j({"command":"init","code":0,"interface":"eth0","result":0,"name":"OK","ok":true})j"
        "\n"
        R"j({"command":"count","code":2,"result":1,"count":1,"ok":true})j"
        "\n"
        R"j({"command":"clear","code":4,"result":0,"name":"OK","ok":true})j"
        "\n"
        R"j({"command":"set-slave","code":3,"slave":1,"address":"192.168.3.10","value":0,"result":-4,"name":"RESULT_EOE_CONFIG_FAILED","ok":false})j"
        "\n");
}

TEST(CtlUdp, NoReplyEndsAfterTheTimeout)
{
    FakeGateway gateway;
    ASSERT_TRUE(fake_gateway_start(&gateway, {silence()}));
    auto begin = std::chrono::steady_clock::now();
    ToolRun run = run_tool(gateway.port, {"--json", "--timeout", "0.2", "count"});
    auto waited = std::chrono::steady_clock::now() - begin;
    fake_gateway_stop(&gateway);
    EXPECT_EQ(run.exit_code, CTL_EXIT_TIMEOUT);
    std::string port = std::to_string(gateway.port);
    EXPECT_EQ(
        run.out,
        R"j({"command":"count","code":2,"result":null,"ok":false,"error":"timeout","timeout_ms":200,"message":"no reply from 127.0.0.1:)j" +
            port +
            R"j( within 0.2 s (is the gateway running? a slow command may need --timeout SECONDS)"})j"
            "\n");
    // It must not give up before the time-out it names.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_EQ(gateway.received.size(), 1u);
}

TEST(CtlUdp, ClosedPortIsReportedAsRefused)
{
    uint16_t port = closed_udp_port();
    ASSERT_NE(port, 0);
    ToolRun run = run_tool(port, {"--timeout", "5", "status"});
    EXPECT_EQ(run.exit_code, CTL_EXIT_REFUSED);
    EXPECT_EQ(run.out, "status: 127.0.0.1:" + std::to_string(port) +
                           " refused the request (port unreachable: nothing listens there)\n");
}

struct OtherSenderCase {
    const char *name;
    uint32_t other_address;
    bool other_same_port;
};

TEST(CtlUdp, RepliesFromAnyOtherSenderAreIgnored)
{
    const OtherSenderCase cases[] = {
        {"same address, other port", 0x7F000001u, false},
        {"other address, same port", 0x7F000002u, true},
    };
    for (const OtherSenderCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        FakeAction action{result_bytes(99), result_bytes(3)};
        ASSERT_TRUE(fake_gateway_start(&gateway, {action}, c.other_address, c.other_same_port));
        ToolRun run = run_tool(gateway.port, {"count"});
        fake_gateway_stop(&gateway);
        EXPECT_EQ(run.out, "count: 3\n");
        EXPECT_EQ(run.exit_code, 0);
    }
    // Only the stray datagram comes: the tool waits out its time-out.
    FakeGateway gateway;
    FakeAction stray_only{result_bytes(0), std::nullopt};
    ASSERT_TRUE(fake_gateway_start(&gateway, {stray_only}));
    ToolRun run = run_tool(gateway.port, {"--timeout", "0.2", "start"});
    fake_gateway_stop(&gateway);
    EXPECT_EQ(run.exit_code, CTL_EXIT_TIMEOUT);
}

TEST(CtlUdp, ReplyThatIsNotFourBytesIsAnError)
{
    for (size_t length : {0u, 3u, 5u, 55u, 1500u}) {
        SCOPED_TRACE(length);
        FakeGateway gateway;
        FakeAction action{{}, Bytes(length, 0)};
        ASSERT_TRUE(fake_gateway_start(&gateway, {action}));
        ToolRun run = run_tool(gateway.port, {"--json", "clear"});
        fake_gateway_stop(&gateway);
        EXPECT_EQ(run.exit_code, CTL_EXIT_BAD_REPLY);
        std::string shown = std::to_string(length);
        EXPECT_EQ(
            run.out,
            R"j({"command":"clear","code":4,"result":null,"ok":false,"error":"bad_reply","reply_length":)j" +
                shown + R"j(,"message":"malformed reply of )j" + shown +
                " bytes from 127.0.0.1:" + std::to_string(gateway.port) + " (expected 4)\"}\n");
    }
}

TEST(CtlUdp, UsageErrorsSendNothing)
{
    FakeGateway gateway;
    ASSERT_TRUE(fake_gateway_start(&gateway, {answer(0)}));
    const std::vector<std::string> bad[] = {
        {"set-slave", "1", "192.168.3"},
        {"init", std::string(53, 'n')},
        {"up", "eth0", "1=192.168.3.10", "x=192.168.3.11"},
        {"frob"},
    };
    for (const std::vector<std::string> &words : bad) {
        ToolRun run = run_tool(gateway.port, words);
        EXPECT_EQ(run.exit_code, CTL_EXIT_USAGE) << words[0];
        EXPECT_EQ(run.out, "") << words[0];
    }
    fake_gateway_stop(&gateway);
    EXPECT_TRUE(gateway.received.empty());
}

// The real executable: main() wires the same code to stdout and the exit status.
struct ProcessRun {
    int exit_code;
    std::string out;
    std::string err;
};

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

ProcessRun run_process(const std::vector<std::string> &words)
{
    std::vector<char *> argv{const_cast<char *>(CTL_TOOL_PATH)};
    for (const std::string &word : words) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    char out_name[] = "/tmp/ctl_out_XXXXXX";
    char err_name[] = "/tmp/ctl_err_XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    unlink(out_name);
    unlink(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = 0;
    ProcessRun run{-1, "", ""};
    if (posix_spawn(&pid, CTL_TOOL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    run.out = read_all(out_fd);
    run.err = read_all(err_fd);
    close(out_fd);
    close(err_fd);
    return run;
}

TEST(CtlUdp, TheExecutable)
{
    FakeGateway gateway;
    ASSERT_TRUE(fake_gateway_start(&gateway, {answer(5)}));
    ProcessRun count = run_process({"count", "--port", std::to_string(gateway.port)});
    fake_gateway_stop(&gateway);
    EXPECT_EQ(count.exit_code, 0);
    EXPECT_EQ(count.out, "count: 5\n");
    EXPECT_EQ(gateway.received.size(), 1u);

    ProcessRun help = run_process({"help", "up"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.find("Usage: eoe-gatewayctl [OPTIONS] up IFACE"), 0u);

    ProcessRun bad = run_process({"set-slave", "65536", "192.168.3.10"});
    EXPECT_EQ(bad.exit_code, CTL_EXIT_USAGE);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("slave number '65536' is not a number 0..65535"), std::string::npos)
        << bad.err;
}

TEST(CtlUdp, TheExecutableHintsVersionAndPlainUsageMessages)
{
    // -2 to init: the usual causes on standard error, the step line unchanged.
    FakeGateway gateway;
    ASSERT_TRUE(fake_gateway_start(&gateway, {answer(-2), answer(0), answer(-2)}));
    std::string port = std::to_string(gateway.port);
    ProcessRun init = run_process({"init", "ecatA", "--port", port});
    EXPECT_EQ(init.exit_code, 1);
    EXPECT_EQ(init.out, "init ecatA: RESULT_MASTER_INIT_FAILED (-2)\n");
    EXPECT_EQ(init.err, "eoe-gatewayctl: hint: the master is already initialised: run `close` "
                        "first, or `up --reinit`; otherwise 'ecatA' does not exist or cannot be "
                        "opened\n");
    // up --reinit closes first; a -2 after it can only be the interface.
    ProcessRun reinit = run_process({"up", "--reinit", "ecatA", "1=192.168.3.10", "--port", port});
    fake_gateway_stop(&gateway);
    EXPECT_EQ(reinit.exit_code, 1);
    EXPECT_EQ(reinit.out, "close: OK\ninit ecatA: RESULT_MASTER_INIT_FAILED (-2)\n"
                          "up: stopped at init ecatA\n");
    EXPECT_NE(reinit.err.find("the master was closed first"), std::string::npos) << reinit.err;
    ASSERT_EQ(gateway.received.size(), 3u);
    EXPECT_EQ(gateway.received[1][0], CMD_MASTER_CLOSE);

    ProcessRun version = run_process({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.find("eoe-gatewayctl "), 0u);
    EXPECT_EQ(version.out.back(), '\n');
    EXPECT_EQ(version.err, "");

    // Usage errors: one plain line each, no time stamp, no error number.
    const std::vector<std::string> bad[] = {
        {"frob"}, {"status", "--verbose"}, {"status", "--port"}, {"set-slave", "-1", "1.2.3.4"}};
    for (const std::vector<std::string> &words : bad) {
        ProcessRun r = run_process(words);
        EXPECT_EQ(r.exit_code, CTL_EXIT_USAGE) << words[0];
        EXPECT_EQ(r.err.find("eoe-gatewayctl: "), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.find("(-"), std::string::npos) << r.err;
    }
}

} // namespace
