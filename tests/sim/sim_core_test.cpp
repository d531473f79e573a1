// In-process tests of the simulated segment's core: datagrams and working
// counters, the EEPROM interface, the AL state machine, mailboxes, EoE and
// the fault switches, driven by a scripted master (sim_test_support.h).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/sim/sim_test_support.h"
#include "tools/sim/sim_internal.h"

using namespace simtest;

namespace
{

class Line : public ::testing::Test
{
  protected:
    void make(int count, size_t mbx_size = 0)
    {
        SimSegmentConfig config;
        sim_segment_config_default(&config, count);
        for (int i = 0; i < count; ++i) {
            config.mbx_size[i] = mbx_size;
        }
        SimIo sio = make_io(&io);
        ASSERT_EQ(sim_segment_create(&seg, &config, &sio), 0);
    }
    void TearDown() override
    {
        sim_segment_destroy(&seg);
    }

    void address_all()
    {
        for (int k = 1; k <= seg.count; ++k) {
            ASSERT_EQ(one(&seg, dg(CMD_APWR, auto_inc(k), REG_STATION_ADDR, le16(station(k)))).wkc,
                      1);
        }
    }

    // Reads the mailbox words from the SII, sets SM0/SM1 and asks PRE-OP.
    Mailbox to_preop(int k)
    {
        const uint16_t st = station(k);
        Mailbox m{};
        m.out_start = sii_word(&seg, &io, st, SII_STD_RX_MBX_OFFSET);
        m.out_len = sii_word(&seg, &io, st, SII_STD_RX_MBX_SIZE);
        m.in_start = sii_word(&seg, &io, st, SII_STD_TX_MBX_OFFSET);
        m.in_len = sii_word(&seg, &io, st, SII_STD_TX_MBX_SIZE);
        EXPECT_EQ(setup_mailboxes(&seg, st, m.out_start, m.out_len, m.in_start, m.in_len).wkc, 1);
        Datagram s = request_state(&seg, st, AL_STATE_PREOP);
        EXPECT_EQ(s.data[0], AL_STATE_PREOP);
        return m;
    }

    SimSlave *slave(int k)
    {
        return &seg.slaves[k - 1];
    }

    SimSegment seg{};
    TestIo io;
};

Bytes arp_request(const uint8_t *sender_mac, uint32_t sender_ip, uint32_t target_ip)
{
    Bytes f(60, 0);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(&f[6], sender_mac, 6);
    put_be16(&f[12], ETHERTYPE_ARP);
    const uint8_t fixed[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    std::memcpy(&f[14], fixed, 8);
    std::memcpy(&f[22], sender_mac, 6);
    for (int i = 0; i < 4; ++i) {
        f[28 + i] = static_cast<uint8_t>(sender_ip >> (24 - 8 * i));
        f[38 + i] = static_cast<uint8_t>(target_ip >> (24 - 8 * i));
    }
    return f;
}

Bytes set_ip_full(const uint8_t *mac, uint32_t ip, uint32_t mask, uint32_t gw)
{
    Bytes p = eoe_header(EOE_FRAME_SET_IP_REQ, false, 0, 0, 0);
    Bytes body(EOE_IP_FULL_LEN, 0);
    put_le32(&body[0], EOE_IP_MAC | EOE_IP_ADDRESS | EOE_IP_NETMASK | EOE_IP_GATEWAY);
    std::memcpy(&body[4], mac, 6);
    put_le32(&body[10], ip);
    put_le32(&body[14], mask);
    put_le32(&body[18], gw);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// Reads messages until one of EoE frame type `type`; returns its result word.
int eoe_response(SimSegment *seg, uint16_t st, const Mailbox &m, uint8_t type)
{
    for (int i = 0; i < 8; ++i) {
        Bytes msg = mbx_read(seg, st, &m);
        if (msg.size() >= 10 && (msg[5] & 0x0F) == MBX_TYPE_EOE && (msg[6] & 0x0F) == type) {
            return get_le16(&msg[8]);
        }
    }
    return -1;
}

constexpr uint8_t GATEWAY_MAC[6] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x01};

// ------------------------------------------------------------- datagrams

struct WkcCase {
    const char *name;
    Datagram datagram;
    uint16_t wkc;
};

TEST_F(Line, WorkingCountersAsAnEscIncrementsThem)
{
    make(3);
    address_all();
    // An FMMU on slave 2 maps logical 0x10000..0x10003 onto 0x0F00 both ways.
    Bytes fmmu(16, 0);
    put_le32(&fmmu[0], 0x00010000);
    put_le16(&fmmu[4], 4);
    fmmu[7] = 7;
    put_le16(&fmmu[8], REG_DIGITAL_IO);
    fmmu[11] = FMMU_TYPE_READ | FMMU_TYPE_WRITE;
    fmmu[12] = 1;
    ASSERT_EQ(one(&seg, dg(CMD_FPWR, station(2), REG_FMMU_BASE, fmmu)).wkc, 1);

    const WkcCase cases[] = {
        {"APRD first", dg_len(CMD_APRD, 0, REG_TYPE, 2), 1},
        {"APRD third", dg_len(CMD_APRD, auto_inc(3), REG_TYPE, 2), 1},
        {"APRD past the end", dg_len(CMD_APRD, auto_inc(4), REG_TYPE, 2), 0},
        {"APWR", dg(CMD_APWR, auto_inc(2), REG_DIGITAL_IO, Bytes{1, 2}), 1},
        {"APRW", dg(CMD_APRW, auto_inc(2), REG_DIGITAL_IO, Bytes{1, 2}), 3},
        {"FPRD", dg_len(CMD_FPRD, station(3), REG_AL_STATUS, 2), 1},
        {"FPRD unknown station", dg_len(CMD_FPRD, 0x4242, REG_AL_STATUS, 2), 0},
        {"FPWR", dg(CMD_FPWR, station(1), REG_DIGITAL_IO, Bytes{7}), 1},
        {"FPRW", dg(CMD_FPRW, station(1), REG_DIGITAL_IO, Bytes{7}), 3},
        {"BRD", dg_len(CMD_BRD, 0, REG_AL_STATUS, 2), 3},
        {"BWR", dg(CMD_BWR, 0, REG_DIGITAL_IO, Bytes{0}), 3},
        {"BRW", dg(CMD_BRW, 0, REG_DIGITAL_IO, Bytes{0}), 9},
        {"LRD mapped", dg_logical(CMD_LRD, 0x00010000, Bytes(4, 0)), 1},
        {"LWR mapped", dg_logical(CMD_LWR, 0x00010002, Bytes(4, 0)), 1},
        {"LRW mapped", dg_logical(CMD_LRW, 0x0000FFFE, Bytes(4, 0)), 3},
        {"LRD unmapped", dg_logical(CMD_LRD, 0x00020000, Bytes(4, 0)), 0},
        {"ARMW", dg_len(CMD_ARMW, 0, REG_DC_SYSTEM_TIME, 4), 3},
        {"FRMW", dg_len(CMD_FRMW, station(2), REG_DC_SYSTEM_TIME, 4), 3},
        {"NOP", dg_len(CMD_NOP, 0, 0, 4), 0},
        {"unknown command", dg_len(0x20, 0, 0, 4), 0},
        {"past the ESC memory", dg_len(CMD_FPRD, station(1), 0xFFF0, 32), 0},
        {"write to a read-only register", dg(CMD_FPWR, station(1), REG_TYPE, Bytes{0x55}), 1},
    };
    for (const WkcCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(one(&seg, c.datagram).wkc, c.wkc);
    }
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, station(1), REG_TYPE, 1)).data[0], ESC_TYPE);
}

