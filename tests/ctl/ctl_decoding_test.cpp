// Replies to names, the status word decoded, and the exact lines printed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tools/ctl/ctl_format.h"
#include "tools/ctl/ctl_protocol.h"

namespace
{

const CtlPeer LOCAL_PEER{0x7F000001u, 8888};

CtlStep set_slave_step()
{
    CtlStep step = ctl_step_for(CMD_EOE_SET_SLAVE);
    step.slave = 1;
    step.address = 0xC0A8030Au;
    step.value = 7;
    return step;
}

CtlStep init_step(const char *name)
{
    CtlStep step = ctl_step_for(CMD_MASTER_INIT);
    EXPECT_EQ(ctl_set_interface_name(&step, name), 0);
    return step;
}

CtlOutcome reply(int32_t result)
{
    CtlOutcome outcome{};
    outcome.kind = CTL_OUTCOME_REPLY;
    outcome.result = result;
    outcome.reply_length = CTL_REPLY_SIZE;
    return outcome;
}

CtlOutcome failure(CtlOutcomeKind kind, int reply_length = 0, int error = 0)
{
    CtlOutcome outcome{};
    outcome.kind = kind;
    outcome.reply_length = reply_length;
    outcome.error = error;
    return outcome;
}

std::string text_line(const CtlStep &step, const CtlOutcome &outcome)
{
    char line[CTL_LINE_SIZE];
    ctl_format_text(&step, &outcome, &LOCAL_PEER, line, sizeof line);
    return line;
}

std::string json_line(const CtlStep &step, const CtlOutcome &outcome)
{
    char line[CTL_LINE_SIZE];
    ctl_format_json(&step, &outcome, &LOCAL_PEER, line, sizeof line);
    return line;
}

TEST(CtlDecoding, ReplyIsFourBytesLittleEndianSigned)
{
    const uint8_t minus_sixty[] = {0xC4, 0xFF, 0xFF, 0xFF, 0x00};
    const uint8_t eleven[] = {0x0B, 0x00, 0x00, 0x00};
    int32_t result = 0;
    ASSERT_EQ(ctl_decode_reply(minus_sixty, 4, &result), 0);
    EXPECT_EQ(result, -60);
    ASSERT_EQ(ctl_decode_reply(eleven, 4, &result), 0);
    EXPECT_EQ(result, 11);
    for (int length : {0, 3, 5, 55}) {
        result = 12345;
        EXPECT_EQ(ctl_decode_reply(minus_sixty, length, &result), -EBADMSG) << length;
        EXPECT_EQ(result, 12345);
    }
}

TEST(CtlDecoding, ResultNames)
{
    const struct {
        int32_t result;
        const char *name;
    } cases[] = {
        {0, "OK"},
        {-2, "RESULT_MASTER_INIT_FAILED"},
        {-4, "RESULT_EOE_CONFIG_FAILED"},
        {-6, "RESULT_SLAVE_STATE_INVALID"},
        {-60, "RESULT_UNKNOWN_COMMAND"},
        {-1, nullptr},
        {-3, nullptr},
        {1, nullptr},
        {60, nullptr},
    };
    for (const auto &c : cases) {
        const char *name = ctl_result_name(c.result);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << c.result;
        } else {
            EXPECT_STREQ(name, c.name) << c.result;
        }
    }
}

