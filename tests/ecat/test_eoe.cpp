// EoE: the set-IP-parameter request and its outcomes, frames cut into
// fragments.
#include "ecat/ec_wire.h"
#include "fixture.h"

namespace
{

eoe_param_t gateway_params(uint8_t slave)
{
    eoe_param_t p{};
    p.mac_set = p.ip_set = p.subnet_set = p.default_gateway_set = 1;
    const uint8_t mac[6] = {slave, 0x00, 0x04, 0x03, 0x02, 0x01};
    memcpy(p.mac.addr, mac, 6);
    const uint8_t ip[4] = {192, 168, 3, 2};
    const uint8_t mask[4] = {255, 255, 255, 0};
    const uint8_t gw[4] = {192, 168, 3, 1};
    memcpy(&p.ip.addr, ip, 4);
    memcpy(&p.subnet.addr, mask, 4);
    memcpy(&p.default_gateway.addr, gw, 4);
    return p;
}

TEST(SetIpRequest, FullLayoutWithLittleEndianAddresses)
{
    eoe_param_t p = gateway_params(1);
    uint8_t m[EC_MAXMBX];
    ASSERT_EQ(ec_eoe_build_setip(m, 0, &p, false), 6 + 62);
    const Bytes expect = {
        62,   0,    0,    0,    0,    0x02, // mailbox header: length 62, type EoE
        0x02, 0x00, 0x00, 0x00,             // EoE: set-IP request, port 0
        0x0F, 0x00, 0x00, 0x00,             // MAC, IP, netmask, gateway flagged
        0x01, 0x00, 0x04, 0x03, 0x02, 0x01, // MAC
        0x02, 0x03, 0xA8, 0xC0,             // 192.168.3.2
        0x00, 0xFF, 0xFF, 0xFF,             // 255.255.255.0
        0x01, 0x03, 0xA8, 0xC0,             // 192.168.3.1
        0x00, 0x00, 0x00, 0x00,             // DNS server, not flagged
    };
    EXPECT_EQ(Bytes(m, m + expect.size()), expect);
    for (int i = 36; i < 68; ++i) {
        EXPECT_EQ(m[i], 0) << "DNS name not flagged, byte " << i;
    }
}

TEST(SetIpRequest, CompactLayoutHoldsTheFlaggedFieldsInOrder)
{
    eoe_param_t p = gateway_params(1);
    p.ip_set = 0; // MAC, netmask and gateway only
    uint8_t m[EC_MAXMBX];
    ASSERT_EQ(ec_eoe_build_setip(m, 0, &p, true), 6 + 4 + 4 + 6 + 4 + 4);
    const Bytes expect = {
        22,   0,    0,    0,    0,    0x02, // mailbox header: length 22, type EoE
        0x02, 0x00, 0x00, 0x00,             // EoE: set-IP request
        0x0D, 0x00, 0x00, 0x00,             // MAC, netmask, gateway flagged
        0x01, 0x00, 0x04, 0x03, 0x02, 0x01, // MAC
        0x00, 0xFF, 0xFF, 0xFF,             // 255.255.255.0
        0x01, 0x03, 0xA8, 0xC0,             // 192.168.3.1
    };
    EXPECT_EQ(Bytes(m, m + expect.size()), expect);
}

TEST(SetIpRequest, UnflaggedFieldsStayZeroFlaggedOnesTravel)
{
    struct Case {
        const char *name;
        uint8_t eoe_param_t::*flag;
        uint32_t bit;
        int at;
        int width;
    };
    const Case cases[] = {
        {"MAC", &eoe_param_t::mac_set, 0x01, 14, 6},
        {"IP", &eoe_param_t::ip_set, 0x02, 20, 4},
        {"netmask", &eoe_param_t::subnet_set, 0x04, 24, 4},
        {"gateway", &eoe_param_t::default_gateway_set, 0x08, 28, 4},
        {"DNS server", &eoe_param_t::dns_ip_set, 0x10, 32, 4},
        {"DNS name", &eoe_param_t::dns_name_set, 0x20, 36, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        eoe_param_t p{};
        memset(&p, 0x5A, sizeof(p)); // every value present, only one flagged
        p.mac_set = p.ip_set = p.subnet_set = p.default_gateway_set = 0;
        p.dns_ip_set = p.dns_name_set = 0;
        p.dns_name[EC_EOE_DNS_NAME_LENGTH - 1] = 'z';
        p.*c.flag = 1;
        uint8_t m[EC_MAXMBX];
        ec_eoe_build_setip(m, 3, &p, false);
        EXPECT_EQ((ec_get16(m + 6) >> 4) & 0xF, 3) << "port";
        EXPECT_EQ(ec_get32(m + 10), c.bit);
        for (int i = 14; i < 68; ++i) {
            bool inside = i >= c.at && i < c.at + c.width;
            EXPECT_EQ(m[i] != 0, inside) << "byte " << i;
        }
    }
}

using SetIp = MasterTest;

TEST_F(SetIp, Outcomes)
{
    struct Case {
        const char *name;
        std::function<void(FakeSlave &)> arrange;
        int timeout;
        int result;
    };
    const Case cases[] = {
        {"accepted", [](FakeSlave &) {}, 2000000, 1},
        {"refused", [](FakeSlave &s) { s.setip_result = 0x0201; }, 2000000, -0x0201},
        {"no answer", [](FakeSlave &s) { s.setip_answer = false; }, 300000, EC_ERR_TIMEOUT},
        {"mailbox error reply", [](FakeSlave &s) { s.setip_answer_error_reply = true; }, 2000000,
         EC_ERR_MBX_ERROR},
        {"mailbox never free",
         [](FakeSlave &s) {
             s.mbx_in_full = true;
             s.mbx_busy_left = 1 << 30;
         },
         2000000, 0},
    };
    bring_up(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSlave &s = link.slaves[1];
        s.setip_answer = true;
        s.setip_result = 0;
        s.setip_answer_error_reply = false;
        s.mbx_in_full = false;
        s.mbx_busy_left = 0;
        c.arrange(s);
        eoe_param_t p = gateway_params(2);
        int64_t t0 = link.now;
        EXPECT_EQ(ecx_EOEsetIp(ctx, 2, 0, &p, c.timeout), c.result);
        if (c.result == EC_ERR_TIMEOUT) {
            EXPECT_GE(link.now - t0, c.timeout);
        }
        if (c.result == 0) {
            EXPECT_GE(link.now - t0, EC_TIMEOUTTXM);
            EXPECT_LT(link.now - t0, EC_TIMEOUTTXM + 10 * EC_TIMEOUTRET);
        }
    }
    // The request reached slave 2 whole: the full window was written.
    ASSERT_FALSE(link.slaves[1].received.empty());
    const Bytes &req = link.slaves[1].received.front();
    EXPECT_EQ(req.size(), 1486u);
    EXPECT_EQ(ec_get16(req.data()), 62);
}

TEST_F(SetIp, SmallMailboxGetsTheCompactLayout)
{
    bring_up(1, 64);
    eoe_param_t p = gateway_params(1);
    EXPECT_EQ(ecx_EOEsetIp(ctx, 1, 0, &p, 2000000), 1);
    ASSERT_EQ(link.slaves[0].received.size(), 1u);
    EXPECT_EQ(ec_get16(link.slaves[0].received[0].data()), 4 + 4 + 6 + 3 * 4);
}

TEST_F(SetIp, AnswerOfAnotherKindAndNoMailbox)
{
    bring_up(2);
    link.slaves[0].setip_answer = false;
    link.slaves[0].outbox.push_back(mbx_eoe(7, 0, {})); // a get-IP response
    eoe_param_t p = gateway_params(1);
    EXPECT_EQ(ecx_EOEsetIp(ctx, 1, 0, &p, 100000), EC_ERR_PACKET);
    ctx->slavelist[2].mbx_l = 0;
    EXPECT_EQ(ecx_EOEsetIp(ctx, 2, 0, &p, 100000), 0);
    EXPECT_EQ(ecx_EOEsetIp(ctx, 9, 0, &p, 100000), 0) << "no such slave";
}

int hook_calls;
int hook_last_fragment;
int counting_hook(ecx_contextt *, uint16_t, void *mbx, int)
{
    hook_calls++;
    hook_last_fragment = ec_get16(static_cast<uint8_t *>(mbx) + 8) & EC_EOE_FRAG_MASK;
    return 0;
}

TEST_F(SetIp, FragmentsArrivingMeanwhileGoToTheHook)
{
    bring_up(1);
    hook_calls = 0;
    ecx_EOEdefinehook(ctx, counting_hook);
    link.slaves[0].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x0002, Bytes(60, 0x11)));
    link.slaves[0].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0x1002, Bytes(60, 0x22)));
    eoe_param_t p = gateway_params(1);
    EXPECT_EQ(ecx_EOEsetIp(ctx, 1, 0, &p, 2000000), 1);
    EXPECT_EQ(hook_calls, 2);
}

