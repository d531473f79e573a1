// Frames on the wire, answer matching, retries and time-outs, working
// counters.
#include "ecat/ec_wire.h"
#include "fixture.h"

namespace
{

const uint8_t MAC[6] = {0x02, 0, 0, 0, 0, 0x01};

TEST(Frame, LayoutOfHeadersDatagramsAndPadding)
{
    struct Case {
        const char *name;
        std::vector<uint16_t> lens;
        int frame_len;
    };
    const Case cases[] = {
        {"one short datagram is padded to 60 bytes", {2}, EC_FRAME_MIN},
        {"three datagrams", {2, 16, 14}, 14 + 2 + (12 + 2) + (12 + 16) + (12 + 14)},
        {"one datagram filling the frame", {EC_MAX_DGRAM_DATA}, EC_FRAME_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EcDgram> dg;
        std::vector<Bytes> data;
        for (size_t i = 0; i < c.lens.size(); ++i) {
            data.emplace_back(c.lens[i], static_cast<uint8_t>(0xA0 + i));
        }
        for (size_t i = 0; i < c.lens.size(); ++i) {
            dg.push_back(EcDgram{EC_CMD_FPWR, static_cast<uint16_t>(0x1001 + i), 0x0120, c.lens[i],
                                 data[i].data(), nullptr, 0});
        }
        uint8_t f[EC_FRAME_MAX];
        int len = ec_frame_build(f, MAC, dg.data(), static_cast<int>(dg.size()), 0xFE);
        ASSERT_EQ(len, c.frame_len);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(f[i], 0xFF) << "broadcast destination";
            EXPECT_EQ(f[6 + i], MAC[i]);
        }
        EXPECT_EQ(f[12], 0x88);
        EXPECT_EQ(f[13], 0xA4);
        int payload = 0;
        for (uint16_t l : c.lens) {
            payload += 12 + l;
        }
        EXPECT_EQ(ec_get16(f + 14), payload | 0x1000) << "length and type 1";
        int pos = 16;
        for (size_t i = 0; i < c.lens.size(); ++i) {
            EXPECT_EQ(f[pos], EC_CMD_FPWR);
            EXPECT_EQ(f[pos + 1], static_cast<uint8_t>(0xFE + i)) << "indexes wrap";
            EXPECT_EQ(ec_get16(f + pos + 2), 0x1001 + i);
            EXPECT_EQ(ec_get16(f + pos + 4), 0x0120);
            bool more = i + 1 < c.lens.size();
            EXPECT_EQ(ec_get16(f + pos + 6), c.lens[i] | (more ? 0x8000 : 0));
            EXPECT_EQ(f[pos + 10], 0xA0 + i);
            EXPECT_EQ(ec_get16(f + pos + 10 + c.lens[i]), 0) << "working counter";
            pos += 12 + c.lens[i];
        }
        for (int i = pos; i < len; ++i) {
            EXPECT_EQ(f[i], 0) << "padding";
        }
    }
}

TEST(Frame, RefusesDatagramsThatDoNotFit)
{
    EcDgram big{EC_CMD_FPRD, 1, 0x1000, EC_MAX_DGRAM_DATA + 1, nullptr, nullptr, 0};
    uint8_t f[EC_FRAME_MAX + 64];
    EXPECT_EQ(ec_frame_build(f, MAC, &big, 1, 0), 0);
    EcDgram two[2] = {{EC_CMD_FPRD, 1, 0x1000, 800, nullptr, nullptr, 0},
                      {EC_CMD_FPRD, 1, 0x1000, 700, nullptr, nullptr, 0}};
    EXPECT_EQ(ec_frame_build(f, MAC, two, 2, 0), 0);
}

TEST(Frame, AnswerMatching)
{
    uint8_t out[2] = {0x11, 0x22};
    EcDgram sent[2] = {{EC_CMD_FPRD, 0x1001, 0x0130, 2, nullptr, nullptr, 0},
                       {EC_CMD_FPWR, 0x1001, 0x0120, 2, out, nullptr, 0}};
    uint8_t f[EC_FRAME_MAX];
    int len = ec_frame_build(f, MAC, sent, 2, 0x40);
    // The answer: data and working counters filled in.
    Bytes answer(f, f + len);
    answer[16 + 10] = 0x02;
    ec_put16(&answer[16 + 12], 1);
    ec_put16(&answer[16 + 14 + 12], 1);

    struct Case {
        const char *name;
        std::function<void(Bytes &)> change;
        uint8_t first;
        bool match;
    };
    const Case cases[] = {
        {"the answer", [](Bytes &) {}, 0x40, true},
        {"another index", [](Bytes &) {}, 0x41, false},
        {"a command changed", [](Bytes &b) { b[16] = EC_CMD_BRD; }, 0x40, false},
        {"a length changed", [](Bytes &b) { b[16 + 6] = 3; }, 0x40, false},
        {"one datagram fewer", [](Bytes &b) { ec_put16(&b[16 + 6], 2); }, 0x40, false},
        {"truncated", [](Bytes &b) { b.resize(30); }, 0x40, false},
        {"not EtherCAT", [](Bytes &b) { b[13] = 0x00; }, 0x40, false},
        {"frame type 4", [](Bytes &b) { b[15] = static_cast<uint8_t>((b[15] & 0x0F) | 0x40); },
         0x40, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = answer;
        c.change(b);
        uint8_t in[2] = {0xEE, 0xEE};
        EcDgram dg[2] = {sent[0], sent[1]};
        dg[0].in = in;
        EXPECT_EQ(ec_frame_match(b.data(), static_cast<int>(b.size()), dg, 2, c.first), c.match);
        if (c.match) {
            EXPECT_EQ(in[0], 0x02);
            EXPECT_EQ(dg[0].wkc, 1);
            EXPECT_EQ(dg[1].wkc, 1);
        } else {
            EXPECT_EQ(in[0], 0xEE) << "nothing copied from a frame that does not match";
        }
    }
}

using Exchange = MasterTest;

TEST_F(Exchange, SkipsAnswersToOtherIndexesAndRetriesLostFrames)
{
    stub_line(&link, 2);
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EcCall c = call();

    // A stale frame (an earlier index) comes first: it is skipped.
    uint8_t buf[2];
    EcDgram stale{EC_CMD_BRD, 0, 0, 2, nullptr, buf, 0};
    uint8_t f[EC_FRAME_MAX];
    int len =
        ec_frame_build(f, c.port->mac, &stale, 1, static_cast<uint8_t>(c.port->next_index - 7));
    link.forged.push_back(Bytes(f, f + len));
    EXPECT_EQ(ec_rw(&c, EC_CMD_BRD, 0, 0, nullptr, buf, 2, EC_TIMEOUTRET), 2);
    EXPECT_EQ(c.port->stats.stale, 1u);

    // A lost frame is sent again with a new index.
    clear_sent();
    link.drop_next = 1;
    EXPECT_EQ(ec_rw(&c, EC_CMD_BRD, 0, 0, nullptr, buf, 2, 3 * EC_TIMEOUTRET), 2);
    auto d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_NE(d[0].idx, d[1].idx);
    EXPECT_EQ(c.port->stats.retries, 1u);
}

TEST_F(Exchange, LateAnswerToAnEarlierSendingCounts)
{
    stub_line(&link, 1);
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EcCall c = call();
    // The first answer is held back until the frame has been sent again.
    Bytes held;
    link.tamper = [&](Bytes &f) {
        if (held.empty()) {
            held = f;
            f.clear();
        } else {
            f = held; // the late answer to the first sending arrives instead
        }
    };
    uint8_t buf[2];
    EXPECT_EQ(ec_rw(&c, EC_CMD_BRD, 0, 0, nullptr, buf, 2, 3 * EC_TIMEOUTRET), 1);
    EXPECT_EQ(frames_sent(), 2u);
}

TEST_F(Exchange, TimesOutAfterTheGivenTimeWithRetries)
{
    stub_line(&link, 1);
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EcCall c = call();
    link.answer = false;
    int64_t t0 = link.now;
    uint8_t buf[2];
    EXPECT_EQ(ec_rw(&c, EC_CMD_BRD, 0, 0, nullptr, buf, 2, EC_TIMEOUTRET3), EC_ERR_TIMEOUT);
    EXPECT_EQ(link.now - t0, EC_TIMEOUTRET3);
    EXPECT_EQ(frames_sent(), static_cast<size_t>(EC_TIMEOUTRET3 / EC_TIMEOUTRET));
}

TEST_F(Exchange, LinkErrorIsReturned)
{
    stub_line(&link, 1);
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EcCall c = call();
    link.send_error = -ENETDOWN;
    uint8_t buf[2];
    EXPECT_EQ(ec_rw(&c, EC_CMD_BRD, 0, 0, nullptr, buf, 2, EC_TIMEOUTRET), -ENETDOWN);
}

TEST_F(Exchange, BatchSplitsIntoFullFrames)
{
    bring_up(150);
    clear_sent();
    EcCall c = call();
    uint16_t adr[150];
    uint16_t state[150];
    for (int i = 0; i < 150; ++i) {
        adr[i] = static_cast<uint16_t>(0x1001 + i);
    }
    EXPECT_EQ(ec_read_states(&c, adr, 150, state, nullptr), 150);
    // 64 datagrams per frame at most.
    EXPECT_EQ(frames_sent(), 3u);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(state[i], EC_STATE_PRE_OP);
    }
}

TEST_F(Exchange, WorkingCountersDecide)
{
    bring_up(3);
    // Slave 3 drops off: its datagrams come back with working counter 0.
    link.slaves[2].mem[EC_REG_STADR] = 0x55;
    link.slaves.erase(link.slaves.end() - 1);
    EXPECT_EQ(ecx_readstate(ctx), EC_STATE_NONE);
    EXPECT_EQ(ctx->slavelist[3].state, EC_STATE_NONE);
    EXPECT_EQ(ctx->slavelist[1].state, EC_STATE_PRE_OP);
    // The broadcast read shows PRE-OP, but one slave did not add to it.
    int64_t t0 = link.now;
    EXPECT_EQ(ecx_statecheck(ctx, 0, EC_STATE_PRE_OP, 50000), EC_STATE_NONE);
    EXPECT_GE(link.now - t0, 50000);
    ctx->slavelist[3].state = EC_STATE_INIT;
    EXPECT_EQ(ecx_writestate(ctx, 3), 0);
    ctx->slavelist[2].state = EC_STATE_INIT;
    EXPECT_EQ(ecx_writestate(ctx, 2), 1);
}

} // namespace
