// ecx_mbxreceive: one look with time-out 0, the EoE hook's dispatch rules,
// the error list.
#include "ecat/ec_wire.h"
#include "fixture.h"

namespace
{

int hook_result;
int hook_calls;
uint16_t hook_slave;
int hook_length;

int test_hook(ecx_contextt *, uint16_t slave, void *, int length)
{
    hook_calls++;
    hook_slave = slave;
    hook_length = length;
    return hook_result;
}

using MbxReceive = MasterTest;

TEST_F(MbxReceive, HookDispatch)
{
    struct Case {
        const char *name;
        Bytes mbx;
        bool hook;
        int result;  // what the hook returns
        int calls;   // hook calls expected
        int rc;      // 1: bytes read (>0), 0: nothing, else the code
        size_t left; // mailboxes still offered afterwards
    };
    const Bytes frag = mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0xAB));
    const Case cases[] = {
        {"fragment to the hook, result 0: returned at once", frag, true, 0, 1, 1, 1},
        {"fragment to the hook, result -1: returned at once", frag, true, -1, 1, 1, 1},
        {"fragment consumed: reading goes on until the time-out", frag, true, 1, 1, 0, 1},
        {"fragment without hook stays in the buffer", frag, false, 0, 0, 1, 1},
        {"set-IP response is not for the hook", mbx_eoe(EC_EOE_SET_IP_RESP, 0, {}), true, 0, 0, 1,
         1},
        {"other EoE frame types are not for the hook", mbx_eoe(1, 0, Bytes(4, 0)), true, 0, 0, 1,
         1},
        {"mailbox error reply goes to the error list", mbx_error_reply(0x0005), true, 0, 0,
         EC_ERR_MBX_ERROR, 1},
        {"CoE emergency goes to the error list", mbx_coe_emergency(0x8130), true, 0, 0, 1, 1},
    };
    bring_up(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hook_calls = 0;
        hook_result = c.result;
        ecx_EOEdefinehook(ctx, c.hook ? test_hook : nullptr);
        FakeSlave &s = link.slaves[1];
        s.outbox.clear();
        s.outbox.push_back(c.mbx);
        s.outbox.push_back(frag); // a second mailbox behind it
        ec_mbxbuft buf;
        memset(buf, 0xEE, sizeof(buf));
        int rc = ecx_mbxreceive(ctx, 2, &buf, 0);
        if (c.rc == 1) {
            EXPECT_EQ(rc, 1486);
            EXPECT_EQ(memcmp(buf, c.mbx.data(), c.mbx.size()), 0) << "left in the buffer";
        } else {
            EXPECT_EQ(rc, c.rc);
        }
        EXPECT_EQ(hook_calls, c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(hook_slave, 2);
            EXPECT_EQ(hook_length, 1486) << "the whole read mailbox window";
        }
        EXPECT_EQ(s.outbox.size(), c.left) << "time-out 0 reads one mailbox";
    }
    EcMbxErrorEntry e;
    ASSERT_TRUE(ec_mbx_error_pop(ctx, &e));
    EXPECT_EQ(e.slave, 2);
    EXPECT_EQ(e.type, EC_MBX_TYPE_ERROR);
    EXPECT_EQ(e.code, 0x0005);
    ASSERT_TRUE(ec_mbx_error_pop(ctx, &e));
    EXPECT_EQ(e.type, EC_MBX_TYPE_COE);
    EXPECT_EQ(e.code, 0x8130);
    EXPECT_FALSE(ec_mbx_error_pop(ctx, &e));
}

TEST_F(MbxReceive, ConsumingHookKeepsReadingUntilTheTimeOut)
{
    bring_up(1);
    hook_calls = 0;
    hook_result = 1;
    ecx_EOEdefinehook(ctx, test_hook);
    for (int i = 0; i < 5; ++i) {
        link.slaves[0].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0)));
    }
    ec_mbxbuft buf;
    int64_t t0 = link.now;
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 20000), 0);
    EXPECT_EQ(hook_calls, 5);
    EXPECT_GE(link.now - t0, 20000);
}

