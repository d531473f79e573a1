// Receive passes against the fake master: which mailboxes are polled, and
// that what they hold reaches the hook and the queues.
#include <gtest/gtest.h>

#include "eoe_test_support.h"

namespace
{

using Events = std::vector<std::string>;

class ReceiveTest : public EoeTest
{
  protected:
    void SetUp() override
    {
        EoeTest::SetUp();
        gateway_context.GatewayStatus.store(0x000B);
        ecx_context.EOEhook = eoe_fragment_hook;
    }
    ec_mbxbuft mailbox{};
};

TEST_F(ReceiveTest, PollsEntriesInUseUpToSlaveCountWithAPauseAfterEach)
{
    gateway_context.slave_count.store(5);
    set_entry(2, ip_of(192, 168, 3, 11));
    set_entry(4, ip_of(192, 168, 3, 13));
    set_entry(6, ip_of(192, 168, 3, 15)); // above slave_count

    eoe_receive_pass(&gateway_context, &mailbox);

    EXPECT_EQ(fake_events(), (Events{"poll 2", "pause 10", "poll 4", "pause 10"}));
}

TEST_F(ReceiveTest, SlavesAbove127AreNeverPolled)
{
    gateway_context.slave_count.store(199);
    set_entry(3, ip_of(192, 168, 3, 12));
    set_entry(127, ip_of(192, 168, 3, 136));

    eoe_receive_pass(&gateway_context, &mailbox);

    EXPECT_EQ(fake_polls(), (std::vector<uint16_t>{3, 127}));
}

TEST_F(ReceiveTest, FragmentsFromTheMailboxesAreQueuedByType)
{
    gateway_context.slave_count.store(2);
    set_entry(1, ip_of(192, 168, 3, 10));
    set_entry(2, ip_of(192, 168, 3, 11));
    std::vector<uint8_t> ip_frame = pattern_frame(1514, ETH_TYPE_IPV4);
    std::vector<uint8_t> arp = pattern_frame(42, ETH_TYPE_ARP, 1);
    FragmentSpec first{.fragment = 0, .offset_field = 48, .frame_number = 2, .last = false};
    first.data.assign(ip_frame.begin(), ip_frame.begin() + 1472);
    FragmentSpec second{.fragment = 1, .offset_field = 46, .frame_number = 2, .last = true};
    second.data.assign(ip_frame.begin() + 1472, ip_frame.end());
    FragmentSpec single{.fragment = 0, .offset_field = 2, .frame_number = 3, .last = true};
    single.data = arp;
    fake_script_mailbox(1, make_mailbox(first));
    fake_script_mailbox(1, make_mailbox(second));
    fake_script_mailbox(2, make_mailbox(single));

    // One fragment per slave and pass: the ARP frame of slave 2 lands
    // between the two fragments of slave 1 and completes at once.
    eoe_receive_pass(&gateway_context, &mailbox);
    EXPECT_EQ(drain(stack_ref(), QUEUE_TAG_FROM_SLAVES), (std::vector<std::vector<uint8_t>>{arp}));
    // The single frame of slave 2 cleared the frame in progress.
    eoe_receive_pass(&gateway_context, &mailbox);
    EXPECT_EQ(gateway_context.fragment_trace.result, EOE_FRAGMENT_OUT_OF_SEQUENCE);
    EXPECT_TRUE(drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES).empty());

    fake_script_mailbox(1, make_mailbox(first));
    fake_script_mailbox(1, make_mailbox(second));
    eoe_receive_pass(&gateway_context, &mailbox);
    eoe_receive_pass(&gateway_context, &mailbox);
    EXPECT_EQ(drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES),
              (std::vector<std::vector<uint8_t>>{ip_frame}));
}

TEST_F(ReceiveTest, ClosedMasterIsNotPolled)
{
    gateway_context.slave_count.store(2);
    set_entry(1, ip_of(192, 168, 3, 10));
    gateway_context.GatewayStatus.store(0x0006);

    eoe_receive_pass(&gateway_context, &mailbox);

    EXPECT_TRUE(fake_events().empty());
    EXPECT_EQ(fake_master.calls_while_closed, 0);
}

TEST_F(ReceiveTest, WorkerWithStopFlagSetPollsNothing)
{
    gateway_context.slave_count.store(1);
    set_entry(1, ip_of(192, 168, 3, 10));
    gateway_context.eoe_stop_flag.store(true);

    EXPECT_EQ(eoe_receive_worker(&gateway_context), 0);
    EXPECT_TRUE(fake_events().empty());
}

} // namespace
