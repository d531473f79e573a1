// The read mailbox status of a whole line in one frame: which mailboxes
// hold something, and nothing claimed from a datagram whose working
// counter is not exactly one.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ecat/ec_wire.h"
#include "fixture.h"
#include "tshark.h"

namespace
{

constexpr uint16_t SM1_STATUS = EC_REG_SM0 + EC_SM_SIZE + EC_SM_STATUS_OFFSET;
constexpr uint8_t U = EC_MBX_STATE_UNKNOWN;
constexpr uint8_t E = EC_MBX_STATE_EMPTY;
constexpr uint8_t F = EC_MBX_STATE_FULL;

using MbxStatus = MasterTest;

std::vector<uint16_t> numbers(int first, int last)
{
    std::vector<uint16_t> out;
    for (int s = first; s <= last; ++s) {
        out.push_back(static_cast<uint16_t>(s));
    }
    return out;
}

// The station address slave (1-based) answers at, as configured.
uint16_t station_of(StubLink &link, int slave)
{
    return ec_get16(link.slaves[static_cast<size_t>(slave - 1)].mem + EC_REG_STADR);
}

TEST_F(MbxStatus, OneFrameReportsExactlyTheFullMailboxes)
{
    struct Case {
        const char *what;
        int line;
        std::vector<int> with_mail; // slaves whose read mailbox holds something
        size_t frames;
    };
    const Case cases[] = {
        {"one slave, empty", 1, {}, 1},
        {"one slave, full", 1, {1}, 1},
        {"16 slaves, two full", 16, {2, 16}, 1},
        {"64 slaves fill one frame", 64, {1, 33, 64}, 1},
        {"127 slaves take two frames", 127, {1, 64, 65, 127}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        bring_up(c.line);
        for (int s : c.with_mail) {
            link.slaves[static_cast<size_t>(s - 1)].outbox.push_back(
                mbx_eoe(EC_EOE_FRAG_DATA, 0, Bytes(20, 0x11)));
        }
        clear_sent();
        std::vector<uint16_t> slaves = numbers(1, c.line);
        std::vector<uint8_t> state(slaves.size(), 0xEE);
        EXPECT_EQ(ecx_mbxstatus(ctx, slaves.data(), c.line, state.data()),
                  static_cast<int>(c.with_mail.size()));
        EXPECT_EQ(frames_sent(), c.frames);
        std::vector<uint8_t> expected(slaves.size(), E);
        for (int s : c.with_mail) {
            expected[static_cast<size_t>(s - 1)] = F;
        }
        EXPECT_EQ(state, expected);
        // Each slave's status byte with one FPRD; no mailbox was read.
        std::vector<SeenDgram> seen = sent_dgrams(&link);
        ASSERT_EQ(seen.size(), slaves.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].cmd, EC_CMD_FPRD);
            EXPECT_EQ(seen[i].adp, station_of(link, static_cast<int>(i + 1)));
            EXPECT_EQ(seen[i].ado, SM1_STATUS);
            EXPECT_EQ(seen[i].data.size(), 1u);
        }
        for (int s : c.with_mail) {
            EXPECT_EQ(link.slaves[static_cast<size_t>(s - 1)].outbox.size(), 1u);
        }
    }
}

// Slave 2 is gone (nobody answers its address), slaves 3 and 4 share one
// address, and slave 5's answer comes back with a full status byte but a
// working counter of 0: none of them may be reported full or empty.
TEST_F(MbxStatus, WrongWorkingCounterIsUnknownNeverFullOrEmpty)
{
    bring_up(6);
    for (int s : {2, 3, 4, 5, 6}) {
        link.slaves[static_cast<size_t>(s - 1)].outbox.push_back(
            mbx_eoe(EC_EOE_FRAG_DATA, 0, Bytes(20, 0x22)));
    }
    ec_put16(link.slaves[1].mem + EC_REG_STADR, 0x7777);
    ec_put16(link.slaves[3].mem + EC_REG_STADR, station_of(link, 3));
    uint16_t forged = station_of(link, 5);
    link.tamper = [forged](Bytes &f) {
        size_t pos = EC_ETH_HEADER + EC_ECAT_HEADER;
        while (pos + EC_DGRAM_HEADER < f.size()) {
            uint16_t len = ec_get16(&f[pos + 6]) & EC_DGRAM_LEN_MASK;
            bool more = (ec_get16(&f[pos + 6]) & EC_DGRAM_MORE) != 0;
            if (ec_get16(&f[pos + 2]) == forged) {
                f[pos + EC_DGRAM_HEADER] = EC_SM_STATUS_MBX_FULL;
                ec_put16(&f[pos + EC_DGRAM_HEADER + len], 0);
            }
            pos += EC_DGRAM_HEADER + len + EC_WKC_SIZE;
            if (!more) {
                break;
            }
        }
    };
    std::vector<uint16_t> slaves = numbers(1, 6);
    uint8_t state[6];
    EXPECT_EQ(ecx_mbxstatus(ctx, slaves.data(), 6, state), 1);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 6), (std::vector<uint8_t>{E, U, U, U, U, F}));
}