TEST_F(Line, DatagramsOfOneFramePassEverySlaveInTurn)
{
    make(16);
    std::vector<Datagram> r = exchange(
        &seg, {dg_len(CMD_BRD, 0, REG_TYPE, 1), dg_len(CMD_APRD, auto_inc(16), REG_PORT_DESC, 1),
               dg(CMD_APWR, auto_inc(5), REG_STATION_ADDR, le16(0x0505)),
               dg_len(CMD_FPRD, 0x0505, REG_STATION_ADDR, 2)});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].wkc, 16);
    EXPECT_EQ(r[0].adp, 16) << "every slave increments the position address";
    EXPECT_EQ(r[0].data[0], ESC_TYPE);
    EXPECT_EQ(r[1].wkc, 1);
    EXPECT_EQ(r[1].data[0], ESC_PORT_DESC);
    EXPECT_EQ(r[2].wkc, 1);
    // Slave 5 took its address while the frame passed; the later datagram
    // reaches it at the same slave, after the write.
    EXPECT_EQ(r[3].wkc, 1);
    EXPECT_EQ(get_le16(r[3].data.data()), 0x0505);
}

TEST_F(Line, ReturnedFramesCarryTheEscSourceMark)
{
    make(1);
    Bytes f = build_frame({dg_len(CMD_BRD, 0, 0, 2)});
    ASSERT_EQ(sim_segment_process_frame(&seg, f.data(), f.size()), f.size());
    EXPECT_EQ(f[ETH_SRC_OFFSET], MASTER_MAC[0] | ESC_SOURCE_MAC_MARK);
}

TEST_F(Line, BroadcastReadOrsTheSlavesData)
{
    make(3);
    address_all();
    one(&seg, dg(CMD_FPWR, station(1), REG_DIGITAL_IO, Bytes{0x01}));
    one(&seg, dg(CMD_FPWR, station(3), REG_DIGITAL_IO, Bytes{0x80}));
    Datagram r = one(&seg, dg_len(CMD_BRD, 0, REG_DIGITAL_IO, 1));
    EXPECT_EQ(r.data[0], 0x81);
}

TEST_F(Line, AliasAddressingOnlyWhenEnabled)
{
    make(2);
    address_all();
    slave(2)->sii[SII_STATION_ALIAS] = 0x0777;
    put_le16(slave(2)->mem + REG_STATION_ALIAS, 0x0777);
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, 0x0777, REG_TYPE, 1)).wkc, 0);
    one(&seg, dg(CMD_FPWR, station(2), REG_DL_CONTROL_ALIAS, Bytes{0x01}));
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, 0x0777, REG_TYPE, 1)).wkc, 1);
}

TEST_F(Line, BitwiseFmmuMapsSingleBits)
{
    make(1);
    address_all();
    // Logical bits 0x2000.4 .. 0x2000.7 onto physical 0x0F00.0 .. 0x0F00.3.
    Bytes fmmu(16, 0);
    put_le32(&fmmu[0], 0x2000);
    put_le16(&fmmu[4], 1);
    fmmu[6] = 4;
    fmmu[7] = 7;
    put_le16(&fmmu[8], REG_DIGITAL_IO);
    fmmu[11] = FMMU_TYPE_WRITE;
    fmmu[12] = 1;
    one(&seg, dg(CMD_FPWR, station(1), REG_FMMU_BASE, fmmu));
    EXPECT_EQ(one(&seg, dg_logical(CMD_LWR, 0x2000, Bytes{0xA5})).wkc, 1);
    EXPECT_EQ(slave(1)->mem[REG_DIGITAL_IO], 0x0A);
}

TEST_F(Line, DcLatchOrdersReceiveTimesAlongTheLine)
{
    make(3);
    address_all();
    one(&seg, dg(CMD_BWR, 0, REG_DC_RECV_TIME_P0, le32(0)));
    uint32_t p0[3];
    uint32_t p1[3];
    for (int k = 1; k <= 3; ++k) {
        Datagram r = one(&seg, dg_len(CMD_FPRD, station(k), REG_DC_RECV_TIME_P0, 8));
        p0[k - 1] = get_le32(r.data.data()) - static_cast<uint32_t>(slave(k)->clock_offset_ns);
        p1[k - 1] = get_le32(r.data.data() + 4) - static_cast<uint32_t>(slave(k)->clock_offset_ns);
    }
    EXPECT_LT(p0[0], p0[1]);
    EXPECT_LT(p0[1], p0[2]);
    EXPECT_GT(p1[0], p1[1]) << "the frame returns to slave 1 last";
    EXPECT_EQ(p1[0] - p0[0], 4 * SIM_DC_HOP_NS);
}

// ------------------------------------------------------------- bad input

TEST_F(Line, MalformedFramesAreDroppedNotProcessed)
{
    make(2);
    address_all();
    Bytes good = build_frame({dg(CMD_BWR, 0, REG_DIGITAL_IO, Bytes{0x5A})});
    struct Case {
        const char *name;
        Bytes frame;
    };
    Bytes other_type = good;
    put_be16(&other_type[ETH_TYPE_OFFSET], 0x0800);
    Bytes past_frame = good;
    put_le16(&past_frame[ETH_HEADER_LEN + 2 + DG_LEN_OFFSET], 400);
    Bytes past_header = good;
    put_le16(&past_header[ETH_HEADER_LEN], 0x1000 | 5);
    Bytes more_without_next = good;
    put_le16(&more_without_next[ETH_HEADER_LEN + 2 + DG_LEN_OFFSET], 1 | DG_MORE_FOLLOWS);
    const Case cases[] = {
        {"truncated header", Bytes(good.begin(), good.begin() + 15)},
        {"another EtherType", other_type},
        {"datagram past the frame end", past_frame},
        {"EtherCAT length shorter than the datagram", past_header},
        {"more-follows bit without a datagram", more_without_next},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = c.frame;
        EXPECT_EQ(sim_segment_process_frame(&seg, f.data(), f.size()), 0u);
        EXPECT_EQ(slave(1)->mem[REG_DIGITAL_IO], 0);
    }
    EXPECT_GE(slave(1)->mem[REG_RX_ERROR], 3) << "counted as invalid frames";
}

TEST_F(Line, RandomFramesNeverReachOutsideTheBuffers)
{
    // Run under ASan/UBSan this shows any read or write outside a buffer.
    make(3, 128);
    address_all();
    to_preop(1);
    std::mt19937 rng(12345);
    const uint8_t cmds[] = {CMD_APRD, CMD_APWR, CMD_APRW, CMD_FPRD, CMD_FPWR, CMD_FPRW,
                            CMD_BRD,  CMD_BWR,  CMD_BRW,  CMD_LRD,  CMD_LWR,  CMD_LRW,
                            CMD_ARMW, CMD_FRMW, 0x0F,     0xFF};
    for (int round = 0; round < 3000; ++round) {
        std::vector<Datagram> dgs;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            const uint8_t cmd = cmds[rng() % sizeof(cmds)];
            const uint16_t adp = static_cast<uint16_t>(rng() % 2 ? station(1 + rng() % 3) : rng());
            // Registers, the mailbox windows and the memory's end.
            const uint16_t bases[] = {0x0000, 0x0120, 0x0502, 0x0600, 0x0800,
                                      0x0900, 0x1000, 0x1080, 0x2FF0, 0xFFF8};
            const uint16_t ado = static_cast<uint16_t>(bases[rng() % 10] + rng() % 16);
            Bytes data(rng() % 300);
            for (uint8_t &b : data) {
                b = static_cast<uint8_t>(rng());
            }
            dgs.push_back(dg(cmd, adp, ado, data));
        }
        Bytes f = build_frame(dgs);
        if (rng() % 4 == 0) {
            f.resize(rng() % f.size()); // truncated
        }
        if (rng() % 8 == 0 && f.size() > 16) {
            f[14 + rng() % 2] = static_cast<uint8_t>(rng()); // bad lengths
        }
        sim_segment_process_frame(&seg, f.data(), f.size());
    }
    SUCCEED();
}

// ------------------------------------------------------- EEPROM interface

