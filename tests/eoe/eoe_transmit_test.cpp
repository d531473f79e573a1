// Transmit passes against the fake master: which slaves get a packet, in
// what order, with what header, and what becomes of the packet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_wire.h"
#include "eoe_test_support.h"

namespace
{

using Events = std::vector<std::string>;

constexpr uint32_t SLAVE_IP_10 = ip_of(192, 168, 3, 10);
constexpr uint32_t SLAVE_IP_11 = ip_of(192, 168, 3, 11);
constexpr uint32_t SLAVE_IP_12 = ip_of(192, 168, 3, 12);
constexpr uint32_t SLAVE_IP_20 = ip_of(192, 168, 3, 20);

std::atomic<int64_t> test_now_us{1700000000LL * 1000000};
int64_t test_clock()
{
    return test_now_us.load();
}

class TransmitTest : public EoeTest
{
  protected:
    void SetUp() override
    {
        EoeTest::SetUp();
        // Ready master with PRE-OP requested, bridge running.
        gateway_context.GatewayStatus.store(0x000B);
    }

    static void push_pc(const std::vector<uint8_t> &packet)
    {
        queue_push(adapter_ref(), QUEUE_TAG_TO_SLAVES, packet.data(),
                   static_cast<uint16_t>(packet.size()));
    }
    static void push_stack(const std::vector<uint8_t> &frame)
    {
        queue_push(stack_ref(), QUEUE_TAG_TO_SLAVES, frame.data(),
                   static_cast<uint16_t>(frame.size()));
    }
    static std::vector<uint16_t> sent_slaves()
    {
        std::vector<uint16_t> slaves;
        for (const FakeSend &send : fake_sends()) {
            slaves.push_back(send.slave);
        }
        return slaves;
    }
    static std::vector<uint8_t> pc_frame(const std::vector<uint8_t> &packet)
    {
        std::vector<uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                      0x01, 0x01, 0x01, 0x01, 0x01, 0x08, 0x00};
        frame.insert(frame.end(), packet.begin(), packet.end());
        return frame;
    }
};

TEST_F(TransmitTest, PacketGoesToTheSlaveOwningItsAddressWithPcHeader)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    std::vector<uint8_t> packet = ip_packet(1500, SLAVE_IP_10);
    push_pc(packet);

    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);

    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].slave, 1);
    EXPECT_EQ(sends[0].timeout, 200000);
    EXPECT_EQ(sends[0].frame, pc_frame(packet));
    EXPECT_EQ(fake_events(), (Events{"send 1 1514", "pause 10"}));
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
}

TEST_F(TransmitTest, HighestNumberedDuplicateIsChosen)
{
    gateway_context.slave_count.store(5);
    set_entry(2, SLAVE_IP_20);
    set_entry(4, SLAVE_IP_20);
    push_pc(ip_packet(60, SLAVE_IP_20));

    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{4}));
}

struct FanOutCase {
    const char *name;
    uint32_t destination;
    int slave_count;
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    Events events;
};

void PrintTo(const FanOutCase &test, std::ostream *out)
{
    *out << test.name;
}

class TransmitFanOutTest : public TransmitTest, public ::testing::WithParamInterface<FanOutCase>
{
};

TEST_P(TransmitFanOutTest, GoesToEveryEntryInUseInSlaveOrder)
{
    const FanOutCase &test = GetParam();
    gateway_context.slave_count.store(static_cast<uint16_t>(test.slave_count));
    for (const auto &[slave, address] : test.entries) {
        set_entry(slave, address);
    }
    push_pc(ip_packet(100, test.destination));

    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    EXPECT_EQ(fake_events(), test.events);
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, TransmitFanOutTest,
    ::testing::Values(FanOutCase{"subnet_broadcast",
                                 ip_of(192, 168, 3, 255),
                                 4,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}},
                                 {"send 1 114", "pause 10", "send 3 114", "pause 10"}},
                      // Entry 5 holds the address but lies above slave_count: not chosen,
                      // and not sent to either.
                      FanOutCase{"owner_above_slave_count",
                                 SLAVE_IP_20,
                                 4,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}, {5, SLAVE_IP_20}},
                                 {"send 1 114", "pause 10", "send 3 114", "pause 10"}},
                      // 200 slaves on the segment: the table ends at 127.
                      FanOutCase{"slave_count_above_table",
                                 ip_of(192, 168, 3, 99),
                                 200,
                                 {{5, SLAVE_IP_10}, {127, SLAVE_IP_12}},
                                 {"send 5 114", "pause 10", "send 127 114", "pause 10"}},
                      FanOutCase{"owner_is_entry_127",
                                 SLAVE_IP_12,
                                 200,
                                 {{5, SLAVE_IP_10}, {127, SLAVE_IP_12}},
                                 {"send 127 114", "pause 10"}}),
    CaseName<FanOutCase>);