// Puts a frame back together from the fragments a slave took, checking
// every rule of the fragment headers on the way.
Bytes reassemble(const std::vector<Bytes> &mbxs, uint16_t window, int *frame_no)
{
    Bytes frame;
    size_t expected_size = 0;
    for (size_t i = 0; i < mbxs.size(); ++i) {
        const Bytes &m = mbxs[i];
        EXPECT_EQ(m.size(), window) << "whole window written";
        EXPECT_EQ(m[5] & 0x0F, EC_MBX_TYPE_EOE);
        uint16_t len = ec_get16(m.data());
        uint16_t info1 = ec_get16(m.data() + 6);
        uint16_t info2 = ec_get16(m.data() + 8);
        EXPECT_EQ(info1 & 0x0F, EC_EOE_FRAG_DATA);
        bool last = (info1 & EC_EOE_LAST_FRAGMENT) != 0;
        EXPECT_EQ(last, i + 1 == mbxs.size());
        EXPECT_EQ(info2 & 0x3F, i);
        int field = (info2 >> 6) & 0x3F;
        int fno = info2 >> 12;
        if (i == 0) {
            *frame_no = fno;
        }
        EXPECT_EQ(fno, *frame_no);
        int data = len - 4;
        if (i == 0) {
            expected_size = static_cast<size_t>(field) * 32;
        } else {
            EXPECT_EQ(static_cast<size_t>(field) * 32, frame.size()) << "offset of fragment " << i;
        }
        if (!last) {
            EXPECT_EQ(data % 32, 0) << "only the last fragment may end off a 32-byte unit";
        }
        frame.insert(frame.end(), m.begin() + 10, m.begin() + 10 + data);
    }
    EXPECT_EQ((frame.size() + 31) / 32 * 32, expected_size);
    return frame;
}