TEST_F(MbxReceive, EmptyMailboxIsOneStatusRead)
{
    bring_up(1);
    clear_sent();
    ec_mbxbuft buf;
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 0);
    auto d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].cmd, EC_CMD_FPRD);
    EXPECT_EQ(d[0].ado, 0x080D) << "SM1 status";
    // With data: status, then the whole read window.
    link.slaves[0].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0)));
    clear_sent();
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 1486);
    d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].ado, ctx->slavelist[1].mbx_ro);
    EXPECT_EQ(d[1].data.size(), 1486u);
    EXPECT_EQ(ctx->slavelist[1].mbx_rcnt, 1);
}

TEST_F(MbxReceive, LostReadIsRepeated)
{
    bring_up(1);
    link.slaves[0].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0x5C)));
    link.slaves[0].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x1002, Bytes(40, 0x6D)));
    // The answer to the first read of the window is lost: the slave has
    // freed its mailbox already.
    uint16_t ro = ctx->slavelist[1].mbx_ro;
    bool dropped = false;
    link.tamper = [&](Bytes &f) {
        auto d = parse_frame(f);
        if (!dropped && d.size() == 1 && d[0].cmd == EC_CMD_FPRD && d[0].ado == ro) {
            dropped = true;
            f.clear();
        }
    };
    ec_mbxbuft buf;
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 1486);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(buf[10], 0x5C) << "the lost mailbox, not the next";
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 1486);
    EXPECT_EQ(buf[10], 0x6D);
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 0);
}

// The read of a mailbox that may be empty: one frame, no status read; an
// empty mailbox refuses it and nothing is repeated, a lost answer is.
TEST_F(MbxReceive, NextReadIsOneFrameAndRepeatsOnlyALostAnswer)
{
    constexpr uint16_t SM1_ACTIVATE = EC_REG_SM0 + EC_SM_SIZE + EC_SM_ACTIVATE_OFFSET;
    bring_up(1);
    FakeSlave &slave = link.slaves[0];
    uint16_t ro = ctx->slavelist[1].mbx_ro;
    ec_mbxbuft buf;
    clear_sent();
    EXPECT_EQ(ecx_mbxreceive_next(ctx, 1, &buf), 0) << "empty";
    auto d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 1u) << "no status read, no repeat request";
    EXPECT_EQ(d[0].cmd, EC_CMD_FPRD);
    EXPECT_EQ(d[0].ado, ro);
    EXPECT_EQ(slave.mem[SM1_ACTIVATE] & EC_SM_REPEAT, 0);

    slave.outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0x5C), 1));
    slave.outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0x6D), 2));
    bool dropped = false;
    link.tamper = [&](Bytes &f) {
        auto seen = parse_frame(f);
        if (!dropped && seen.size() == 1 && seen[0].cmd == EC_CMD_FPRD && seen[0].ado == ro) {
            dropped = true;
            f.clear();
        }
    };
    clear_sent();
    EXPECT_EQ(ecx_mbxreceive_next(ctx, 1, &buf), 1486);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(buf[10], 0x5C) << "the lost mailbox, put back by the repeat";
    link.tamper = nullptr;
    clear_sent();
    EXPECT_EQ(ecx_mbxreceive_next(ctx, 1, &buf), 1486);
    EXPECT_EQ(buf[10], 0x6D);
    EXPECT_EQ(sent_dgrams(&link).size(), 1u);
    EXPECT_EQ(ecx_mbxreceive_next(ctx, 1, &buf), 0);
    EXPECT_EQ(ecx_mbxreceive_next(ctx, 2, &buf), EC_ERR_NO_MAILBOX);
}