TEST_F(TransmitTest, PcPacketGoesBeforeStackFrameWhichIsSentAsIs)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(3, SLAVE_IP_12);
    // The gateway's announcement: 03 01 and two MAC bytes at 30..33.
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t gateway_mac[6] = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t zero[6] = {};
    std::vector<uint8_t> announcement =
        arp_frame(broadcast, gateway_mac, 1, GATEWAY_IP_HOST, zero, GATEWAY_IP_HOST);
    push_stack(announcement);
    std::vector<uint8_t> packet = ip_packet(200, SLAVE_IP_12);
    push_pc(packet);

    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    EXPECT_EQ(fake_events(), (Events{"send 3 214", "pause 10"}));
    EXPECT_EQ(queue_length(stack_ref()), 1u);

    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].frame, pc_frame(packet));
    EXPECT_EQ(sends[1].slave, 1);
    EXPECT_EQ(sends[1].frame, announcement);
    EXPECT_EQ(sends[2].slave, 3);
    EXPECT_EQ(sends[2].frame, announcement);
    EXPECT_EQ(queue_length(stack_ref()), 0u);
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::idle);
}

TEST_F(TransmitTest, FailingSendIsRetriedEveryPassUntilAgedOut)
{
    clock_set_source(test_clock);
    gateway_context.slave_count.store(1);
    set_entry(1, SLAVE_IP_10);
    fake_master.default_send_result = 0;
    push_pc(ip_packet(100, SLAVE_IP_10));

    log_reset_repeats();
    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::send_failed);
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::send_failed);
    test_now_us += 500000; // exactly the age limit: still queued
    EXPECT_EQ(age_out_pass(adapter_ref()), 0);
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::send_failed);
    test_now_us += 1;
    EXPECT_EQ(age_out_pass(adapter_ref()), 1);
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::idle);
    // The log folds the repeats of one line into a count, written by the
    // next line that differs.
    log_message(LOG_INFO, LOG_CAT_GENERAL, "end of case");
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_lines(log, "[!] Error sending EOE: 0"), 1) << log;
    EXPECT_EQ(count_lines(log, "[!] Last message repeated 2 times"), 1) << log;
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1, 1, 1}));
}

struct LastSendCase {
    const char *name;
    std::vector<int> results; // of the sends to slaves 1 and 3
    EoeTransmitOutcome outcome;
    const char *line; // nullptr: no error line
    uint32_t left_queued;
};

void PrintTo(const LastSendCase &test, std::ostream *out)
{
    *out << test.name;
}

class TransmitLastSendTest : public TransmitTest, public ::testing::WithParamInterface<LastSendCase>
{
};

TEST_P(TransmitLastSendTest, OnlyTheLastSendOfAFanOutCounts)
{
    const LastSendCase &test = GetParam();
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(3, SLAVE_IP_12);
    for (int result : test.results) {
        fake_master.send_results.push_back(result);
    }
    push_pc(ip_packet(100, ip_of(192, 168, 3, 255)));

    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), test.outcome);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(log, "Error sending EOE"), test.line != nullptr ? 1 : 0) << log;
    if (test.line != nullptr) {
        EXPECT_EQ(count_lines(log, test.line), 1) << log;
    }
    EXPECT_EQ(queue_length(adapter_ref()), test.left_queued);
}

INSTANTIATE_TEST_SUITE_P(
    Results, TransmitLastSendTest,
    ::testing::Values(
        LastSendCase{"earlier_fails_last_succeeds", {-1, 1}, EoeTransmitOutcome::sent, nullptr, 0},
        LastSendCase{"earlier_succeeds_last_fails",
                     {1, -3},
                     EoeTransmitOutcome::send_failed,
                     "Error sending EOE: -3",
                     1}),
    CaseName<LastSendCase>);

TEST_F(TransmitTest, PacketForNoSlaveIsRemovedWithoutSendOrErrorLine)
{
    testing::internal::CaptureStderr();
    // No slaves at all: the announcement at a start without entries.
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t gateway_mac[6] = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t zero[6] = {};
    push_stack(arp_frame(broadcast, gateway_mac, 1, GATEWAY_IP_HOST, zero, GATEWAY_IP_HOST));
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::no_slave);
    EXPECT_EQ(queue_length(stack_ref()), 0u);

    // After a failed send, a packet for nobody must not inherit its result.
    gateway_context.slave_count.store(2);
    set_entry(1, SLAVE_IP_10);
    fake_master.send_results.push_back(0);
    push_pc(ip_packet(100, SLAVE_IP_10));
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::send_failed);
    clear_entries();
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::no_slave);
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    // Entries only above slave_count count as none as well.
    set_entry(3, SLAVE_IP_12);
    push_pc(ip_packet(100, SLAVE_IP_12));
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::no_slave);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(count_lines(log, "Error sending EOE"), 1) << log;
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
}

