// EoE sends whose write mailbox check travels with the write: one frame per
// fragment, the write's working counter telling whether the mailbox took
// it, the same mailboxes delivered as by the plain send, and a wire that
// Wireshark decodes.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ecat/ec_wire.h"
#include "fixture.h"
#include "tshark.h"

namespace
{

constexpr uint16_t SM0_STATUS = EC_REG_SM0 + EC_SM_STATUS_OFFSET;
constexpr uint16_t MBX_START = 0x1000; // where stub_line puts the write mailbox

using CombinedSend = MasterTest;

Bytes frame_of(size_t length)
{
    Bytes frame(length);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01}; // a station, not a group
    std::copy(source, source + 6, frame.begin() + 6);
    frame[12] = 0x88;
    frame[13] = 0xB5; // local experimental EtherType: no payload dissected
    return frame;
}

std::vector<std::vector<SeenDgram>> datagrams_per_frame(StubLink &link)
{
    std::lock_guard<std::mutex> guard(link.lock);
    std::vector<std::vector<SeenDgram>> out;
    for (const Bytes &f : link.sent) {
        out.push_back(parse_frame(f));
    }
    return out;
}

uint16_t station_of(StubLink &link, int slave)
{
    return ec_get16(link.slaves[static_cast<size_t>(slave - 1)].mem + EC_REG_STADR);
}

struct LayoutCase {
    const char *what;
    uint16_t mbx;
    int frame;
    int fragments;
    bool with_status; // the status read fits the frame beside the write
};

const LayoutCase LAYOUTS[] = {
    {"small mailbox, many fragments", 128, 1514, 16, true},
    {"small mailbox, one fragment", 128, 60, 1, true},
    {"largest window that leaves room for the status", 1473, 1514, 2, true},
    {"full-size mailbox: the write alone", 1486, 1514, 2, false},
};

// Slave 1 gets the frame through the plain send, slave 2 through the
// combined one: the same mailboxes arrive, in half the frames.
TEST_F(CombinedSend, OneFramePerFragmentSameMailboxesAsThePlainSend)
{
    for (const LayoutCase &c : LAYOUTS) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        bring_up(2, c.mbx);
        Bytes frame = frame_of(static_cast<size_t>(c.frame));
        clear_sent();
        ASSERT_EQ(ecx_EOEsend(ctx, 1, 0, c.frame, frame.data(), EC_TIMEOUTTXM), c.fragments);
        let_slaves_work();
        // The plain send: a status read, then the write, per fragment.
        std::vector<std::vector<SeenDgram>> plain = datagrams_per_frame(link);
        ASSERT_EQ(plain.size(), static_cast<size_t>(2 * c.fragments + 1));
        for (int k = 0; k < c.fragments; ++k) {
            ASSERT_EQ(plain[2 * k].size(), 1u);
            EXPECT_EQ(plain[2 * k][0].cmd, EC_CMD_FPRD);
            EXPECT_EQ(plain[2 * k][0].ado, SM0_STATUS);
            ASSERT_EQ(plain[2 * k + 1].size(), 1u);
            EXPECT_EQ(plain[2 * k + 1][0].cmd, EC_CMD_FPWR);
        }

        clear_sent();
        ASSERT_EQ(ecx_EOEsend_combined(ctx, 2, 0, c.frame, frame.data(), EC_TIMEOUTTXM),
                  c.fragments);
        std::vector<std::vector<SeenDgram>> combined = datagrams_per_frame(link);
        ASSERT_EQ(combined.size(), static_cast<size_t>(c.fragments));
        for (const std::vector<SeenDgram> &dgrams : combined) {
            ASSERT_EQ(dgrams.size(), c.with_status ? 2u : 1u);
            const SeenDgram &write = dgrams.back();
            EXPECT_EQ(write.cmd, EC_CMD_FPWR);
            EXPECT_EQ(write.adp, station_of(link, 2));
            EXPECT_EQ(write.ado, MBX_START);
            EXPECT_EQ(write.data.size(), c.mbx) << "the whole window";
            if (c.with_status) {
                EXPECT_EQ(dgrams[0].cmd, EC_CMD_FPRD);
                EXPECT_EQ(dgrams[0].adp, station_of(link, 2));
                EXPECT_EQ(dgrams[0].ado, SM0_STATUS);
                EXPECT_EQ(dgrams[0].data.size(), 1u);
            }
        }
        let_slaves_work();
        EXPECT_EQ(link.slaves[1].received, link.slaves[0].received);
        EXPECT_EQ(link.slaves[1].received.size(), static_cast<size_t>(c.fragments));
    }
}

