// Command lines to the exact 55-byte requests, and the command lines that
// must be refused before anything is sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "portable_output.h"
#include "tools/ctl/ctl_cli.h"
#include "tools/ctl/ctl_protocol.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Returns the parser's result instead of checking it, because refusals and help requests are
// expected outcomes here. The pointers in argv borrow the text of the caller's words and are good
// only as long as those strings live.
int parse(const std::vector<std::string> &words, CtlInvocation *invocation)
{
    // No null pointer is added after the last word, unlike in the argv of a real process, so the
    // count passed along is the only end mark.
    std::vector<const char *> argv{"eoe-gatewayctl"};
    for (const std::string &word : words) {
        argv.push_back(word.c_str());
    }
    return ctl_parse_args(static_cast<int>(argv.size()), argv.data(), invocation);
}

// The request bytes given, then zeros up to 55.
Bytes datagram(Bytes head)
{
    // The resize would also cut a head that is too long. The longest one used is 54 bytes, 2 for
    // the code and 52 for the name, so at least one zero is added.
    head.resize(CTL_DATAGRAM_SIZE, 0);
    return head;
}

// Runs the encoder over a buffer that is already full of 0xEE. A byte the encoder forgot to write
// would keep that value and differ from the zeros in the expected datagram.
Bytes encoded(const CtlStep &step)
{
    Bytes bytes(CTL_DATAGRAM_SIZE, 0xEE);
    ctl_encode_step(&step, bytes.data());
    return bytes;
}

struct EncodeCase {
    std::vector<std::string> words;
    Bytes expected;
};