struct OversizeCase {
    const char *name;
    bool from_pc;
    size_t length;
    EoeTransmitOutcome outcome;
    int frame_length; // sent, when it fits
};

void PrintTo(const OversizeCase &test, std::ostream *out)
{
    *out << test.name;
}

class TransmitOversizeTest : public TransmitTest, public ::testing::WithParamInterface<OversizeCase>
{
};

TEST_P(TransmitOversizeTest, TxFrameIsNeverOverrun)
{
    const OversizeCase &test = GetParam();
    gateway_context.slave_count.store(1);
    set_entry(1, SLAVE_IP_10);
    if (test.from_pc) {
        push_pc(ip_packet(test.length, SLAVE_IP_10));
    } else {
        push_stack(pattern_frame(test.length, ETH_TYPE_ARP));
    }
    // tx_frame is followed by stack_frame in the record: a canary.
    std::memset(gateway_context.stack_frame, 0xA5, sizeof gateway_context.stack_frame);

    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), test.outcome);
    std::string log = testing::internal::GetCapturedStderr();

    for (uint8_t byte : gateway_context.stack_frame) {
        ASSERT_EQ(byte, 0xA5);
    }
    EXPECT_EQ(queue_length(adapter_ref()) + queue_length(stack_ref()), 0u);
    if (test.outcome == EoeTransmitOutcome::dropped_large) {
        EXPECT_TRUE(fake_sends().empty());
        EXPECT_EQ(count_lines(log, "[!]"), 1) << log;
        EXPECT_EQ(count_lines(log, std::to_string(test.length) + " bytes too long"), 1) << log;
    } else {
        ASSERT_EQ(fake_sends().size(), 1u);
        EXPECT_EQ(fake_sends()[0].frame.size(), static_cast<size_t>(test.frame_length));
        EXPECT_EQ(count_lines(log, "[!]"), 0) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, TransmitOversizeTest,
    ::testing::Values(OversizeCase{"pc_1522_fits", true, 1522, EoeTransmitOutcome::sent, 1536},
                      OversizeCase{"pc_1523", true, 1523, EoeTransmitOutcome::dropped_large, 0},
                      OversizeCase{"pc_65535", true, 65535, EoeTransmitOutcome::dropped_large, 0},
                      OversizeCase{"stack_1536_fits", false, 1536, EoeTransmitOutcome::sent, 1536},
                      OversizeCase{"stack_1537", false, 1537, EoeTransmitOutcome::dropped_large,
                                   0}),
    CaseName<OversizeCase>);

TEST_F(TransmitTest, FrameTooShortForAKeyMatchesNoSlave)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    set_entry(3, SLAVE_IP_12);
    // Leaves C0 A8 03 0B in bytes 30..33 of tx_frame.
    std::vector<uint8_t> packet = ip_packet(100, SLAVE_IP_11);
    push_pc(packet);
    ASSERT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    ASSERT_EQ(sent_slaves(), (std::vector<uint16_t>{2}));

    // 33- and 20-byte frames: byte 33, or all of 30..33, would be stale.
    push_pc(std::vector<uint8_t>(packet.begin(), packet.begin() + 19));
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    push_stack(pattern_frame(20, ETH_TYPE_ARP));
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{2, 1, 2, 3, 1, 2, 3}));
}

TEST_F(TransmitTest, ClosedMasterIsNotUsedAndPacketsWait)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(3, SLAVE_IP_12);
    push_pc(ip_packet(100, SLAVE_IP_10));
    push_stack(pattern_frame(42, ETH_TYPE_ARP));
    gateway_context.GatewayStatus.store(0x0006); // closed with the bridge running

    testing::internal::CaptureStderr();
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::master_closed);
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::master_closed);
    // Closed in the middle of a fan-out: the rest is not sent.
    gateway_context.GatewayStatus.store(0x000B);
    ASSERT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::sent);
    fake_master.close_after_sends = 1;
    EXPECT_EQ(eoe_transmit_pass(&gateway_context), EoeTransmitOutcome::master_closed);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fake_master.calls_while_closed, 0);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1, 1}));
    EXPECT_EQ(queue_length(stack_ref()), 1u);
    EXPECT_EQ(log, "");
}

} // namespace
