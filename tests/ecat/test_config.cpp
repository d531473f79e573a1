// Slave discovery and configuration, process data mapping, state requests.
#include "ecat/ec_wire.h"
#include "fixture.h"

namespace
{

using Config = MasterTest;

TEST_F(Config, LinesOfSlavesAreFoundAddressedReadAndBroughtToPreOp)
{
    for (int n : {1, 3, 16, EC_MAX_SLAVES}) {
        SCOPED_TRACE(n);
        ecx_close(ctx);
        link.slaves.clear();
        stub_line(&link, n, 128);
        link.slaves[0].read8 = false; // an ESC that reads 4 bytes per command
        ASSERT_GT(ecx_init(ctx, "stub0"), 0);
        ASSERT_EQ(ecx_config_init(ctx, 0), n);
        ASSERT_EQ(ctx->slavecount, n);
        for (int s = 1; s <= n; ++s) {
            const ec_slavet &sl = ctx->slavelist[s];
            EXPECT_EQ(sl.configadr, 0x1000 + s);
            EXPECT_EQ(ec_get16(link.slaves[s - 1].mem + EC_REG_STADR), 0x1000 + s);
            EXPECT_EQ(sl.eep_man, 0xABCu);
            EXPECT_EQ(sl.eep_id, 0x1000u + s - 1);
            EXPECT_EQ(sl.eep_rev, 0x00010000u);
            EXPECT_EQ(sl.eep_ser, 0x42u);
            EXPECT_EQ(sl.mbx_wo, 0x1000);
            EXPECT_EQ(sl.mbx_l, 128);
            EXPECT_EQ(sl.mbx_ro, 0x1080);
            EXPECT_EQ(sl.mbx_rl, 128);
            EXPECT_EQ(sl.mbx_proto, EC_MBXPROT_EOE);
            EXPECT_EQ(sl.state, EC_STATE_PRE_OP);
            const uint8_t *sm = link.slaves[s - 1].mem + EC_REG_SM0;
            const uint8_t expect[16] = {0x00, 0x10, 128, 0, 0x26, 0, 1, 0,
                                        0x80, 0x10, 128, 0, 0x22, 0, 1, 0};
            EXPECT_EQ(memcmp(sm, expect, 16), 0) << "mailbox sync managers";
        }
    }
}

TEST_F(Config, NoSlavesAndTooManySlaves)
{
    link.slaves.clear();
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EXPECT_EQ(ecx_config_init(ctx, 0), 0);
    EXPECT_EQ(ctx->slavecount, 0);
    ecx_close(ctx);
    stub_line(&link, EC_MAX_SLAVES + 2);
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    EXPECT_EQ(ecx_config_init(ctx, 0), EC_MAX_SLAVES);
    EXPECT_EQ(ctx->slavecount, EC_MAX_SLAVES);
}

TEST_F(Config, SyncManagersAreWrittenBeforeThePreOpRequest)
{
    bring_up(3);
    auto d = sent_dgrams(&link);
    for (uint16_t adr = 0x1001; adr <= 0x1003; ++adr) {
        int sm_at = -1;
        int preop_at = -1;
        for (size_t i = 0; i < d.size(); ++i) {
            if (d[i].cmd == EC_CMD_FPWR && d[i].adp == adr && d[i].ado == EC_REG_SM0) {
                sm_at = static_cast<int>(i);
            }
            if (d[i].cmd == EC_CMD_FPWR && d[i].adp == adr && d[i].ado == EC_REG_ALCTL &&
                (ec_get16(d[i].data.data()) & EC_STATE_MASK) == EC_STATE_PRE_OP && preop_at < 0) {
                preop_at = static_cast<int>(i);
            }
        }
        EXPECT_GE(sm_at, 0);
        EXPECT_LT(sm_at, preop_at) << "slave " << adr;
    }
    // Reset, counting and addressing happen by broadcast and position.
    EXPECT_EQ(d[0].cmd, EC_CMD_BRD);
    EXPECT_EQ(d[0].ado, EC_REG_TYPE);
    bool reset_ack = false;
    for (const SeenDgram &g : d) {
        reset_ack = reset_ack || (g.cmd == EC_CMD_BWR && g.ado == EC_REG_ALCTL &&
                                  ec_get16(g.data.data()) == (EC_STATE_INIT | EC_STATE_ACK));
    }
    EXPECT_TRUE(reset_ack);
}

TEST_F(Config, ErrorFlagIsAcknowledgedByTheConfigurationSteps)
{
    stub_line(&link, 2);
    link.slaves[1].error_on = EC_STATE_PRE_OP; // first PRE-OP comes with the error flag
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    ASSERT_EQ(ecx_config_init(ctx, 0), 2);
    EXPECT_EQ(ctx->slavelist[2].state, EC_STATE_PRE_OP | EC_STATE_ERROR);
    // SAFE-OP from map_group carries the acknowledge bit for that slave.
    clear_sent();
    uint8_t image[4096];
    EXPECT_EQ(ecx_config_map_group(ctx, image, 0), 0);
    bool acked = false;
    for (const SeenDgram &g : sent_dgrams(&link)) {
        if (g.cmd == EC_CMD_FPWR && g.ado == EC_REG_ALCTL && g.adp == 0x1002) {
            acked = ec_get16(g.data.data()) == (EC_STATE_SAFE_OP | EC_STATE_ACK);
        }
    }
    EXPECT_TRUE(acked);
    EXPECT_EQ(ecx_readstate(ctx), EC_STATE_SAFE_OP);
    EXPECT_EQ(ctx->slavelist[2].state, EC_STATE_SAFE_OP);
}

TEST_F(Config, MapGroupMapsProcessDataAndRequestsSafeOp)
{
    stub_line(&link, 2);
    // Slave 2 offers 4 output and 6 input bytes in SM2/SM3.
    uint16_t *sii = link.slaves[1].sii;
    int w = 0x44;
    sii[w++] = EC_SII_CAT_SYNCM;
    sii[w++] = 16;
    const uint16_t sms[16] = {0x1000, 1486, 0x0026, 0x0101, 0x1600, 1486, 0x0022, 0x0201,
                              0x1C00, 4,    0x0064, 0x0301, 0x1D00, 6,    0x0020, 0x0401};
    for (uint16_t v : sms) {
        sii[w++] = v;
    }
    sii[w++] = EC_SII_CAT_END;
    sii[0x1A] = 0x1600;
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    ASSERT_EQ(ecx_config_init(ctx, 0), 2);
    uint8_t image[4096];
    EXPECT_EQ(ecx_config_map_group(ctx, image, 0), 10);
    EXPECT_EQ(ctx->grouplist[0].Obytes, 4u);
    EXPECT_EQ(ctx->grouplist[0].Ibytes, 6u);
    const uint8_t *m = link.slaves[1].mem;
    EXPECT_EQ(ec_get16(m + 0x0810), 0x1C00);
    EXPECT_EQ(m[0x0816], EC_SM_ENABLE);
    EXPECT_EQ(ec_get32(m + 0x0600), 0u) << "outputs at logical 0";
    EXPECT_EQ(m[0x060B], EC_FMMU_TYPE_WRITE);
    EXPECT_EQ(ec_get32(m + 0x0610), 4u) << "inputs behind the outputs";
    EXPECT_EQ(m[0x061B], EC_FMMU_TYPE_READ);
    EXPECT_EQ(ecx_readstate(ctx), EC_STATE_SAFE_OP);
}

TEST_F(Config, ManualStateChangeLeavesStatesAlone)
{
    stub_line(&link, 2);
    ctx->manualstatechange = 1;
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    ASSERT_EQ(ecx_config_init(ctx, 0), 2);
    EXPECT_EQ(ctx->slavelist[1].state, EC_STATE_INIT);
    EXPECT_EQ(ctx->slavelist[1].mbx_l, 1486) << "mailboxes are set up all the same";
    EXPECT_EQ(link.slaves[1].mem[EC_REG_SM0 + 6], EC_SM_ENABLE);
    uint8_t image[4096];
    EXPECT_EQ(ecx_config_map_group(ctx, image, 0), 0);
    EXPECT_EQ(ecx_readstate(ctx), EC_STATE_INIT);
}

TEST_F(Config, WriteStateAndStateCheck)
{
    bring_up(3);
    link.slaves[1].stuck_state = EC_STATE_PRE_OP;
    for (int s = 1; s <= 3; ++s) {
        ctx->slavelist[s].state = EC_STATE_INIT;
        EXPECT_EQ(ecx_writestate(ctx, static_cast<uint16_t>(s)), 1);
    }
    // One slave stays: the time-out runs out and the OR of all shows.
    int64_t t0 = link.now;
    EXPECT_EQ(ecx_statecheck(ctx, 0, EC_STATE_INIT, 100000), EC_STATE_INIT | EC_STATE_PRE_OP);
    EXPECT_GE(link.now - t0, 100000);
    link.slaves[1].stuck_state = 0;
    ctx->slavelist[2].state = EC_STATE_INIT;
    EXPECT_EQ(ecx_writestate(ctx, 2), 1);
    EXPECT_EQ(ecx_statecheck(ctx, 0, EC_STATE_INIT, 100000), EC_STATE_INIT);
    // Slave 0 writes to all by broadcast.
    clear_sent();
    ctx->slavelist[0].state = EC_STATE_PRE_OP;
    EXPECT_EQ(ecx_writestate(ctx, 0), 3);
    auto d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].cmd, EC_CMD_BWR);
    EXPECT_EQ(ecx_statecheck(ctx, 2, EC_STATE_PRE_OP, 100000), EC_STATE_PRE_OP);
    EXPECT_EQ(ecx_readstate(ctx), EC_STATE_PRE_OP);
    // Error flag shows in state and in the check's result.
    link.slaves[2].mem[EC_REG_ALSTAT] = EC_STATE_PRE_OP | EC_STATE_ERROR;
    ecx_readstate(ctx);
    EXPECT_EQ(ctx->slavelist[3].state, EC_STATE_PRE_OP | EC_STATE_ERROR);
    EXPECT_EQ(ecx_statecheck(ctx, 0, EC_STATE_PRE_OP, 1000), EC_STATE_PRE_OP | EC_STATE_ERROR);
}