TEST(CtlEncoding, EachCommandGivesItsExactDatagram)
{
    // The longest name that fits: 2 code bytes, 52 characters and one closing zero make exactly 55
    // bytes.
    std::string name52(52, 'n');
    Bytes init52{0x00, 0x00};
    init52.insert(init52.end(), name52.begin(), name52.end());

    const EncodeCase cases[] = {
        {{"init", "eth0"}, datagram({0x00, 0x00, 'e', 't', 'h', '0'})},
        {{"init", name52}, datagram(init52)},
        {{"close"}, datagram({0x01, 0x00})},
        {{"count"}, datagram({0x02, 0x00})},
        {{"set-slave", "1", "192.168.3.10", "7"},
         datagram({0x03, 0x00, 0x01, 0x00, 0x0A, 0x03, 0xA8, 0xC0, 0x07, 0x00, 0x00, 0x00})},
        {{"set-slave", "1", "192.168.3.10"},
         datagram({0x03, 0x00, 0x01, 0x00, 0x0A, 0x03, 0xA8, 0xC0})},
        {{"set-slave", "65535", "255.255.255.255", "4294967295"},
         datagram({0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {{"set-slave", "258", "10.0.0.1", "0x12345678"},
         datagram({0x03, 0x00, 0x02, 0x01, 0x01, 0x00, 0x00, 0x0A, 0x78, 0x56, 0x34, 0x12})},
        {{"set-slave", "0", "0.0.0.0", "0"}, datagram({0x03, 0x00})},
        {{"clear"}, datagram({0x04, 0x00})},
        {{"start"}, datagram({0x05, 0x00})},
        {{"stop"}, datagram({0x06, 0x00})},
        {{"status"}, datagram({0x07, 0x00})},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        CtlInvocation invocation{};
        ASSERT_EQ(parse(c.words, &invocation), CTL_PARSE_RUN);
        // Each plain command becomes exactly one step; the check also guards the index below.
        ASSERT_EQ(invocation.step_count, 1);
        EXPECT_EQ(encoded(invocation.steps[0]), c.expected);
    }
}

TEST(CtlEncoding, InitNameNeverSpillsPastTheField)
{
    // A step whose name buffer holds no zero byte still ends in one.
    CtlStep step = ctl_step_for(CMD_MASTER_INIT);
    // The step is filled by hand because the parser refuses names over 52 characters and could not
    // produce this state.
    memset(step.interface_name, 'x', sizeof step.interface_name);
    Bytes bytes = encoded(step);
    // The zero takes the last byte, index 54, and index 53 still holds an x. The name therefore
    // loses no more than it must to stay terminated.
    EXPECT_EQ(bytes[CTL_DATAGRAM_SIZE - 1], 0);
    EXPECT_EQ(bytes[CTL_DATAGRAM_SIZE - 2], 'x');
}

// The up command is shorthand that the parser expands into ordinary steps: init, count, clear, one
// set-slave for each pair in the order given, and start. The runner works through them in turn, so
// their order is part of what is tested.
TEST(CtlEncoding, UpBuildsTheUsualSequence)
{
    CtlInvocation invocation{};
    ASSERT_EQ(parse({"up", "eth1", "1=192.168.3.10", "3=192.168.3.12"}, &invocation),
              CTL_PARSE_RUN);
    ASSERT_EQ(invocation.step_count, 6);
    const uint16_t codes[] = {CMD_MASTER_INIT,   CMD_SLAVE_COUNT,   CMD_EOE_CLEAR,
                              CMD_EOE_SET_SLAVE, CMD_EOE_SET_SLAVE, CMD_EOE_START};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(invocation.steps[i].code, codes[i]) << i;
    }
    EXPECT_STREQ(invocation.steps[0].interface_name, "eth1");
    EXPECT_EQ(invocation.steps[3].slave, 1);
    EXPECT_EQ(invocation.steps[3].address, 0xC0A8030Au);
    EXPECT_EQ(invocation.steps[4].slave, 3);
    EXPECT_EQ(invocation.steps[4].address, 0xC0A8030Cu);
    // The N=ADDRESS form has no place for a value, so it stays 0 as in a set-slave without one.
    EXPECT_EQ(invocation.steps[4].value, 0u);
}

// The step is a zero-based index into the steps of the parsed command line, so one up command can
// be checked at several places.
struct TimeoutCase {
    std::vector<std::string> words;
    int step;
    int64_t expected_ms;
};

TEST(CtlEncoding, TimeoutsFitTheCommand)
{
    std::vector<std::string> up_many{"up", "eth0"};
    for (int n = 1; n <= 40; ++n) {
        up_many.push_back(std::to_string(n) + "=192.168.3." + std::to_string(9 + n));
    }
    // For up_many the start is step 43: init, count and clear are 0 to 2, the 40 set-slaves 3 to
    // 42. Its time is 5000 + 40 * 2500 = 105000 ms. One slave would give only 7500 ms, so the
    // floor of 60000 applies. A --timeout replaces the computed time of the init step and of the
    // start step alike.
    const TimeoutCase cases[] = {
        {{"init", "eth0"}, 0, 30000},
        {{"close"}, 0, 15000},
        {{"count"}, 0, 5000},
        {{"set-slave", "1", "1.2.3.4"}, 0, 5000},
        {{"clear"}, 0, 5000},
        {{"start"}, 0, 60000},
        {{"stop"}, 0, 15000},
        {{"status"}, 0, 5000},
        {{"--timeout", "2.5", "init", "eth0"}, 0, 2500},
        {{"start", "--timeout=600"}, 0, 600000},
        {{"status", "--timeout", "0.001"}, 0, 1},
        // up: 60 s floor for small segments, 5 s + 2.5 s per slave above it.
        {{"up", "eth0", "1=192.168.3.10"}, 4, 60000},
        {up_many, 43, 5000 + 40 * 2500},
        {{"up", "eth0", "1=192.168.3.10", "--timeout", "7"}, 0, 7000},
        {{"up", "eth0", "1=192.168.3.10", "--timeout", "7"}, 4, 7000},
    };
    for (const TimeoutCase &c : cases) {
        SCOPED_TRACE(c.words[0] + " step " + std::to_string(c.step));
        CtlInvocation invocation{};
        ASSERT_EQ(parse(c.words, &invocation), CTL_PARSE_RUN);
        // Stops the test before it reads past the steps that were filled in.
        ASSERT_LT(c.step, invocation.step_count);
        EXPECT_EQ(invocation.steps[c.step].timeout_ms, c.expected_ms);
    }
}

// Options are accepted before and after the command, and a value may follow as its own word or
// after an equals sign.
TEST(CtlEncoding, OptionsGoAnywhere)
{
    CtlInvocation invocation{};
    ASSERT_EQ(parse({"--host", "10.1.2.3", "count", "--port=9999", "--json"}, &invocation),
              CTL_PARSE_RUN);
    EXPECT_EQ(invocation.peer.address, 0x0A010203u);
    EXPECT_EQ(invocation.peer.port, 9999);
    EXPECT_TRUE(invocation.json);

    ASSERT_EQ(parse({"status"}, &invocation), CTL_PARSE_RUN);
    EXPECT_EQ(invocation.peer.address, 0x7F000001u);
    EXPECT_EQ(invocation.peer.port, 8888);
    EXPECT_FALSE(invocation.json);
}

// A command line and the negative errno value that the parser must return for it.
struct RefuseCase {
    std::vector<std::string> words;
    int expected;
};

TEST(CtlEncoding, BadCommandLinesAreRefused)
{
    // Text that does not have the right form gives -EINVAL, while a readable number outside its
    // limits gives -ERANGE, even one far too long for 64 bits. A minus sign is treated by place:
    // -1 is out of range as a slave or value, but malformed as a timeout. Timeouts take up to
    // three decimals, so 0.001 passes above and 1.2345 does not.
    const RefuseCase cases[] = {
        // Addresses.
        {{"set-slave", "1", "192.168.3"}, -EINVAL},
        {{"set-slave", "1", "256.1.1.1"}, -EINVAL},
        {{"set-slave", "1", "1.2.3.4.5"}, -EINVAL},
        {{"set-slave", "1", "a.b.c.d"}, -EINVAL},
        {{"set-slave", "1", "192.168.3.x"}, -EINVAL},
        {{"set-slave", "1", "192.168..3"}, -EINVAL},
        {{"set-slave", "1", "192.168.3.10 "}, -EINVAL},
        {{"set-slave", "1", "192.168.003.10"}, -EINVAL},
        {{"set-slave", "1", ""}, -EINVAL},
        // Slave numbers.
        {{"set-slave", "-1", "192.168.3.10"}, -ERANGE},
        {{"set-slave", "65536", "192.168.3.10"}, -ERANGE},
        {{"set-slave", "99999999999999999999999", "192.168.3.10"}, -ERANGE},
        {{"set-slave", "x", "192.168.3.10"}, -EINVAL},
        {{"set-slave", "1x", "192.168.3.10"}, -EINVAL},
        {{"set-slave", "", "192.168.3.10"}, -EINVAL},
        // Values.
        {{"set-slave", "1", "192.168.3.10", "4294967296"}, -ERANGE},
        {{"set-slave", "1", "192.168.3.10", "0x100000000"}, -ERANGE},
        {{"set-slave", "1", "192.168.3.10", "-1"}, -ERANGE},
        {{"set-slave", "1", "192.168.3.10", "0x"}, -EINVAL},
        {{"set-slave", "1", "192.168.3.10", "seven"}, -EINVAL},
        // Interface names: 52 characters fit, 53 do not.
        {{"init", std::string(53, 'n')}, -ENAMETOOLONG},
        {{"init", ""}, -EINVAL},
        {{"up", std::string(53, 'n'), "1=192.168.3.10"}, -ENAMETOOLONG},
        // Argument counts.
        {{"init"}, -EINVAL},
        {{"init", "eth0", "eth1"}, -EINVAL},
        {{"count", "3"}, -EINVAL},
        {{"set-slave", "1"}, -EINVAL},
        {{"set-slave", "1", "1.2.3.4", "5", "6"}, -EINVAL},
        {{"up", "eth0"}, -EINVAL},
        // up's slave list.
        {{"up", "eth0", "1:192.168.3.10"}, -EINVAL},
        {{"up", "eth0", "1=192.168.3"}, -EINVAL},
        {{"up", "eth0", "=192.168.3.10"}, -EINVAL},
        {{"up", "eth0", "65536=192.168.3.10"}, -ERANGE},
        {{"up", "eth0", "1=192.168.3.10", "1=192.168.3.11"}, -EINVAL},
        // Commands and options.
        {{}, -EINVAL},
        {{"frob"}, -EINVAL},
        {{"help", "frob"}, -EINVAL},
        {{"frob", "--help"}, -EINVAL},
        {{"status", "--verbose"}, -EINVAL},
        {{"status", "-v"}, -EINVAL},
        {{"status", "--host"}, -EINVAL},
        {{"status", "--host", "localhost"}, -EINVAL},
        {{"status", "--port", "0"}, -ERANGE},
        {{"status", "--port", "65536"}, -ERANGE},
        {{"status", "--port", "http"}, -EINVAL},
        {{"status", "--timeout", "0"}, -ERANGE},
        {{"status", "--timeout", "-1"}, -EINVAL},
        {{"status", "--timeout", "1.2345"}, -EINVAL},
        {{"status", "--timeout", "1."}, -EINVAL},
        {{"status", "--timeout", "86401"}, -ERANGE},
        {{"status", "--timeout", "soon"}, -EINVAL},
    };
    for (const RefuseCase &c : cases) {
        std::string shown;
        for (const std::string &word : c.words) {
            shown += "[" + word + "]";
        }
        SCOPED_TRACE(shown);
        CtlInvocation invocation{};
        EXPECT_EQ(parse(c.words, &invocation), c.expected);
    }
}

TEST(CtlEncoding, UpTakesAtMostOneSlavePerGatewayEntry)
{
    std::vector<std::string> words{"up", "eth0"};
    for (int n = 1; n <= CTL_MAX_UP_SLAVES; ++n) {
        // The address may repeat; it is a repeated slave number that the parser refuses.
        words.push_back(std::to_string(n) + "=10.0.0.1");
    }
    CtlInvocation invocation{};
    EXPECT_EQ(parse(words, &invocation), CTL_PARSE_RUN);
    // The four others are init, count, clear and start.
    EXPECT_EQ(invocation.step_count, CTL_MAX_UP_SLAVES + 4);
    // The number has to be new, because a slave named twice gives -EINVAL instead of -E2BIG. This
    // holds as long as CTL_MAX_UP_SLAVES stays below 200.
    words.push_back("200=10.0.0.1");
    EXPECT_EQ(parse(words, &invocation), -E2BIG);
}

// The topic is the command that the parser must leave in the invocation for the help printer.
struct HelpCase {
    std::vector<std::string> words;
    const char *topic; // nullptr: the tool's help
};

TEST(CtlEncoding, HelpForTheToolAndEveryCommand)
{
    const HelpCase cases[] = {
        {{"--help"}, nullptr},
        {{"-h"}, nullptr},
        {{"help"}, nullptr},
        {{"help", "init"}, "init"},
        {{"init", "--help"}, "init"},
        {{"set-slave", "-h"}, "set-slave"},
        {{"help", "up"}, "up"},
        // Help wins over arguments that would be refused.
        {{"set-slave", "x", "--help"}, "set-slave"},
        {{"--help", "up"}, "up"},
    };
    for (const HelpCase &c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        CtlInvocation invocation{};
        // The topic is looked at only after the parser has reported a help request.
        ASSERT_EQ(parse(c.words, &invocation), CTL_PARSE_HELP);
        if (c.topic == nullptr) {
            EXPECT_EQ(invocation.command, nullptr);
        } else {
            EXPECT_STREQ(invocation.command, c.topic);
        }
    }
}

TEST(CtlEncoding, EveryCommandHasItsOwnHelp)
{
    const char *topics[] = {"init",  "close", "count",  "set-slave", "clear",
                            "start", "stop",  "status", "up",        "help"};
    for (const char *topic : topics) {
        // The help is printed straight from the topic name, without a command line, and caught as
        // text.
        std::string help = captured_output([topic](FILE *out) { ctl_print_help(out, topic); });
        // A position of 0 means that the help begins with the usage line of this very command; a
        // general text used for a command would fail here.
        EXPECT_EQ(help.find(std::string("Usage: eoe-gatewayctl [OPTIONS] ") + topic), 0u) << help;
        EXPECT_NE(help.find("Exit status"), std::string::npos) << topic;
    }
}

} // namespace