// Answers damaged on the way back, with their working counters intact:
// the read mailbox keeps working, and nothing read twice is handed on.
TEST_F(MbxReceive, DamagedAnswersNeverWedgeTheReadMailbox)
{
    constexpr uint16_t SM1_STATUS = EC_REG_SM0 + EC_SM_SIZE + EC_SM_STATUS_OFFSET;
    constexpr uint16_t SM1_ACTIVATE = EC_REG_SM0 + EC_SM_SIZE + EC_SM_ACTIVATE_OFFSET;
    struct Case {
        const char *name;
        uint16_t damaged_ado; // register whose next answer is damaged
        uint8_t damaged_value;
        bool lose_window_read; // the first window read's answer is lost
    };
    const Case cases[] = {
        {"activate read back with enable cleared", SM1_ACTIVATE, 0x00, true},
        {"activate read back with stray bits", SM1_ACTIVATE, 0xC1, true},
        {"status read as full while empty", SM1_STATUS, EC_SM_STATUS_MBX_FULL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bring_up(1);
        FakeSlave &slave = link.slaves[0];
        uint16_t ro = ctx->slavelist[1].mbx_ro;
        ec_mbxbuft buf;
        // One mailbox taken already, so that a repeat would put it back.
        slave.outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0x4B), 1));
        ASSERT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 1486);
        if (c.lose_window_read) {
            slave.outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0x5C), 2));
        }
        bool damaged = false;
        bool lost = !c.lose_window_read;
        link.tamper = [&](Bytes &f) {
            auto d = parse_frame(f);
            if (d.size() != 1 || d[0].cmd != EC_CMD_FPRD) {
                return;
            }
            if (!lost && d[0].ado == ro) {
                lost = true;
                f.clear();
            } else if (!damaged && d[0].ado == c.damaged_ado) {
                damaged = true;
                // data follows the 10-byte datagram header behind 16 bytes
                f[EC_ETH_HEADER + EC_ECAT_HEADER + EC_DGRAM_HEADER] = c.damaged_value;
            }
        };
        clear_sent();
        int rc = ecx_mbxreceive(ctx, 1, &buf, 0);
        EXPECT_TRUE(damaged);
        EXPECT_LE(rc, 0) << "nothing handed on";
        for (const SeenDgram &d : sent_dgrams(&link)) {
            if (d.cmd == EC_CMD_FPWR && d.ado == SM1_ACTIVATE) {
                EXPECT_EQ(d.data[0] & ~EC_SM_REPEAT, EC_SM_ENABLE) << "activate written back";
            }
        }
        EXPECT_EQ(slave.mem[SM1_ACTIVATE] & ~EC_SM_REPEAT, EC_SM_ENABLE);
        // Once the damage stops the mailbox works at once.
        link.tamper = nullptr;
        slave.outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(40, 0x6D), 3));
        ASSERT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), 1486);
        EXPECT_EQ(buf[10], 0x6D);
        ecx_close(ctx);
    }
}

TEST_F(MbxReceive, BadArguments)
{
    bring_up(1);
    ec_mbxbuft buf;
    EXPECT_LT(ecx_mbxreceive(ctx, 1, nullptr, 0), 0);
    EXPECT_EQ(ecx_mbxreceive(ctx, 2, &buf, 0), EC_ERR_NO_MAILBOX);
    EXPECT_EQ(ecx_mbxreceive(ctx, 0, &buf, 0), EC_ERR_NO_MAILBOX);
    ctx->slavelist[1].mbx_rl = EC_MAXMBX + 1; // larger than any mailbox buffer
    EXPECT_EQ(ecx_mbxreceive(ctx, 1, &buf, 0), EC_ERR_NO_MAILBOX);
}

TEST_F(MbxReceive, ErrorListIsBounded)
{
    bring_up(1);
    ec_mbxbuft buf;
    for (int i = 0; i < EC_MBX_ERROR_LIST + 5; ++i) {
        link.slaves[0].outbox.push_back(mbx_coe_emergency(static_cast<uint16_t>(i)));
        ecx_mbxreceive(ctx, 1, &buf, 0);
    }
    EcMbxErrorEntry e;
    int n = 0;
    uint16_t first = 0xFFFF;
    while (ec_mbx_error_pop(ctx, &e)) {
        first = n == 0 ? e.code : first;
        n++;
    }
    EXPECT_EQ(n, EC_MBX_ERROR_LIST);
    EXPECT_EQ(first, 5) << "the oldest make room";
}

} // namespace