// Slaves 1 to 4 have FMMUs: configuration maps their SM1 status, and one
// logical read in the same frame as slave 5's own status read gives the
// line's. When a mapped slave does not answer, the logical read comes up
// short; whose byte is missing is unknown, so each mapped slave is read
// on its own: only the silent one is unknown.
TEST_F(MbxStatus, MappedStatusIsOneLogicalReadReadAgainOneByOneWhenShort)
{
    stub_line(&link, 5);
    for (int s = 0; s < 4; ++s) {
        link.slaves[static_cast<size_t>(s)].mem[EC_REG_FMMU_COUNT] = 8;
    }
    ASSERT_GT(ecx_init(ctx, "stub0"), 0);
    ASSERT_EQ(ecx_config_init(ctx, 0), 5);
    for (int s : {2, 5}) {
        link.slaves[static_cast<size_t>(s - 1)].outbox.push_back(
            mbx_eoe(EC_EOE_FRAG_DATA, 0, Bytes(20, 0x44)));
    }
    std::vector<uint16_t> slaves = numbers(1, 5);
    uint8_t state[5];
    clear_sent();
    EXPECT_EQ(ecx_mbxstatus(ctx, slaves.data(), 5, state), 2);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 5), (std::vector<uint8_t>{E, F, E, E, F}));
    EXPECT_EQ(frames_sent(), 1u);
    auto d = sent_dgrams(&link);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].cmd, EC_CMD_FPRD);
    EXPECT_EQ(d[0].adp, station_of(link, 5));
    EXPECT_EQ(d[1].cmd, EC_CMD_LRD);
    EXPECT_EQ(d[1].adp | (d[1].ado << 16), EC_MBXSTATUS_LOGICAL + 1);
    EXPECT_EQ(d[1].data.size(), 4u) << "one byte for each of slaves 1 to 4";

    // A part of the line asked for still counts every mapped slave the
    // logical read spans.
    const uint16_t some[] = {4, 1};
    EXPECT_EQ(ecx_mbxstatus(ctx, some, 2, state), 0);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 2), (std::vector<uint8_t>{E, E}));

    // Slave 3 falls silent: its FMMU no longer maps.
    link.slaves[2].mem[EC_REG_FMMU0 + 7 * EC_FMMU_SIZE + 12] = 0;
    clear_sent();
    EXPECT_EQ(ecx_mbxstatus(ctx, slaves.data(), 5, state), 2);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 5), (std::vector<uint8_t>{E, F, E, E, F}))
        << "its own status read still answers";
    EXPECT_EQ(frames_sent(), 2u) << "the logical read, then the mapped slaves one by one";
    ec_put16(link.slaves[2].mem + EC_REG_STADR, 0x7777); // now gone altogether
    EXPECT_EQ(ecx_mbxstatus(ctx, slaves.data(), 5, state), 2);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 5), (std::vector<uint8_t>{E, F, U, E, F}));
}

TEST_F(MbxStatus, NoAnswerNoSlaveOrNoMasterClaimNothing)
{
    bring_up(3);
    link.slaves[1].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0, Bytes(20, 0x33)));
    uint8_t state[4];

    // The frame lost on the way: one attempt, all unknown, nothing full.
    link.drop_next = 1;
    const uint16_t line[] = {1, 2, 3};
    EXPECT_EQ(ecx_mbxstatus(ctx, line, 3, state), 0);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 3), (std::vector<uint8_t>{U, U, U}));

    // Numbers outside the line, and a slave without a read mailbox, are not
    // asked; the others still are.
    ctx->slavelist[3].mbx_rl = 0;
    clear_sent();
    const uint16_t mixed[] = {0, 2, 3, 99};
    EXPECT_EQ(ecx_mbxstatus(ctx, mixed, 4, state), 1);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 4), (std::vector<uint8_t>{U, F, U, U}));
    EXPECT_EQ(sent_dgrams(&link).size(), 1u);

    // More slaves than a line can hold.
    std::vector<uint16_t> many(EC_MAX_SLAVES + 1, 1);
    std::vector<uint8_t> big(many.size(), 0xEE);
    EXPECT_LT(ecx_mbxstatus(ctx, many.data(), static_cast<int>(many.size()), big.data()), 0);

    // A closed master sends nothing.
    ecx_close(ctx);
    clear_sent();
    EXPECT_EQ(ecx_mbxstatus(ctx, line, 3, state), EC_ERR_CLOSED);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 3), (std::vector<uint8_t>{U, U, U}));
    EXPECT_EQ(frames_sent(), 0u);
}

TEST_F(MbxStatus, FramesDecodeCleanly)
{
#ifdef _WIN32
    GTEST_SKIP() << "tshark is a Linux program here; the Linux build decodes these frames";
#endif
    if (access(TSHARK, X_OK) != 0) {
        GTEST_SKIP() << "tshark not installed";
    }
    bring_up(127);
    link.slaves[99].outbox.push_back(mbx_eoe(EC_EOE_FRAG_DATA, 0, Bytes(20, 0x44)));
    link.wire.clear();
    std::vector<uint16_t> slaves = numbers(1, 127);
    std::vector<uint8_t> state(127);
    EXPECT_EQ(ecx_mbxstatus(ctx, slaves.data(), 127, state.data()), 1);
    char path[] = "/tmp/ecat-mbxstatus-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(stub_write_pcap(&link, path));
    std::string file = path;
    EXPECT_EQ(run_shell(std::string(TSHARK) + " -r " + file +
                        " -Y '_ws.malformed || _ws.expert' 2>/dev/null"),
              "");
    // Sent and back: 127 status reads each way, every one an FPRD of
    // 0x080D, in two frames each way.
    EXPECT_EQ(link.wire.size(), 4u);
    std::string reads =
        run_shell(std::string(TSHARK) + " -r " + file +
                  " -T fields -e ecat.ado 2>/dev/null | tr ',' '\\n' | grep -c '^0x080d$'");
    EXPECT_EQ(std::stoi(reads), 2 * 127);
    std::string cmds = run_shell(std::string(TSHARK) + " -r " + file +
                                 " -T fields -e ecat.cmd 2>/dev/null | tr ',' '\\n' | sort -u");
    EXPECT_EQ(cmds, "0x04\n") << "FPRD only";
    unlink(path);
}

} // namespace