TEST_F(Line, EepromReadShowsBusyThenTheImage)
{
    make(2);
    address_all();
    int busy = 0;
    Bytes id = sii_read(&seg, &io, station(2), SII_VENDOR_ID, &busy);
    EXPECT_GE(busy, 1) << "the first status read after a command shows busy";
    EXPECT_EQ(get_le32(&id[0]), SIM_VENDOR_ID);
    EXPECT_EQ(get_le32(&id[4]), SIM_PRODUCT_CODE);
    id = sii_read(&seg, &io, station(2), SII_REVISION, nullptr);
    EXPECT_EQ(get_le32(&id[0]), SIM_REVISION);
    EXPECT_EQ(get_le32(&id[4]), SIM_SERIAL_BASE + 2);
    EXPECT_EQ(sii_word(&seg, &io, station(2), SII_MBX_PROTOCOLS), SII_MBX_PROTO_EOE);
    EXPECT_EQ(sii_word(&seg, &io, station(2), SII_STD_RX_MBX_OFFSET), 0x1000);
    EXPECT_EQ(sii_word(&seg, &io, station(2), SII_STD_RX_MBX_SIZE), 1486);
    EXPECT_EQ(sii_word(&seg, &io, station(2), SII_STD_TX_MBX_OFFSET), 0x1000 + 1486);
    EXPECT_EQ(sii_word(&seg, &io, station(2), SII_STD_TX_MBX_SIZE), 1486);
    EXPECT_EQ(sii_word(&seg, &io, station(2), SII_CHECKSUM), sim_sii_crc(slave(2)->sii));
}

TEST_F(Line, EepromCategoriesEndWithTheEndMarker)
{
    make(1, 256);
    address_all();
    std::vector<uint16_t> types;
    uint32_t word = SII_CATEGORIES;
    for (int i = 0; i < 16; ++i) {
        const uint16_t type = sii_word(&seg, &io, station(1), word);
        types.push_back(type);
        if (type == SII_CAT_END) {
            break;
        }
        const uint16_t size = sii_word(&seg, &io, station(1), word + 1);
        if (type == SII_CAT_SYNCM) {
            EXPECT_EQ(size, 8u);
            EXPECT_EQ(sii_word(&seg, &io, station(1), word + 2), 0x1000);
            EXPECT_EQ(sii_word(&seg, &io, station(1), word + 3), 256);
            EXPECT_EQ(sii_word(&seg, &io, station(1), word + 6), 0x1000 + 256);
        }
        if (type == SII_CAT_GENERAL) {
            EXPECT_EQ(size, 16u);
            // Byte 7 of the category: EoE details.
            EXPECT_EQ(sii_word(&seg, &io, station(1), word + 2 + 3) >> 8, SII_GENERAL_EOE_ENABLED);
        }
        word += 2u + size;
    }
    const std::vector<uint16_t> expected = {SII_CAT_STRINGS, SII_CAT_GENERAL, SII_CAT_FMMU,
                                            SII_CAT_SYNCM, SII_CAT_END};
    EXPECT_EQ(types, expected);
}

TEST_F(Line, EepromErrorBitsOnBadCommands)
{
    make(1);
    address_all();
    struct Case {
        const char *name;
        uint16_t control;
        uint32_t address;
        uint16_t error;
    };
    const Case cases[] = {
        {"unknown command", 0x0300, 0, EEP_ERR_ACK_CMD},
        {"read past the EEPROM", EEP_CMD_READ, SII_WORDS, EEP_ERR_ACK_CMD},
        {"write without write enable", EEP_CMD_WRITE, 4, EEP_ERR_WRITE_ENABLE},
        {"idle command clears", EEP_CMD_IDLE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes w = le16(c.control);
        Bytes a = le32(c.address);
        w.insert(w.end(), a.begin(), a.end());
        one(&seg, dg(CMD_FPWR, station(1), REG_EEPROM_CONTROL, w));
        Datagram r = one(&seg, dg_len(CMD_FPRD, station(1), REG_EEPROM_CONTROL, 2));
        const uint16_t status = get_le16(r.data.data());
        EXPECT_EQ(status & (EEP_ERR_ACK_CMD | EEP_ERR_WRITE_ENABLE), c.error);
        EXPECT_EQ(status & EEP_BUSY, 0);
    }
    // A write with the enable bit changes the image (here: the alias word).
    Bytes data = le16(0x0042);
    one(&seg, dg(CMD_FPWR, station(1), REG_EEPROM_DATA, data));
    Bytes w = le16(EEP_CMD_WRITE | EEP_WRITE_ENABLE);
    Bytes a = le32(SII_STATION_ALIAS);
    w.insert(w.end(), a.begin(), a.end());
    one(&seg, dg(CMD_FPWR, station(1), REG_EEPROM_CONTROL, w));
    EXPECT_EQ(slave(1)->sii[SII_STATION_ALIAS], 0x0042);
}

TEST_F(Line, EepromFourByteReads)
{
    SimSegmentConfig config;
    sim_segment_config_default(&config, 1);
    config.eeprom_read8 = false;
    SimIo sio = make_io(&io);
    ASSERT_EQ(sim_segment_create(&seg, &config, &sio), 0);
    address_all();
    Datagram c = one(&seg, dg_len(CMD_FPRD, station(1), REG_EEPROM_CONTROL, 2));
    EXPECT_EQ(get_le16(c.data.data()) & EEP_READ_8_BYTES, 0);
    Bytes b = sii_read(&seg, &io, station(1), SII_VENDOR_ID, nullptr);
    EXPECT_EQ(get_le32(&b[0]), SIM_VENDOR_ID);
    EXPECT_EQ(get_le32(&b[4]), 0u) << "only 4 bytes are read";
}

// -------------------------------------------------------- AL state machine

struct AlCase {
    const char *name;
    bool mailboxes;            // SM0/SM1 set up as the SII says
    std::vector<uint8_t> path; // requests before the checked one
    uint8_t request;
    uint8_t state; // AL status state after the request
    bool error;    // error flag
    uint16_t code; // AL status code
};

TEST_F(Line, AlStateMachine)
{
    const AlCase cases[] = {
        {"INIT to PRE-OP", true, {}, AL_STATE_PREOP, AL_STATE_PREOP, false, 0},
        {"INIT to PRE-OP without mailboxes",
         false,
         {},
         AL_STATE_PREOP,
         AL_STATE_INIT,
         true,
         AL_CODE_INVALID_MBX},
        {"INIT to SAFE-OP",
         true,
         {},
         AL_STATE_SAFEOP,
         AL_STATE_INIT,
         true,
         AL_CODE_INVALID_STATE_CHANGE},
        {"INIT to OP", true, {}, AL_STATE_OP, AL_STATE_INIT, true, AL_CODE_INVALID_STATE_CHANGE},
        {"unknown state 5", true, {}, 0x05, AL_STATE_INIT, true, AL_CODE_UNKNOWN_STATE},
        {"PRE-OP to OP",
         true,
         {AL_STATE_PREOP},
         AL_STATE_OP,
         AL_STATE_PREOP,
         true,
         AL_CODE_INVALID_STATE_CHANGE},
        {"up to OP", true, {AL_STATE_PREOP, AL_STATE_SAFEOP}, AL_STATE_OP, AL_STATE_OP, false, 0},
        {"OP down to INIT",
         true,
         {AL_STATE_PREOP, AL_STATE_SAFEOP, AL_STATE_OP},
         AL_STATE_INIT,
         AL_STATE_INIT,
         false,
         0},
        {"OP down to PRE-OP",
         true,
         {AL_STATE_PREOP, AL_STATE_SAFEOP, AL_STATE_OP},
         AL_STATE_PREOP,
         AL_STATE_PREOP,
         false,
         0},
        {"INIT to BOOT", true, {}, AL_STATE_BOOT, AL_STATE_BOOT, false, 0},
        {"BOOT to PRE-OP",
         true,
         {AL_STATE_BOOT},
         AL_STATE_PREOP,
         AL_STATE_BOOT,
         true,
         AL_CODE_INVALID_STATE_CHANGE},
        {"BOOT to INIT", true, {AL_STATE_BOOT}, AL_STATE_INIT, AL_STATE_INIT, false, 0},
        {"error needs an acknowledge",
         true,
         {AL_STATE_OP},
         AL_STATE_PREOP,
         AL_STATE_INIT,
         true,
         AL_CODE_INVALID_STATE_CHANGE},
        {"acknowledge clears and changes",
         true,
         {AL_STATE_OP},
         static_cast<uint8_t>(AL_STATE_PREOP | AL_ERROR_FLAG),
         AL_STATE_PREOP,
         false,
         0},
    };
    for (const AlCase &c : cases) {
        SCOPED_TRACE(c.name);
        make(1);
        address_all();
        if (c.mailboxes) {
            setup_mailboxes(&seg, station(1), 0x1000, 1486, 0x1000 + 1486, 1486);
        }
        for (uint8_t step : c.path) {
            request_state(&seg, station(1), step);
        }
        Datagram s = request_state(&seg, station(1), c.request);
        EXPECT_EQ(s.data[0] & AL_STATE_MASK, c.state);
        EXPECT_EQ((s.data[0] & AL_ERROR_FLAG) != 0, c.error);
        EXPECT_EQ(get_le16(&s.data[4]), c.code);
        sim_segment_destroy(&seg);
    }
}

TEST_F(Line, MailboxConfigMustMatchTheSii)
{
    make(1, 256);
    address_all();
    // Sizes of the default mailbox: not what this slave's SII says.
    setup_mailboxes(&seg, station(1), 0x1000, 1486, 0x1000 + 1486, 1486);
    Datagram s = request_state(&seg, station(1), AL_STATE_PREOP);
    EXPECT_EQ(s.data[0], AL_STATE_INIT | AL_ERROR_FLAG);
    EXPECT_EQ(get_le16(&s.data[4]), AL_CODE_INVALID_MBX);
}

TEST_F(Line, SyncManagerRegistersLockedWhileEnabled)
{
    make(1);
    address_all();
    setup_mailboxes(&seg, station(1), 0x1000, 1486, 0x1000 + 1486, 1486);
    Bytes sm0(6, 0);
    put_le16(&sm0[0], 0x1800);
    put_le16(&sm0[2], 64);
    one(&seg, dg(CMD_FPWR, station(1), REG_SM_BASE, sm0));
    Datagram r = one(&seg, dg_len(CMD_FPRD, station(1), REG_SM_BASE, 4));
    EXPECT_EQ(get_le16(&r.data[0]), 0x1000);
    EXPECT_EQ(get_le16(&r.data[2]), 1486);
}

// ---------------------------------------------------------------- mailbox

TEST_F(Line, WriteMailboxFullOnLastByteAndFreedByTheSlave)
{
    make(1, 128);
    address_all();
    Mailbox m = to_preop(1);
    slave(1)->faults.mbx_stuck = true; // keep it full to look at it
    Bytes part(64, 0);
    EXPECT_EQ(one(&seg, dg(CMD_FPWR, station(1), m.out_start, part)).wkc, 1);
    EXPECT_FALSE(esc_sm_full(slave(1), SM_WRITE_MBX)) << "not full before the last byte";
    EXPECT_EQ(
        one(&seg, dg(CMD_FPWR, station(1), static_cast<uint16_t>(m.out_start + 64), part)).wkc, 1);
    EXPECT_TRUE(esc_sm_full(slave(1), SM_WRITE_MBX));
    EXPECT_EQ(one(&seg, dg(CMD_FPWR, station(1), m.out_start, Bytes(128, 0))).wkc, 0)
        << "a full write mailbox refuses the write";
    slave(1)->faults.mbx_stuck = false;
    sim_segment_poll(&seg);
    EXPECT_FALSE(esc_sm_full(slave(1), SM_WRITE_MBX));
}

TEST_F(Line, ReadMailboxEmptyIsRefusedAndEmptiedByLastByte)
{
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, station(1), m.in_start, m.in_len)).wkc, 0);
    mbx_write(&seg, station(1), &m, 0x03 /* CoE */, Bytes(10, 0));
    EXPECT_TRUE(esc_sm_full(slave(1), SM_READ_MBX));
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, station(1), m.in_start, 16)).wkc, 1);
    EXPECT_TRUE(esc_sm_full(slave(1), SM_READ_MBX)) << "still full before the last byte";
    EXPECT_EQ(
        one(&seg, dg_len(CMD_FPRD, station(1), static_cast<uint16_t>(m.in_start + m.in_len - 1), 1))
            .wkc,
        1);
    EXPECT_FALSE(esc_sm_full(slave(1), SM_READ_MBX));
}