TEST(CtlDecoding, StatusWord)
{
    const struct {
        int32_t word;
        bool ready;
        bool running;
        uint32_t state;
        const char *state_name;
        const char *text;
    } cases[] = {
        {0x0000, false, false, 0, "none",
         "master not ready, EoE stopped, state requested: none (0x00)"},
        {0x0001, true, false, 0, "none", "master ready, EoE stopped, state requested: none (0x00)"},
        {0x0009, true, false, 2, "PRE-OP",
         "master ready, EoE stopped, state requested: PRE-OP (0x02)"},
        {0x000B, true, true, 2, "PRE-OP",
         "master ready, EoE running, state requested: PRE-OP (0x02)"},
        {0x0004, false, false, 1, "INIT",
         "master not ready, EoE stopped, state requested: INIT (0x01)"},
        {0x0006, false, true, 1, "INIT",
         "master not ready, EoE running, state requested: INIT (0x01)"},
        {0x0005, true, false, 1, "INIT", "master ready, EoE stopped, state requested: INIT (0x01)"},
        {0x000D, true, false, 3, "BOOT", "master ready, EoE stopped, state requested: BOOT (0x03)"},
        {0x0011, true, false, 4, "SAFE-OP",
         "master ready, EoE stopped, state requested: SAFE-OP (0x04)"},
        {0x0021, true, false, 8, "OP", "master ready, EoE stopped, state requested: OP (0x08)"},
        // The state field is 8 bits wide: bit 9 belongs to it.
        {0x0249, true, false, 0x92, "unknown",
         "master ready, EoE stopped, state requested: unknown (0x92)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        CtlStatus status{};
        ASSERT_TRUE(ctl_decode_status(c.word, &status));
        EXPECT_EQ(status.master_ready, c.ready);
        EXPECT_EQ(status.eoe_running, c.running);
        EXPECT_EQ(status.state, c.state);
        EXPECT_STREQ(status.state_name, c.state_name);
        EXPECT_EQ(status.unused_bits, 0u);
        char word_text[16];
        snprintf(word_text, sizeof word_text, "0x%04X", static_cast<unsigned>(c.word));
        EXPECT_EQ(text_line(ctl_step_for(CMD_STATUS), reply(c.word)),
                  std::string("status: ") + c.text + " [word " + word_text + "]");
    }
    CtlStatus status{};
    EXPECT_FALSE(ctl_decode_status(-60, &status));
    EXPECT_FALSE(ctl_decode_status(0x10000, &status));
    ASSERT_TRUE(ctl_decode_status(0x8009, &status));
    EXPECT_EQ(status.unused_bits, 0x8000u);
}

struct LineCase {
    CtlStep step;
    CtlOutcome outcome;
    const char *text;
    const char *json;
    bool ok;
    int exit_code;
};

TEST(CtlDecoding, LinesAndExitCodes)
{
    CtlStep timed = ctl_step_for(CMD_SLAVE_COUNT);
    timed.timeout_ms = 250;
    const LineCase cases[] = {
        {init_step("eth0"), reply(0), "init eth0: OK",
         R"j({"command":"init","code":0,"interface":"eth0","result":0,"name":"OK","ok":true})j",
         true, 0},
        {init_step("nope"), reply(-2), "init nope: RESULT_MASTER_INIT_FAILED (-2)",
         R"j({"command":"init","code":0,"interface":"nope","result":-2,"name":"RESULT_MASTER_INIT_FAILED","ok":false})j",
         false, 1},
        {ctl_step_for(CMD_MASTER_CLOSE), reply(0), "close: OK",
         R"j({"command":"close","code":1,"result":0,"name":"OK","ok":true})j", true, 0},
        {ctl_step_for(CMD_SLAVE_COUNT), reply(3), "count: 3",
         R"j({"command":"count","code":2,"result":3,"count":3,"ok":true})j", true, 0},
        {ctl_step_for(CMD_SLAVE_COUNT), reply(0), "count: 0",
         R"j({"command":"count","code":2,"result":0,"count":0,"ok":true})j", true, 0},
        {ctl_step_for(CMD_SLAVE_COUNT), reply(-60),
         "count: not a slave count: RESULT_UNKNOWN_COMMAND (-60)",
         R"j({"command":"count","code":2,"result":-60,"count":null,"name":"RESULT_UNKNOWN_COMMAND","ok":true})j",
         true, 0},
        {set_slave_step(), reply(0), "set-slave 1 192.168.3.10 7: OK",
         R"j({"command":"set-slave","code":3,"slave":1,"address":"192.168.3.10","value":7,"result":0,"name":"OK","ok":true})j",
         true, 0},
        {set_slave_step(), reply(-4), "set-slave 1 192.168.3.10 7: RESULT_EOE_CONFIG_FAILED (-4)",
         R"j({"command":"set-slave","code":3,"slave":1,"address":"192.168.3.10","value":7,"result":-4,"name":"RESULT_EOE_CONFIG_FAILED","ok":false})j",
         false, 1},
        {ctl_step_for(CMD_EOE_CLEAR), reply(0), "clear: OK",
         R"j({"command":"clear","code":4,"result":0,"name":"OK","ok":true})j", true, 0},
        {ctl_step_for(CMD_EOE_START), reply(-6), "start: RESULT_SLAVE_STATE_INVALID (-6)",
         R"j({"command":"start","code":5,"result":-6,"name":"RESULT_SLAVE_STATE_INVALID","ok":false})j",
         false, 1},
        {ctl_step_for(CMD_EOE_START), reply(-7), "start: unknown result -7",
         R"j({"command":"start","code":5,"result":-7,"name":null,"ok":false})j", false, 1},
        {ctl_step_for(CMD_EOE_STOP), reply(-60), "stop: RESULT_UNKNOWN_COMMAND (-60)",
         R"j({"command":"stop","code":6,"result":-60,"name":"RESULT_UNKNOWN_COMMAND","ok":false})j",
         false, 1},
        {ctl_step_for(CMD_STATUS), reply(0x000B),
         "status: master ready, EoE running, state requested: PRE-OP (0x02) [word 0x000B]",
         R"j({"command":"status","code":7,"result":11,"status":11,"master_ready":true,"eoe_running":true,"state":2,"state_name":"PRE-OP","ok":true})j",
         true, 0},
        {ctl_step_for(CMD_STATUS), reply(0),
         "status: master not ready, EoE stopped, state requested: none (0x00) [word 0x0000]",
         R"j({"command":"status","code":7,"result":0,"status":0,"master_ready":false,"eoe_running":false,"state":0,"state_name":"none","ok":true})j",
         true, 0},
        {ctl_step_for(CMD_STATUS), reply(-60),
         "status: not a status word: RESULT_UNKNOWN_COMMAND (-60)",
         R"j({"command":"status","code":7,"result":-60,"status":null,"name":"RESULT_UNKNOWN_COMMAND","ok":true})j",
         true, 0},
        {timed, failure(CTL_OUTCOME_TIMEOUT, 0, -ETIMEDOUT),
         "count: no reply from 127.0.0.1:8888 within 0.25 s (is the gateway running? a slow "
         "command may need --timeout SECONDS)",
         R"j({"command":"count","code":2,"result":null,"ok":false,"error":"timeout","timeout_ms":250,"message":"no reply from 127.0.0.1:8888 within 0.25 s (is the gateway running? a slow command may need --timeout SECONDS)"})j",
         false, 3},
        {ctl_step_for(CMD_EOE_CLEAR), failure(CTL_OUTCOME_REFUSED, 0, -ECONNREFUSED),
         "clear: 127.0.0.1:8888 refused the request (port unreachable: nothing listens there)",
         R"j({"command":"clear","code":4,"result":null,"ok":false,"error":"refused","message":"127.0.0.1:8888 refused the request (port unreachable: nothing listens there)"})j",
         false, 4},
        {ctl_step_for(CMD_STATUS), failure(CTL_OUTCOME_BAD_REPLY, 3),
         "status: malformed reply of 3 bytes from 127.0.0.1:8888 (expected 4)",
         R"j({"command":"status","code":7,"result":null,"ok":false,"error":"bad_reply","reply_length":3,"message":"malformed reply of 3 bytes from 127.0.0.1:8888 (expected 4)"})j",
         false, 5},
        {ctl_step_for(CMD_EOE_STOP), failure(CTL_OUTCOME_OS_ERROR, 0, -EMFILE),
         "stop: socket error: Too many open files (-24)",
         R"j({"command":"stop","code":6,"result":null,"ok":false,"error":"os_error","errno":24,"message":"socket error: Too many open files (-24)"})j",
         false, 6},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_line(c.step, c.outcome), c.text);
        EXPECT_EQ(json_line(c.step, c.outcome), c.json);
        EXPECT_EQ(ctl_outcome_ok(&c.step, &c.outcome), c.ok);
        EXPECT_EQ(ctl_outcome_exit_code(&c.step, &c.outcome), c.exit_code);
    }
}