// State requests to many slaves go out together, each slave its own value.
TEST_F(Config, WriteStatesIsOneFrameForTheListedSlaves)
{
    bring_up(3);
    ctx->slavelist[1].state = EC_STATE_INIT;
    ctx->slavelist[2].state = EC_STATE_BOOT; // not listed: not written
    ctx->slavelist[3].state = EC_STATE_INIT | EC_STATE_ACK;
    const uint16_t listed[] = {1, 3};
    clear_sent();
    EXPECT_EQ(ecx_writestates(ctx, listed, 2), 2);
    EXPECT_EQ(link.sent.size(), 1u) << "one frame";
    auto d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 2u);
    for (size_t k = 0; k < d.size(); ++k) {
        uint16_t slave = listed[k];
        EXPECT_EQ(d[k].cmd, EC_CMD_FPWR);
        EXPECT_EQ(d[k].adp, ctx->slavelist[slave].configadr);
        EXPECT_EQ(d[k].ado, EC_REG_ALCTL);
        ASSERT_EQ(d[k].data.size(), 2u);
        EXPECT_EQ(d[k].data[0] | (d[k].data[1] << 8), ctx->slavelist[slave].state);
    }
    EXPECT_EQ(ecx_statecheck(ctx, 1, EC_STATE_INIT, 100000), EC_STATE_INIT);
    EXPECT_EQ(ecx_statecheck(ctx, 3, EC_STATE_INIT, 100000), EC_STATE_INIT);
    EXPECT_EQ(ecx_statecheck(ctx, 2, EC_STATE_PRE_OP, 100000), EC_STATE_PRE_OP);
    // Slaves that are not there count for nothing; nothing listed sends nothing.
    const uint16_t unknown[] = {1, 0, 9};
    EXPECT_EQ(ecx_writestates(ctx, unknown, 3), 1);
    clear_sent();
    EXPECT_EQ(ecx_writestates(ctx, listed, 0), 0);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Config, SlowOrDeafEepromAndUnreadableSii)
{
    stub_line(&link, 2);
    link.slaves[0].eep_busy_polls = 5;
    link.slaves[0].eep_ignore = 2;           // the first commands go unheeded
    link.slaves[1].eep_busy_polls = 1000000; // never finishes
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    ASSERT_EQ(ecx_config_init(ctx, 0), 2);
    EXPECT_EQ(ctx->slavelist[1].eep_man, 0xABCu);
    EXPECT_EQ(ctx->slavelist[1].mbx_l, 1486);
    EXPECT_EQ(ctx->slavelist[2].mbx_l, 0) << "no mailbox known for a slave whose SII is silent";
}

} // namespace