TEST_F(Line, MailboxWindowsLargerThanTheSiiStayInBounds)
{
    // In PRE-OP a master may switch the SMs off, widen them and switch them
    // on again; the slave must neither read nor write past its buffers.
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    m = Mailbox{0x1000, 1800, 0x1000 + 1800, 1800};
    one(&seg, dg(CMD_FPWR, station(1), REG_SM_BASE, Bytes(16, 0)));
    EXPECT_EQ(setup_mailboxes(&seg, station(1), m.out_start, m.out_len, m.in_start, m.in_len).wkc,
              1);
    Bytes p = eoe_header(EOE_FRAME_FRAGMENT, true, 0, 63, 1);
    p.resize(1700, 0x11);
    mbx_write(&seg, station(1), &m, MBX_TYPE_EOE, p);
    Bytes r = mbx_read(&seg, station(1), &m);
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(get_le16(&r[8]), MBX_ERR_INVALID_SIZE);
    Bytes big(1500, 0x22);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 0, big.data(), big.size()), 0);
    std::vector<Fragment> frags = eoe_receive(&seg, station(1), &m);
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].data.size() + frags[1].data.size(), big.size());
}

struct MbxErrorCase {
    const char *name;
    uint8_t type;
    size_t len_field;
    uint16_t detail;
};

TEST_F(Line, MailboxErrorReplies)
{
    make(1, 128);
    address_all();
    Mailbox m = to_preop(1);
    const MbxErrorCase cases[] = {
        {"CoE is not supported", 0x03, 10, MBX_ERR_UNSUPPORTED_PROTOCOL},
        {"length beyond the sync manager", MBX_TYPE_EOE, 200, MBX_ERR_INVALID_SIZE},
        {"EoE shorter than its header", MBX_TYPE_EOE, 2, MBX_ERR_SIZE_TOO_SHORT},
    };
    for (const MbxErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes w(m.out_len, 0);
        put_le16(&w[0], static_cast<uint16_t>(c.len_field));
        m.counter = static_cast<uint8_t>(m.counter % 7 + 1);
        w[5] = static_cast<uint8_t>(c.type | (m.counter << 4));
        one(&seg, dg(CMD_FPWR, station(1), m.out_start, w));
        Bytes r = mbx_read(&seg, station(1), &m);
        ASSERT_EQ(r.size(), 10u);
        EXPECT_EQ(r[5] & 0x0F, MBX_TYPE_ERROR);
        EXPECT_EQ(get_le16(&r[6]), MBX_ERR_SERVICE);
        EXPECT_EQ(get_le16(&r[8]), c.detail);
    }
}

TEST_F(Line, RepeatRequestResendsTheLastMailbox)
{
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    mbx_write(&seg, station(1), &m, 0x03, Bytes(4, 0));
    Bytes first = mbx_read(&seg, station(1), &m);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(mbx_read(&seg, station(1), &m).empty());
    // Toggle the repeat request bit of SM1 and wait for the acknowledge.
    const uint16_t act = static_cast<uint16_t>(REG_SM_BASE + SM_READ_MBX * 8 + SM_ACTIVATE);
    one(&seg, dg(CMD_FPWR, station(1), act, Bytes{SM_ACT_ENABLE | SM_ACT_REPEAT}));
    Datagram pdi = one(&seg, dg_len(CMD_FPRD, station(1), static_cast<uint16_t>(act + 1), 1));
    EXPECT_EQ(pdi.data[0] & SM_PDI_REPEAT_ACK, SM_PDI_REPEAT_ACK);
    Bytes again = mbx_read(&seg, station(1), &m);
    EXPECT_EQ(again, first) << "same message, same counter";
}

TEST_F(Line, RepeatedMailboxCounterIsTakenOnce)
{
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    mbx_write(&seg, station(1), &m, 0x03, Bytes(4, 0));
    EXPECT_FALSE(mbx_read(&seg, station(1), &m).empty());
    m.counter = static_cast<uint8_t>(m.counter - 1); // the same counter again
    mbx_write(&seg, station(1), &m, 0x03, Bytes(4, 0));
    EXPECT_TRUE(mbx_read(&seg, station(1), &m).empty());
}