// A write into a full mailbox is refused (working counter 0) and written
// again once the slave has taken the one before: every fragment arrives
// exactly once, in order.
TEST_F(CombinedSend, BusyMailboxIsWrittenAgainUntilTakenNeverTwice)
{
    bring_up(2, 128);
    link.slaves[0].mbx_busy_polls = 3;
    link.slaves[1].mbx_busy_polls = 3;
    Bytes frame = frame_of(300);
    EXPECT_EQ(ecx_EOEsend(ctx, 1, 0, 300, frame.data(), EC_TIMEOUTTXM), 3); // 96, 96, 108
    clear_sent();
    EXPECT_EQ(ecx_EOEsend_combined(ctx, 2, 0, 300, frame.data(), EC_TIMEOUTTXM), 3);
    EXPECT_GT(datagrams_per_frame(link).size(), 3u) << "refused writes were repeated";
    // The last is still in the mailbox, as after the plain send.
    ASSERT_EQ(link.slaves[1].received.size(), 2u);
    EXPECT_EQ(link.slaves[1].received, link.slaves[0].received);
    EXPECT_TRUE(link.slaves[1].mbx_in_full);
    EXPECT_EQ(link.slaves[1].mbx_in, link.slaves[0].mbx_in);
}

struct FailureCase {
    const char *what;
    bool answer;     // the line answers at all
    bool stuck;      // the slave never takes its mailbox
    const char *log; // the line that names the failure
};

TEST_F(CombinedSend, MailboxNeverFreeOrSlaveSilentGivesUpAfterItsTimeout)
{
    const FailureCase cases[] = {
        {"mailbox never freed", true, true, "mailbox not free in time"},
        {"no answer", false, false, "slave does not answer"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        bring_up(1, 128);
        Bytes frame = frame_of(300);
        // The first fragment fills the mailbox of a slave that then stops.
        link.slaves[0].mbx_busy_polls = 1 << 30;
        link.answer = c.answer;
        testing::internal::CaptureStderr();
        int64_t t0 = link.now;
        EXPECT_EQ(ecx_EOEsend_combined(ctx, 1, 0, 300, frame.data(), 50000), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GE(link.now - t0, 50000);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST_F(CombinedSend, DecodesCleanlyInWireshark)
{
#ifdef _WIN32
    GTEST_SKIP() << "tshark is a Linux program here; the Linux build decodes these frames";
#endif
    if (access(TSHARK, X_OK) != 0) {
        GTEST_SKIP() << "tshark not installed";
    }
    for (const LayoutCase &c : LAYOUTS) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        bring_up(1, c.mbx);
        link.wire.clear();
        Bytes frame = frame_of(static_cast<size_t>(c.frame));
        ASSERT_EQ(ecx_EOEsend_combined(ctx, 1, 0, c.frame, frame.data(), EC_TIMEOUTTXM),
                  c.fragments);
        let_slaves_work();
        char path[] = "/tmp/ecat-combined-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_TRUE(stub_write_pcap(&link, path));
        std::string file = path;
        std::string bad = run_shell(std::string(TSHARK) + " -r " + file +
                                    " -Y '_ws.malformed || _ws.expert' -T fields -e frame.number "
                                    "-e _ws.expert.message 2>/dev/null");
        EXPECT_EQ(bad, "") << "malformed or noted frames";
        std::string total =
            run_shell(std::string(TSHARK) + " -r " + file + " -Y ecat 2>/dev/null | wc -l");
        EXPECT_EQ(std::stoul(total), link.wire.size()) << "every frame decodes as EtherCAT";
        // Each fragment twice on the wire: sent, and back from the line.
        std::string fragments = run_shell(std::string(TSHARK) + " -r " + file +
                                          " -Y 'ecat_mailbox.eoe.fragno' 2>/dev/null | wc -l");
        EXPECT_EQ(std::stoi(fragments), 2 * c.fragments);
        unlink(path);
    }
}

} // namespace