using Fragments = MasterTest;

TEST_F(Fragments, FramesAreCutToFitTheMailbox)
{
    struct Case {
        uint16_t mbx;
        int frame;
        std::vector<int> data;
    };
    const Case cases[] = {
        {1486, 1514, {1472, 42}},
        {1486, 60, {60}},
        {1486, 1476, {1476}},
        {1486, 1477, {1472, 5}},
        {128, 60, {60}},
        {128, 1514, {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 74}},
        {42, 100, {32, 32, 32, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mbx << " byte mailbox, " << c.frame << " byte frame");
        ecx_close(ctx);
        bring_up(1, c.mbx);
        Bytes frame(static_cast<size_t>(c.frame));
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        for (int round = 0; round < 2; ++round) {
            link.slaves[0].received.clear();
            int rc = ecx_EOEsend(ctx, 1, 0, c.frame, frame.data(), EC_TIMEOUTTXM);
            EXPECT_EQ(rc, static_cast<int>(c.data.size()));
            let_slaves_work();
            const auto &got = link.slaves[0].received;
            ASSERT_EQ(got.size(), c.data.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(ec_get16(got[i].data()) - 4, c.data[i]) << "fragment " << i;
            }
            int fno = -1;
            EXPECT_EQ(reassemble(got, c.mbx, &fno), frame);
            EXPECT_EQ(fno, round) << "frame number counts frames";
        }
    }
}

TEST_F(Fragments, MailboxCounterCyclesOneToSeven)
{
    bring_up(1);
    uint8_t frame[60] = {};
    for (int i = 0; i < 9; ++i) {
        ASSERT_GT(ecx_EOEsend(ctx, 1, 0, 60, frame, EC_TIMEOUTTXM), 0);
    }
    let_slaves_work();
    const auto &got = link.slaves[0].received;
    ASSERT_EQ(got.size(), 9u);
    const int expect[9] = {1, 2, 3, 4, 5, 6, 7, 1, 2};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(got[i][5] >> 4, expect[i]);
    }
}