TEST_F(Line, BackToInitResetsTheMailboxes)
{
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    mbx_write(&seg, station(1), &m, 0x03, Bytes(4, 0));
    EXPECT_TRUE(esc_sm_full(slave(1), SM_READ_MBX));
    request_state(&seg, station(1), AL_STATE_INIT);
    EXPECT_FALSE(esc_sm_full(slave(1), SM_READ_MBX));
    request_state(&seg, station(1), AL_STATE_PREOP);
    EXPECT_TRUE(mbx_read(&seg, station(1), &m).empty()) << "the old reply is gone";
}

// -------------------------------------------------------------------- EoE

TEST_F(Line, SetIpFullAndShortLayouts)
{
    make(2);
    address_all();
    Mailbox m1 = to_preop(1);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0xAB, 0x01};
    Bytes req = set_ip_full(mac, 0xC0A80302, 0xFFFFFF00, 0xC0A80301);
    // 192.168.3.2 travels as 02 03 A8 C0.
    EXPECT_EQ(Bytes(req.begin() + 14, req.begin() + 18), (Bytes{0x02, 0x03, 0xA8, 0xC0}));
    mbx_write(&seg, station(1), &m1, MBX_TYPE_EOE, req);
    EXPECT_EQ(eoe_response(&seg, station(1), m1, EOE_FRAME_SET_IP_RES), EOE_RESULT_SUCCESS);
    ASSERT_EQ(io.applied.size(), 1u);
    EXPECT_EQ(io.applied[0].ip, 0xC0A80302u);
    EXPECT_EQ(io.applied[0].netmask, 0xFFFFFF00u);
    EXPECT_EQ(io.applied[0].gateway, 0xC0A80301u);
    EXPECT_EQ(std::memcmp(slave(1)->tap_mac, mac, 6), 0);

    // Short layout: flags, then only IP and netmask.
    Mailbox m2 = to_preop(2);
    Bytes shortreq = eoe_header(EOE_FRAME_SET_IP_REQ, false, 0, 0, 0);
    Bytes body(12, 0);
    put_le32(&body[0], EOE_IP_ADDRESS | EOE_IP_NETMASK);
    put_le32(&body[4], 0xC0A80333);
    put_le32(&body[8], 0xFFFF0000);
    shortreq.insert(shortreq.end(), body.begin(), body.end());
    mbx_write(&seg, station(2), &m2, MBX_TYPE_EOE, shortreq);
    EXPECT_EQ(eoe_response(&seg, station(2), m2, EOE_FRAME_SET_IP_RES), EOE_RESULT_SUCCESS);
    ASSERT_EQ(io.applied.size(), 2u);
    EXPECT_EQ(io.applied[1].ip, 0xC0A80333u);
    EXPECT_EQ(io.applied[1].netmask, 0xFFFF0000u);
    EXPECT_EQ(io.applied[1].flags, EOE_IP_ADDRESS | EOE_IP_NETMASK);
}

TEST_F(Line, SetIpAnsweredWhenApplied)
{
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    io.apply_result = SIM_APPLY_PENDING;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 9};
    mbx_write(&seg, station(1), &m, MBX_TYPE_EOE, set_ip_full(mac, 0xC0A8030A, 0xFFFFFF00, 0));
    EXPECT_TRUE(mbx_read(&seg, station(1), &m).empty()) << "no answer before Linux is done";
    sim_slave_ip_applied(&seg, 0, slave(1)->ip_pending_generation, 0);
    EXPECT_EQ(eoe_response(&seg, station(1), m, EOE_FRAME_SET_IP_RES), EOE_RESULT_SUCCESS);
}

TEST_F(Line, EoeFrameBothWaysInFragments)
{
    make(2);
    address_all();
    Mailbox m = to_preop(1);
    const Bytes arp = arp_request(GATEWAY_MAC, 0xC0A80301, 0xC0A8030A);
    eoe_send(&seg, station(1), &m, arp, 32, 3); // 32 + 28 bytes: two fragments
    ASSERT_EQ(io.tap_frames[0].size(), 1u);
    EXPECT_EQ(io.tap_frames[0][0], arp);

    // A 1000-byte frame from the TAP comes back as it was.
    Bytes big(1000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7);
    }
    std::memcpy(&big[6], slave(1)->tap_mac, 6);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 0, big.data(), big.size()), 0);
    std::vector<Fragment> frags = eoe_receive(&seg, station(1), &m);
    ASSERT_EQ(frags.size(), 1u) << "1486-byte mailbox: one fragment";
    EXPECT_EQ(frags[0].data, big);
    EXPECT_EQ(frags[0].units(), (1000u + 31) / 32);
}

TEST_F(Line, SmallMailboxCutsFramesIntoManyFragments)
{
    make(1, 128);
    address_all();
    Mailbox m = to_preop(1);
    Bytes big(1400);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i);
    }
    std::memcpy(&big[6], slave(1)->tap_mac, 6);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 0, big.data(), big.size()), 0);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 0, big.data(), 100), 0);
    std::vector<Fragment> frags = eoe_receive(&seg, station(1), &m);
    ASSERT_EQ(frags.size(), 15u); // 96 bytes each: 14 full, one of 56
    Bytes joined;
    for (size_t i = 0; i < frags.size(); ++i) {
        SCOPED_TRACE(i);
        const Fragment &f = frags[i];
        EXPECT_EQ(f.number(), i);
        EXPECT_EQ(f.units(), i == 0 ? (1400u + 31) / 32 : joined.size() / 32);
        EXPECT_EQ(f.frame_no(), frags[0].frame_no());
        EXPECT_EQ(f.last(), i + 1 == frags.size());
        if (!f.last()) {
            EXPECT_EQ(f.data.size() % 32, 0u);
        }
        joined.insert(joined.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(joined, big);
    std::vector<Fragment> next = eoe_receive(&seg, station(1), &m);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].data.size(), 100u);
    EXPECT_EQ(next[0].frame_no(), (frags[0].frame_no() + 1) & 0xF) << "next frame number";

    // Master to slave over the same small mailbox: 96-byte fragments.
    eoe_send(&seg, station(1), &m, big, 96, 5);
    ASSERT_EQ(io.tap_frames[0].size(), 1u);
    EXPECT_EQ(io.tap_frames[0][0], big);
}

struct BadFragmentCase {
    const char *name;
    std::vector<std::pair<Bytes, size_t>> fragments; // header, data length
};

TEST_F(Line, FragmentRulesAreEnforced)
{
    const BadFragmentCase cases[] = {
        {"fragment 1 without fragment 0", {{eoe_header(0, true, 1, 1, 1), 40}}},
        {"wrong offset", {{eoe_header(0, false, 0, 3, 1), 32}, {eoe_header(0, true, 1, 2, 1), 40}}},
        {"wrong frame number",
         {{eoe_header(0, false, 0, 3, 1), 32}, {eoe_header(0, true, 1, 1, 2), 40}}},
        {"skipped fragment",
         {{eoe_header(0, false, 0, 3, 1), 32}, {eoe_header(0, true, 2, 1, 1), 40}}},
        {"middle fragment not a multiple of 32",
         {{eoe_header(0, false, 0, 3, 1), 30}, {eoe_header(0, true, 1, 1, 1), 40}}},
        {"longer than announced", {{eoe_header(0, true, 0, 1, 1), 60}}},
    };
    for (const BadFragmentCase &c : cases) {
        SCOPED_TRACE(c.name);
        make(1);
        address_all();
        Mailbox m = to_preop(1);
        for (const auto &frag : c.fragments) {
            Bytes p = frag.first;
            p.resize(p.size() + frag.second, 0xEE);
            mbx_write(&seg, station(1), &m, MBX_TYPE_EOE, p);
        }
        EXPECT_TRUE(io.tap_frames[0].empty());
        EXPECT_GE(slave(1)->frames_dropped, 1u);
        sim_segment_destroy(&seg);
        io.tap_frames[0].clear();
    }
}