TEST(CtlDecoding, JsonEscapesTheInterfaceName)
{
    // A tab may be written \t or \u0009: both read back as the same name.
    EXPECT_EQ(
        json_line(init_step("a\"b\\c\td"), reply(0)),
        R"j({"command":"init","code":0,"interface":"a\"b\\c\td","result":0,"name":"OK","ok":true})j");
    EXPECT_EQ(json_line(init_step("a\x01"
                                  "b"),
                        reply(0))
                  .find(R"j("interface":"a\u0001b")j"),
              std::string("{\"command\":\"init\",\"code\":0,").size());
    // The longest name, every byte escaped, still ends as a whole object.
    std::string name(CTL_NAME_MAX_LENGTH, '\x01');
    std::string line = json_line(init_step(name.c_str()), failure(CTL_OUTCOME_TIMEOUT));
    EXPECT_EQ(line.back(), '}');
}

TEST(CtlDecoding, SecondsAreShownWithoutTrailingZeros)
{
    const struct {
        int64_t ms;
        const char *text;
    } cases[] = {
        {5000, "5 s"}, {250, "0.25 s"}, {1, "0.001 s"}, {62500, "62.5 s"}, {30010, "30.01 s"}};
    for (const auto &c : cases) {
        char text[32];
        ctl_format_seconds(c.ms, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

} // namespace