// A slave drops a mailbox whose counter equals that of the last one it
// took, as a repeat. Sends refused while its mailbox stays full must not use
// up counters: after any run of them the next mailbox carries the counter
// that follows the last one taken, on either write path.
TEST_F(Fragments, RefusedSendsLeaveTheCounterToTheNextMailbox)
{
    using Send = int (*)(ecx_contextt *, uint16_t, uint8_t, int, void *, int);
    const struct {
        const char *path;
        Send send;
    } paths[] = {{"status check, then write", ecx_EOEsend},
                 {"write as its own check", ecx_EOEsend_combined}};
    for (const auto &path : paths) {
        for (int refused = 1; refused <= 8; ++refused) {
            SCOPED_TRACE(testing::Message() << path.path << ", " << refused << " refused");
            TearDown();
            SetUp();
            bring_up(1);
            FakeSlave &slave = link.slaves[0];
            uint8_t frame[60] = {};
            slave.mbx_busy_polls = 1 << 30; // the slave stops taking its mailbox
            ASSERT_GT(path.send(ctx, 1, 0, 60, frame, EC_TIMEOUTTXM), 0);
            for (int i = 0; i < refused; ++i) {
                EXPECT_EQ(path.send(ctx, 1, 0, 60, frame, 1000), 0);
            }
            slave.mbx_busy_polls = 0;
            slave.mbx_busy_left = 0; // and takes it again
            ASSERT_GT(path.send(ctx, 1, 0, 60, frame, EC_TIMEOUTTXM), 0);
            let_slaves_work();
            ASSERT_EQ(slave.received.size(), 2u);
            EXPECT_EQ(slave.received[0][5] >> 4, 1);
            EXPECT_EQ(slave.received[1][5] >> 4, 2);
        }
    }
}

TEST_F(Fragments, EachFragmentWaitsForAFreeMailbox)
{
    bring_up(1, 128);
    link.slaves[0].mbx_busy_polls = 3; // the slave needs a while per mailbox
    Bytes frame(300, 0x77);
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 300, frame.data(), EC_TIMEOUTTXM), 3); // 96, 96, 108
    EXPECT_EQ(link.slaves[0].received.size(), 2u) << "the last is still in the mailbox";
    // A mailbox that never frees: the send gives up after its time-out.
    link.slaves[0].mbx_busy_polls = 1 << 30;
    link.slaves[0].mbx_busy_left = 1 << 30;
    int64_t t0 = link.now;
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 300, frame.data(), 50000), 0);
    EXPECT_GE(link.now - t0, 50000);
}

TEST_F(Fragments, FramesThatCannotBeSent)
{
    bring_up(2, 40);
    uint8_t frame[2100] = {};
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 100, frame, 1000), 0) << "no room for a 32-byte unit";
    EXPECT_GT(ecx_EOEsend(ctx, 1, 0, 30, frame, 1000), 0) << "but a small frame fits whole";
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 0, frame, 1000), 0);
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 2100, frame, 1000), 0);
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 10, nullptr, 1000), 0);
    EXPECT_EQ(ecx_EOEsend(ctx, 3, 0, 10, frame, 1000), 0) << "no such slave";
}

} // namespace