TEST_F(Line, GroupMacTranslatedAtTheTap)
{
    make(1);
    address_all();
    Mailbox m = to_preop(1);
    const uint8_t group[6] = {0x01, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t tap[6] = {0x02, 0x5E, 0xC0, 0x00, 0x00, 0x01};
    mbx_write(&seg, station(1), &m, MBX_TYPE_EOE, set_ip_full(group, 0xC0A8030A, 0xFFFFFF00, 0));
    EXPECT_EQ(eoe_response(&seg, station(1), m, EOE_FRAME_SET_IP_RES), EOE_RESULT_SUCCESS);
    EXPECT_EQ(std::memcmp(slave(1)->tap_mac, tap, 6), 0) << "Linux refused the group address";

    // To the TAP: the given MAC becomes the TAP's (Ethernet and ARP target).
    Bytes to = arp_request(GATEWAY_MAC, 0xC0A80301, 0xC0A8030A);
    std::memcpy(&to[0], group, 6);
    std::memcpy(&to[ARP_TARGET_HW_OFFSET], group, 6);
    eoe_send(&seg, station(1), &m, to, 1472, 1);
    ASSERT_EQ(io.tap_frames[0].size(), 1u);
    EXPECT_EQ(std::memcmp(&io.tap_frames[0][0][0], tap, 6), 0);
    EXPECT_EQ(std::memcmp(&io.tap_frames[0][0][ARP_TARGET_HW_OFFSET], tap, 6), 0);
    EXPECT_EQ(std::memcmp(&io.tap_frames[0][0][6], GATEWAY_MAC, 6), 0);

    // From the TAP: the wire shows the given MAC (source and ARP sender).
    Bytes from = arp_request(tap, 0xC0A8030A, 0xC0A80301);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 0, from.data(), from.size()), 0);
    std::vector<Fragment> frags = eoe_receive(&seg, station(1), &m);
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(std::memcmp(&frags[0].data[6], group, 6), 0);
    EXPECT_EQ(std::memcmp(&frags[0].data[ARP_SENDER_HW_OFFSET], group, 6), 0);
}

// The TAP is a station with the assigned address: only that address is
// mapped (for a group address, which Linux refuses); every other destination
// reaches the slave's stack as the master wrote it, so that the kernel drops
// TCP in a broadcast or for another station, as a real device does.
TEST_F(Line, TapSeesDestinationsAsTheMasterWroteThem)
{
    struct Case {
        const char *name;
        uint8_t assigned[6]; // the slave's MAC from set-IP
        uint8_t dst[6];      // destination the master writes
        bool to_tap_mac;     // the TAP sees its own address (else dst unchanged)
    };
    const Case cases[] = {
        {"group address assigned, frame to it", {0x01, 0, 4, 3, 2, 1}, {0x01, 0, 4, 3, 2, 1}, true},
        {"group address assigned, broadcast",
         {0x01, 0, 4, 3, 2, 1},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         false},
        {"group address assigned, another slave's group address",
         {0x01, 0, 4, 3, 2, 1},
         {0x03, 0, 4, 3, 2, 1},
         false},
        {"group address assigned, another station",
         {0x01, 0, 4, 3, 2, 1},
         {0x02, 0, 0, 0, 0, 0x77},
         false},
        {"unicast assigned, broadcast",
         {0x02, 0, 4, 3, 2, 1},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         false},
        {"unicast assigned, another station", {0x02, 0, 4, 3, 2, 1}, {0x04, 0, 4, 3, 2, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(1);
        address_all();
        Mailbox m = to_preop(1);
        mbx_write(&seg, station(1), &m, MBX_TYPE_EOE,
                  set_ip_full(c.assigned, 0xC0A8030A, 0xFFFFFF00, 0));
        ASSERT_EQ(eoe_response(&seg, station(1), m, EOE_FRAME_SET_IP_RES), EOE_RESULT_SUCCESS);
        // A TCP segment for the slave's own IPv4 address.
        Bytes f(60, 0);
        std::memcpy(&f[ETH_DST_OFFSET], c.dst, 6);
        std::memcpy(&f[ETH_SRC_OFFSET], GATEWAY_MAC, 6);
        put_be16(&f[ETH_TYPE_OFFSET], ETHERTYPE_IPV4);
        f[14] = 0x45;
        f[23] = 6;
        put_be32(&f[26], 0xC0A80301);
        put_be32(&f[30], 0xC0A8030A);
        eoe_send(&seg, station(1), &m, f, 1472, 1);
        ASSERT_EQ(io.tap_frames[0].size(), 1u);
        Bytes expected = f;
        if (c.to_tap_mac) {
            std::memcpy(&expected[ETH_DST_OFFSET], slave(1)->tap_mac, 6);
        }
        EXPECT_EQ(io.tap_frames[0][0], expected) << "nothing else is rewritten";
        sim_segment_destroy(&seg);
        io.tap_frames[0].clear();
    }
}

TEST_F(Line, TapFramesWaitForPreOp)
{
    make(1);
    address_all();
    Bytes f(60, 0);
    EXPECT_EQ(sim_slave_frame_from_tap(&seg, 0, f.data(), f.size()), -ENETDOWN);
    to_preop(1);
    // One frame goes straight into the read mailbox, the queue holds the rest.
    for (int i = 0; i < SIM_EOE_TX_QUEUE + 1; ++i) {
        EXPECT_EQ(sim_slave_frame_from_tap(&seg, 0, f.data(), f.size()), 0);
    }
    EXPECT_FALSE(sim_slave_tap_room(&seg, 0));
    EXPECT_EQ(sim_slave_frame_from_tap(&seg, 0, f.data(), f.size()), -ENOBUFS);
}

// ---------------------------------------------------------------- faults

struct FaultCase {
    const char *name;
    const char *command;
    // What the master sees on slave 2 after: PRE-OP, set-IP, SAFE-OP, OP, INIT.
    uint8_t after_preop;
    int set_ip_result; // -1: no answer
    uint8_t after_op;
    uint8_t after_init;
    bool error_flag_at_start;
};

TEST_F(Line, FaultSwitches)
{
    const uint8_t E = AL_ERROR_FLAG;
    const FaultCase cases[] = {
        {"none", "", AL_STATE_PREOP, 0, AL_STATE_OP, AL_STATE_INIT, false},
        {"stay-init", "2:stay-init", AL_STATE_INIT | E, 0, AL_STATE_INIT | E, AL_STATE_INIT | E,
         false},
        {"stay-safeop", "2:stay-safeop", AL_STATE_PREOP, 0, AL_STATE_SAFEOP | E,
         AL_STATE_SAFEOP | E, false},
        {"refuse-safeop", "2:refuse-safeop", AL_STATE_PREOP, 0, AL_STATE_PREOP | E,
         AL_STATE_PREOP | E, false},
        {"error flag", "2:error=0x001B", AL_STATE_PREOP, 0, AL_STATE_OP, AL_STATE_INIT, true},
        {"eoe-refuse", "2:eoe-refuse=0x0201", AL_STATE_PREOP, 0x0201, AL_STATE_OP, AL_STATE_INIT,
         false},
        {"eoe-silent", "2:eoe-silent", AL_STATE_PREOP, -1, AL_STATE_OP, AL_STATE_INIT, false},
        {"mbx-stuck", "2:mbx-stuck", AL_STATE_PREOP, -1, AL_STATE_OP, AL_STATE_INIT, false},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        make(3);
        if (c.command[0] != 0) {
            ASSERT_EQ(sim_segment_command(&seg, c.command, nullptr, 0), 0);
        }
        address_all();
        const uint16_t st = station(2);
        Datagram s = one(&seg, dg_len(CMD_FPRD, st, REG_AL_STATUS, 2));
        EXPECT_EQ((s.data[0] & E) != 0, c.error_flag_at_start);
        Mailbox m{0x1000, 1486, 0x1000 + 1486, 1486};
        setup_mailboxes(&seg, st, m.out_start, m.out_len, m.in_start, m.in_len);
        // A master acknowledges whatever error it sees.
        const uint8_t ack = (s.data[0] & E) != 0 ? E : 0;
        s = request_state(&seg, st, static_cast<uint8_t>(AL_STATE_PREOP | ack));
        EXPECT_EQ(s.data[0], c.after_preop);
        if ((s.data[0] & AL_STATE_MASK) == AL_STATE_PREOP) {
            const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 2};
            mbx_write(&seg, st, &m, MBX_TYPE_EOE,
                      set_ip_full(mac, 0xC0A8030B, 0xFFFFFF00, 0xC0A80301));
            EXPECT_EQ(eoe_response(&seg, st, m, EOE_FRAME_SET_IP_RES), c.set_ip_result);
        }
        request_state(&seg, st, AL_STATE_SAFEOP);
        s = request_state(&seg, st, AL_STATE_OP);
        EXPECT_EQ(s.data[0], c.after_op);
        s = request_state(&seg, st, AL_STATE_INIT);
        EXPECT_EQ(s.data[0], c.after_init);
        // The neighbours never notice.
        EXPECT_EQ(one(&seg, dg_len(CMD_BRD, 0, REG_TYPE, 1)).wkc, 3);
        sim_segment_destroy(&seg);
    }
}

TEST_F(Line, SlaveDropsOffTheLineAndComesBack)
{
    make(3);
    address_all();
    ASSERT_EQ(sim_segment_command(&seg, "2:off", nullptr, 0), 0);
    std::vector<Datagram> r =
        exchange(&seg, {dg_len(CMD_BRD, 0, REG_TYPE, 1), dg_len(CMD_FPRD, station(2), REG_TYPE, 1),
                        dg_len(CMD_APRD, auto_inc(2), REG_STATION_ADDR, 2)});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].wkc, 2);
    EXPECT_EQ(r[0].adp, 2) << "it does not count";
    EXPECT_EQ(r[1].wkc, 0);
    EXPECT_EQ(get_le16(r[2].data.data()), station(3)) << "position 2 is now slave 3";
    Datagram dl = one(&seg, dg_len(CMD_FPRD, station(3), REG_DL_STATUS, 2));
    EXPECT_EQ(dl.wkc, 1);

    ASSERT_EQ(sim_segment_command(&seg, "2:on", nullptr, 0), 0);
    EXPECT_EQ(one(&seg, dg_len(CMD_BRD, 0, REG_TYPE, 1)).wkc, 3);
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, station(2), REG_TYPE, 1)).wkc, 1)
        << "it kept its station address";

    ASSERT_EQ(sim_segment_command(&seg, "3:cut", nullptr, 0), 0);
    EXPECT_EQ(one(&seg, dg_len(CMD_BRD, 0, REG_TYPE, 1)).wkc, 2);
    dl = one(&seg, dg_len(CMD_FPRD, station(2), REG_DL_STATUS, 2));
    EXPECT_EQ(get_le16(dl.data.data()) & (DL_LINK_PORT1 | DL_LOOP_PORT1), DL_LOOP_PORT1)
        << "the line ends at slave 2";
    ASSERT_EQ(sim_segment_command(&seg, "1:cut", nullptr, 0), 0);
    EXPECT_TRUE(exchange(&seg, {dg_len(CMD_BRD, 0, REG_TYPE, 1)}).empty())
        << "nothing on the line: no frame returns";
}

TEST_F(Line, MailboxSizeSwitchAndBadCommands)
{
    make(2);
    char reply[256];
    EXPECT_EQ(sim_segment_command(&seg, "2:mbx=128", reply, sizeof(reply)), 0);
    EXPECT_STREQ(reply, "ok\n");
    EXPECT_EQ(slave(2)->sii[SII_STD_TX_MBX_OFFSET], 0x1000 + 128);
    const char *bad[] = {"", "2", "3:off", "0:off", "2:bogus", "2:mbx=10", "2:error=abc", "x:off"};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(sim_segment_command(&seg, b, reply, sizeof(reply)), -EINVAL);
        EXPECT_EQ(std::strncmp(reply, "error", 5), 0);
    }
    EXPECT_EQ(sim_segment_command(&seg, "*:stay-init 1:no-stay-init", nullptr, 0), 0);
    EXPECT_FALSE(slave(1)->faults.stay_init);
    EXPECT_TRUE(slave(2)->faults.stay_init);
    EXPECT_EQ(sim_segment_command(&seg, "status", reply, sizeof(reply)), 0);
    EXPECT_NE(std::strstr(reply, "2 state=0x01"), nullptr);
}

// The whole read-mailbox window when SM1 shows full, else empty.
Bytes read_window(SimSegment *seg, uint16_t st, const Mailbox &m)
{
    Datagram s =
        one(seg, dg_len(CMD_FPRD, st, REG_SM_BASE + SM_READ_MBX * SM_REG_SIZE + SM_STATUS, 1));
    if ((s.data[0] & SM_STATUS_MBX_FULL) == 0) {
        return {};
    }
    Datagram d = one(seg, dg_len(CMD_FPRD, st, m.in_start, m.in_len));
    return d.wkc == 1 ? d.data : Bytes{};
}

std::string hex(const Bytes &b)
{
    std::string out;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof(two), "%02X", v);
        out += two;
    }
    return out;
}

// A hostile slave: injected messages leave the read mailbox byte for byte,
// however malformed, in order and ahead of the slave's own traffic, which
// then goes on with its own counter.
TEST_F(Line, InjectedMailboxMessagesGoOutExactlyAsGiven)
{
    make(2, 128);
    address_all();
    Mailbox m = to_preop(2);
    const Bytes too_long = {0xD0, 0x05, 0x00, 0x00, 0x00, 0x52, 0x00, 0x00, 0x00, 0x00};
    Bytes orphan = {0x24, 0x00, 0x00, 0x00, 0x00, 0x72}; // 4 + 32 bytes, counter 7
    const Bytes frag1 = eoe_header(EOE_FRAME_FRAGMENT, true, 1, 1, 3);
    orphan.insert(orphan.end(), frag1.begin(), frag1.end());
    orphan.resize(MBX_HEADER_LEN + 4 + 32, 0xAB);
    Bytes oversize(200, 0x5A); // more than the 128-byte window: cut to it

    Bytes own(60, 0x11);
    std::memcpy(&own[6], slave(2)->tap_mac, 6);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 1, own.data(), own.size()), 0);
    Bytes first = read_window(&seg, station(2), m); // the slave's own frame, counter 1
    ASSERT_FALSE(first.empty());
    EXPECT_EQ((first[MBX_TYPE_OFFSET] >> MBX_COUNTER_SHIFT) & MBX_COUNTER_MASK, 1);

    const std::string cmd = "2:mbx-inject=" + hex(too_long) + " 2:mbx-inject=" + hex(orphan) +
                            " 2:mbx-inject=" + hex(oversize);
    ASSERT_EQ(sim_segment_command(&seg, cmd.c_str(), nullptr, 0), 0);
    ASSERT_EQ(sim_slave_frame_from_tap(&seg, 1, own.data(), own.size()), 0);
    const Bytes *wants[] = {&too_long, &orphan, &oversize};
    for (const Bytes *want : wants) {
        Bytes got = read_window(&seg, station(2), m);
        Bytes padded = *want;
        padded.resize(m.in_len, 0);
        EXPECT_EQ(got, padded);
    }
    Bytes next = read_window(&seg, station(2), m);
    ASSERT_GE(next.size(), MBX_HEADER_LEN + EOE_HEADER_LEN + own.size());
    EXPECT_EQ((next[MBX_TYPE_OFFSET] >> MBX_COUNTER_SHIFT) & MBX_COUNTER_MASK, 2)
        << "the slave's own counter goes on";
    EXPECT_EQ(Bytes(next.begin() + 10, next.begin() + 10 + static_cast<long>(own.size())), own);
    EXPECT_TRUE(read_window(&seg, station(2), m).empty());
    EXPECT_TRUE(read_window(&seg, station(1), to_preop(1)).empty()) << "slave 1 untouched";

    // Queued before PRE-OP, served once the mailbox runs; the queue is bounded.
    sim_segment_destroy(&seg);
    make(1);
    address_all();
    ASSERT_EQ(sim_segment_command(&seg, "1:mbx-inject=0102", nullptr, 0), 0);
    Mailbox m1 = to_preop(1);
    Bytes early = read_window(&seg, station(1), m1);
    ASSERT_GE(early.size(), 2u);
    EXPECT_EQ(early[0], 0x01);
    EXPECT_EQ(early[1], 0x02);
    char reply[128];
    // The first goes straight into the empty read mailbox, the rest queue.
    for (int i = 0; i < SIM_MBX_INJECT_QUEUE + 1; ++i) {
        ASSERT_EQ(sim_segment_command(&seg, "1:mbx-inject=00", nullptr, 0), 0);
    }
    EXPECT_EQ(sim_segment_command(&seg, "1:mbx-inject=00", reply, sizeof(reply)), -ENOBUFS);
    EXPECT_NE(std::strstr(reply, "queue full"), nullptr) << reply;
    EXPECT_EQ(sim_segment_command(&seg, "1:no-mbx-inject", nullptr, 0), 0);
    read_window(&seg, station(1), m1); // the one already placed
    EXPECT_TRUE(read_window(&seg, station(1), m1).empty()) << "the queue was dropped";

    const std::string too_big = "1:mbx-inject=" + std::string(2 * (SIM_MBX_MAX_SIZE + 1), 'A');
    for (const char *bad : {"1:mbx-inject", "1:mbx-inject=", "1:mbx-inject=ABC", "1:mbx-inject=0G",
                            too_big.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sim_segment_command(&seg, bad, nullptr, 0), -EINVAL);
    }
}

// damage=P: the share of returned frames a bad cable spoils. Compared with
// an undamaged twin segment fed the same frames.
TEST_F(Line, DamageSpoilsAboutTheGivenShareOfReturnedFrames)
{
    auto run = [](const char *command, int frames, int *damaged, int *kinds) {
        SimSegment a{};
        SimSegment b{};
        TestIo io_a;
        TestIo io_b;
        SimSegmentConfig config;
        sim_segment_config_default(&config, 2);
        SimIo sa = make_io(&io_a);
        SimIo sb = make_io(&io_b);
        EXPECT_EQ(sim_segment_create(&a, &config, &sa), 0);
        EXPECT_EQ(sim_segment_create(&b, &config, &sb), 0);
        EXPECT_EQ(sim_segment_command(&a, command, nullptr, 0), 0);
        *damaged = 0;
        for (int i = 0; i < frames; ++i) {
            const Bytes f = build_frame(
                {dg(CMD_APWR, 0, REG_STATION_ADDR, le16(0x1001)), dg_len(CMD_BRD, 0, REG_TYPE, 8)});
            Bytes fa = f;
            Bytes fb = f;
            fa.resize(SIM_FRAME_BUFFER);
            fb.resize(SIM_FRAME_BUFFER);
            const size_t na = sim_segment_process_frame(&a, fa.data(), f.size());
            const size_t nb = sim_segment_process_frame(&b, fb.data(), f.size());
            fa.resize(na);
            fb.resize(nb);
            if (fa == fb) {
                continue;
            }
            ++*damaged;
            // Header, data and working counter of both datagrams.
            auto differs = [&](std::initializer_list<std::pair<size_t, size_t>> spans) {
                for (const auto &span : spans) {
                    if (std::memcmp(&fa[span.first], &fb[span.first], span.second) != 0) {
                        return true;
                    }
                }
                return false;
            };
            if (na < nb) {
                ++kinds[3];
            } else if (differs({{16, 10}, {30, 10}})) {
                ++kinds[2];
            } else if (differs({{28, 2}, {48, 2}})) {
                ++kinds[1];
            } else if (differs({{26, 2}, {40, 8}})) {
                ++kinds[0];
            }
        }
        // The slaves worked on the frames as sent: only the way back is spoiled.
        EXPECT_EQ(get_le16(a.slaves[0].mem + REG_STATION_ADDR), 0x1001);
        sim_segment_destroy(&a);
        sim_segment_destroy(&b);
    };
    int kinds[4] = {};
    int damaged = 0;
    run("damage=100", 400, &damaged, kinds);
    EXPECT_EQ(damaged, 400) << "every damage changes the frame";
    for (int k = 0; k < 4; ++k) {
        EXPECT_GT(kinds[k], 40) << "kind " << k << " (data, working counter, header, cut)";
    }
    run("damage=20", 2000, &damaged, kinds);
    EXPECT_GT(damaged, 300);
    EXPECT_LT(damaged, 500);
    run("damage=20 damage=0", 200, &damaged, kinds);
    EXPECT_EQ(damaged, 0) << "damage=0 clears";

    // The same seed gives the same damage.
    Bytes out[2];
    for (Bytes &o : out) {
        make(1);
        ASSERT_EQ(sim_segment_command(&seg, "damage=50 damage-seed=77", nullptr, 0), 0);
        for (int i = 0; i < 50; ++i) {
            Bytes f = build_frame({dg_len(CMD_BRD, 0, REG_TYPE, 16)});
            const size_t n = f.size();
            f.resize(SIM_FRAME_BUFFER);
            f.resize(sim_segment_process_frame(&seg, f.data(), n));
            o.insert(o.end(), f.begin(), f.end());
        }
        sim_segment_destroy(&seg);
    }
    EXPECT_EQ(out[0], out[1]);
    for (const char *bad :
         {"damage=101", "damage=-1", "damage", "damage-seed=x", "damage-seed=", "dmg=5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sim_segment_command(&seg, bad, nullptr, 0), -EINVAL);
    }
}

TEST_F(Line, EscResetSequenceRestoresPowerOn)
{
    make(1);
    address_all();
    for (uint8_t b : {0x52, 0x45, 0x53}) {
        one(&seg, dg(CMD_FPWR, station(1), REG_ESC_RESET, Bytes{b}));
    }
    EXPECT_EQ(one(&seg, dg_len(CMD_FPRD, station(1), REG_TYPE, 1)).wkc, 0) << "address gone";
    EXPECT_EQ(one(&seg, dg_len(CMD_APRD, 0, REG_STATION_ADDR, 2)).data, le16(0));
}

// ------------------------------------------------- the scripted master

// The exchange a master makes at start-up, on a line of 3 with a small
// mailbox on slave 3: count, address, identify, mailboxes, PRE-OP, set-IP,
// an ARP request in fragments and the reply.
TEST_F(Line, ScriptedMasterExchange)
{
    SimSegmentConfig config;
    sim_segment_config_default(&config, 3);
    config.mbx_size[2] = 128;
    SimIo sio = make_io(&io);
    ASSERT_EQ(sim_segment_create(&seg, &config, &sio), 0);

    Datagram count = one(&seg, dg_len(CMD_BRD, 0, REG_TYPE, 1));
    ASSERT_EQ(count.wkc, 3);
    address_all();
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const uint16_t st = station(k);
        Bytes id = sii_read(&seg, &io, st, SII_VENDOR_ID, nullptr);
        EXPECT_EQ(get_le32(&id[0]), SIM_VENDOR_ID);
        Mailbox m = to_preop(k);
        EXPECT_EQ(m.out_len, k == 3 ? 128 : 1486);
        EXPECT_EQ(m.in_start, 0x1000 + m.out_len);

        const uint32_t ip = 0xC0A8030A + static_cast<uint32_t>(k) - 1;
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0xAB, static_cast<uint8_t>(k)};
        mbx_write(&seg, st, &m, MBX_TYPE_EOE, set_ip_full(mac, ip, 0xFFFFFF00, 0xC0A80301));
        EXPECT_EQ(eoe_response(&seg, st, m, EOE_FRAME_SET_IP_RES), EOE_RESULT_SUCCESS);

        const Bytes arp = arp_request(GATEWAY_MAC, 0xC0A80301, ip);
        eoe_send(&seg, st, &m, arp, 32, static_cast<uint8_t>(k));
        ASSERT_EQ(io.tap_frames[k - 1].size(), 1u);
        EXPECT_EQ(io.tap_frames[k - 1][0], arp);

        Bytes reply = arp_request(mac, ip, 0xC0A80301);
        reply[21] = 0x02; // ARP reply
        ASSERT_EQ(sim_slave_frame_from_tap(&seg, k - 1, reply.data(), reply.size()), 0);
        std::vector<Fragment> frags = eoe_receive(&seg, st, &m);
        ASSERT_EQ(frags.size(), 1u);
        EXPECT_EQ(frags[0].data, reply);
    }
}

} // namespace
