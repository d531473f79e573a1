// Transmit passes against the fake master: which slaves get a packet, in
// what order, with what header, and what becomes of the packet.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "diag/clock.h"
#include "eoe/eoe_wire.h"
#include "eoe_test_support.h"
#include "queue/queue_os.h"
#include "tests/foundation/test_clock.h"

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

// The monotonic clock of the holds and the neighbour table, stepped by hand.
std::atomic<int64_t> mono_now_us{5000000};
int64_t test_monotonic()
{
    return mono_now_us.load();
}

std::vector<int64_t> pause_deadlines; // of every pause, in order (one thread)

// A pause moves the test's clock to its deadline, as a sleep would.
void pause_on_test_clock(int64_t deadline_us)
{
    pause_deadlines.push_back(deadline_us);
    fake_pause_left(deadline_us);
    if (deadline_us > mono_now_us.load()) {
        mono_now_us.store(deadline_us);
    }
}

// The sends as they happen with the build's pace: each followed by its
// pause, or by none when unpaced.
Events paced(const Events &sends)
{
    Events events;
    for (const std::string &send : sends) {
        events.push_back(send);
        if (EOE_PAUSE_MS_DEFAULT != 0) {
            events.push_back("pause " + std::to_string(EOE_PAUSE_MS_DEFAULT));
        }
    }
    return events;
}

using Mac = std::array<uint8_t, 6>;
const Mac BROADCAST_MAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Mac GATEWAY_MAC = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
const Mac DEVICE_MAC = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x07}; // a station behind a slave
constexpr uint32_t DEVICE_IP = ip_of(192, 168, 3, 50);

Mac slave_mac(uint16_t slave)
{
    Mac mac{};
    eoe_mac_of(slave, mac.data());
    return mac;
}

Mac destination_of(const FakeSend &send)
{
    Mac mac{};
    std::memcpy(mac.data(), send.frame.data(), 6);
    return mac;
}

Mac source_of(const FakeSend &send)
{
    Mac mac{};
    std::memcpy(mac.data(), send.frame.data() + 6, 6);
    return mac;
}

class TransmitTest : public EoeTest
{
  protected:
    void SetUp() override
    {
        EoeTest::SetUp();
        eoe_transmit_reset(&gateway_context.transmit);
        neighbour_clear(&gateway_context.neighbours);
        eoe_stats_clear(&gateway_context.stats);
        mono_now_us.store(5000000);
        test_clock_set_monotonic(test_monotonic);
        test_clock_set_sleep_until(pause_on_test_clock);
        pause_deadlines.clear();
        eoe_pace_start(&gateway_context.transmit.pace, EOE_PAUSE_MS_DEFAULT);
        // Ready master with PRE-OP requested, bridge running.
        gateway_context.GatewayStatus.store(0x000B);
    }
    void TearDown() override
    {
        test_clock_set_monotonic(nullptr);
        EoeTest::TearDown();
    }

    // A frame for every slave goes one slave per pass: the pass that takes a
    // packet and those that follow while its fan-out runs (with nothing else
    // queued, they serve its slaves). The last pass's outcome.
    static EoeTransmitOutcome send_packet()
    {
        EoeTransmitOutcome outcome = eoe_transmit_pass(&gateway_context);
        for (int pass = 0;
             pass < 2 * EOE_TABLE_SIZE && eoe_fan_out_pending(&gateway_context.transmit); ++pass) {
            outcome = eoe_transmit_pass(&gateway_context);
        }
        return outcome;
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
    // The PC's packet as it leaves: to the station, from the gateway, IPv4.
    static std::vector<uint8_t> pc_frame(const std::vector<uint8_t> &packet, const Mac &to)
    {
        std::vector<uint8_t> frame(to.begin(), to.end());
        frame.insert(frame.end(), GATEWAY_MAC.begin(), GATEWAY_MAC.end());
        frame.push_back(0x08);
        frame.push_back(0x00);
        frame.insert(frame.end(), packet.begin(), packet.end());
        return frame;
    }
    // The gateway's request for an unknown station.
    static std::vector<uint8_t> who_has(uint32_t ip)
    {
        const uint8_t zero[6] = {};
        return arp_frame(BROADCAST_MAC.data(), GATEWAY_MAC.data(), 1, GATEWAY_IP_HOST, zero, ip);
    }
    static std::vector<uint8_t> reply_to(const Mac &to, uint32_t ip)
    {
        return arp_frame(to.data(), GATEWAY_MAC.data(), 2, GATEWAY_IP_HOST, to.data(), ip);
    }
    static void learn(uint32_t ip, const Mac &mac, uint16_t slave)
    {
        neighbour_learn(&gateway_context.neighbours, ip, mac.data(), slave,
                        monotonic_microseconds());
    }
    // An entry whose slave took its parameters at the start: the bridge
    // start seeds the station it gave the slave.
    static void set_entry(uint16_t slave, uint32_t address)
    {
        EoeTest::set_entry(slave, address);
        learn(address, slave_mac(slave), slave);
    }
};

// An entry accepted while the bridge runs (or whose slave was not given
// its parameters): the slave is known, its station address is not.
TEST_F(TransmitTest, EntryWithoutKnownStationGoesToItsSlaveBroadcastAndIsAskedFor)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    EoeTest::set_entry(2, SLAVE_IP_11);
    std::vector<uint8_t> packet = ip_packet(100, SLAVE_IP_11);
    push_pc(packet);
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].slave, 2);
    EXPECT_EQ(sends[0].frame, pc_frame(packet, BROADCAST_MAC));
    EXPECT_EQ(sends[1].slave, 2);
    EXPECT_EQ(sends[1].frame, who_has(SLAVE_IP_11));

    // Its answer (learned by the receive path) makes it a station.
    const Mac actual = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    learn(SLAVE_IP_11, actual, 2);
    push_pc(packet);
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    sends = fake_sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[2].slave, 2);
    EXPECT_EQ(sends[2].frame, pc_frame(packet, actual));
}

TEST_F(TransmitTest, PacketGoesToTheSlaveOwningItsAddressFromTheGatewayStation)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    std::vector<uint8_t> packet = ip_packet(1500, SLAVE_IP_10);
    push_pc(packet);

    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);

    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].slave, 1);
    EXPECT_EQ(sends[0].timeout, 200000);
    // 01:00:04:03:02:01 is the address the gateway gave slave 1.
    EXPECT_EQ(sends[0].frame, pc_frame(packet, slave_mac(1)));
    EXPECT_EQ(fake_events(), paced({"send 1 1514"}));
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    const EoeSlaveStats &row = gateway_context.stats.slaves[1];
    EXPECT_EQ(row.frames_to_slave.load(), 1u);
    EXPECT_EQ(row.bytes_to_slave.load(), 1514u);
}

TEST_F(TransmitTest, HighestNumberedDuplicateIsChosen)
{
    gateway_context.slave_count.store(5);
    EoeTest::set_entry(2, SLAVE_IP_20);
    EoeTest::set_entry(4, SLAVE_IP_20);
    push_pc(ip_packet(60, SLAVE_IP_20));

    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{4, 4})); // the packet, then who-has
}

struct FanOutCase {
    const char *name;
    uint32_t destination;
    int slave_count;
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    Mac to;
    Events sends; // the packet's, then the request's (42 bytes) if any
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
    std::vector<uint8_t> packet = ip_packet(100, test.destination);
    push_pc(packet);

    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(fake_events(), paced(test.sends));
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    for (const FakeSend &send : fake_sends()) {
        EXPECT_EQ(source_of(send), GATEWAY_MAC);
        if (send.frame.size() == 114) {
            EXPECT_EQ(send.frame, pc_frame(packet, test.to));
        } else {
            EXPECT_EQ(send.frame, who_has(test.destination));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, TransmitFanOutTest,
    ::testing::Values(FanOutCase{"subnet_broadcast",
                                 ip_of(192, 168, 3, 255),
                                 4,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}},
                                 BROADCAST_MAC,
                                 {"send 1 114", "send 3 114"}},
                      FanOutCase{"limited_broadcast",
                                 0xFFFFFFFFu,
                                 3,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}},
                                 BROADCAST_MAC,
                                 {"send 1 114", "send 3 114"}},
                      FanOutCase{"multicast_group_address",
                                 ip_of(224, 0, 0, 251),
                                 3,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}},
                                 {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB},
                                 {"send 1 114", "send 3 114"}},
                      // Off the gateway's subnet: nobody there to ask.
                      FanOutCase{"outside_the_subnet",
                                 ip_of(10, 1, 2, 3),
                                 3,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}},
                                 BROADCAST_MAC,
                                 {"send 1 114", "send 3 114"}},
                      // Entry 5 holds the address but lies above slave_count: not chosen,
                      // not sent to, and the address is asked for.
                      FanOutCase{"owner_above_slave_count",
                                 SLAVE_IP_20,
                                 4,
                                 {{1, SLAVE_IP_10}, {3, SLAVE_IP_12}, {5, SLAVE_IP_20}},
                                 BROADCAST_MAC,
                                 {"send 1 114", "send 3 114", "send 1 42", "send 3 42"}},
                      // 200 slaves on the segment: the table ends at 127.
                      FanOutCase{"slave_count_above_table",
                                 ip_of(192, 168, 3, 99),
                                 200,
                                 {{5, SLAVE_IP_10}, {127, SLAVE_IP_12}},
                                 BROADCAST_MAC,
                                 {"send 5 114", "send 127 114", "send 5 42", "send 127 42"}},
                      FanOutCase{"owner_is_entry_127",
                                 SLAVE_IP_12,
                                 200,
                                 {{5, SLAVE_IP_10}, {127, SLAVE_IP_12}},
                                 slave_mac(127),
                                 {"send 127 114"}}),
    CaseName<FanOutCase>);

// Where a learned station sends the PC's packet, and when it stops doing so.
struct NeighbourCase {
    const char *name;
    uint16_t learned_through; // 0: nothing learned
    int64_t age_us;           // since it was learned
    std::vector<uint16_t> slaves;
    Mac to;
};

void PrintTo(const NeighbourCase &test, std::ostream *out)
{
    *out << test.name;
}

class TransmitNeighbourTest : public TransmitTest,
                              public ::testing::WithParamInterface<NeighbourCase>
{
};

TEST_P(TransmitNeighbourTest, DeviceBehindASlaveIsReachedThroughThatSlaveAlone)
{
    const NeighbourCase &test = GetParam();
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    set_entry(3, SLAVE_IP_12);
    if (test.learned_through != 0) {
        learn(DEVICE_IP, DEVICE_MAC, test.learned_through);
    }
    mono_now_us += test.age_us;
    std::vector<uint8_t> packet = ip_packet(200, DEVICE_IP);
    push_pc(packet);

    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    std::vector<uint16_t> packet_slaves;
    for (const FakeSend &send : fake_sends()) {
        if (send.frame.size() == 214) {
            packet_slaves.push_back(send.slave);
            EXPECT_EQ(send.frame, pc_frame(packet, test.to));
        }
    }
    EXPECT_EQ(packet_slaves, test.slaves);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, TransmitNeighbourTest,
    ::testing::Values(
        NeighbourCase{"unknown", 0, 0, {1, 2, 3}, BROADCAST_MAC},
        NeighbourCase{"learned_behind_slave_2", 2, 0, {2}, DEVICE_MAC},
        NeighbourCase{"learned_just_before_expiry", 2, EOE_NEIGHBOUR_LIFETIME_US, {2}, DEVICE_MAC},
        NeighbourCase{"expired", 2, EOE_NEIGHBOUR_LIFETIME_US + 1, {1, 2, 3}, BROADCAST_MAC},
        // Learned through a slave that has no EoE address (any more).
        NeighbourCase{"through_a_slave_without_entry", 5, 0, {1, 2, 3}, BROADCAST_MAC}),
    CaseName<NeighbourCase>);

TEST_F(TransmitTest, UnknownStationIsAskedForAtMostOnceASecond)
{
    gateway_context.slave_count.store(2);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    auto requests = [] {
        int count = 0;
        for (const FakeSend &send : fake_sends()) {
            count += send.frame == who_has(DEVICE_IP) ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 5; ++i) {
        push_pc(ip_packet(100, DEVICE_IP));
        ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
        mono_now_us += 100000;
    }
    EXPECT_EQ(requests(), 2); // at 0 and (now) one per slave
    mono_now_us += 500000;    // 1 s after the first request
    push_pc(ip_packet(100, DEVICE_IP));
    ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(requests(), 4);

    // Once it answered, it is sent to directly and asked for no more.
    learn(DEVICE_IP, DEVICE_MAC, 2);
    mono_now_us += 2000000;
    push_pc(ip_packet(100, DEVICE_IP));
    ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(requests(), 4);
    EXPECT_EQ(fake_sends().back().slave, 2);
    EXPECT_EQ(destination_of(fake_sends().back()), DEVICE_MAC);
}

// The stack's frames go to the station whose address they carry.
struct StackRouteCase {
    const char *name;
    Mac to;
    std::vector<uint16_t> slaves;
};

void PrintTo(const StackRouteCase &test, std::ostream *out)
{
    *out << test.name;
}

class TransmitStackRouteTest : public TransmitTest,
                               public ::testing::WithParamInterface<StackRouteCase>
{
};

TEST_P(TransmitStackRouteTest, StackFrameIsSentAsIsToTheSlaveItIsFor)
{
    const StackRouteCase &test = GetParam();
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    set_entry(3, SLAVE_IP_12);
    learn(DEVICE_IP, DEVICE_MAC, 2);
    std::vector<uint8_t> frame = reply_to(test.to, SLAVE_IP_10);
    push_stack(frame);

    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(sent_slaves(), test.slaves);
    for (const FakeSend &send : fake_sends()) {
        EXPECT_EQ(send.frame, frame);
    }
    EXPECT_EQ(queue_length(stack_ref()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, TransmitStackRouteTest,
    ::testing::Values(StackRouteCase{"configured_slave_3", slave_mac(3), {3}},
                      StackRouteCase{"device_behind_slave_2", DEVICE_MAC, {2}},
                      StackRouteCase{"broadcast", BROADCAST_MAC, {1, 2, 3}},
                      StackRouteCase{"unknown_station", {0x02, 0, 0, 0, 0, 0x99}, {1, 2, 3}},
                      // Slave 4 has no entry: its address is nobody's.
                      StackRouteCase{"slave_without_entry", slave_mac(4), {1, 2, 3}}),
    CaseName<StackRouteCase>);

TEST_F(TransmitTest, StackAndPcTakeTurnsWhileBothWait)
{
    gateway_context.slave_count.store(1);
    set_entry(1, SLAVE_IP_10);
    for (int i = 0; i < 6; ++i) {
        push_pc(ip_packet(100, SLAVE_IP_10));
    }
    for (int i = 0; i < 2; ++i) {
        push_stack(reply_to(slave_mac(1), SLAVE_IP_10));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    }
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::idle);
    std::vector<size_t> sizes;
    for (const FakeSend &send : fake_sends()) {
        sizes.push_back(send.frame.size());
    }
    // The stack's frames wait at most one PC packet; the PC loses one pass
    // per stack frame and no more.
    EXPECT_EQ(sizes, (std::vector<size_t>{114, 42, 114, 42, 114, 114, 114, 114}));
}

// A slave whose sends fail is held back: the first failure of an episode
// is logged (the plain line and one naming the slave), the hold doubles up
// to its limit, and the first success ends the episode.
TEST_F(TransmitTest, FailingSlaveIsHeldBackWhileOthersPass)
{
    test_clock_set_wall(test_clock);
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    set_entry(3, SLAVE_IP_12);
    push_pc(ip_packet(100, SLAVE_IP_11));
    push_pc(ip_packet(100, SLAVE_IP_10));
    push_pc(ip_packet(100, SLAVE_IP_11));
    push_pc(ip_packet(100, SLAVE_IP_12));

    testing::internal::CaptureStderr();
    fake_script_send_results({0});
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed);
    // The hold starts when the failed send and its pause are over.
    int64_t held_from = mono_now_us.load();
    // Slave 2's packets are passed over; 1 and 3 go out in order.
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::idle);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{2, 1, 3}));
    EXPECT_EQ(queue_length(adapter_ref()), 2u);

    // The hold grows 100, 200, 400, 800, 1000, 1000 ms; each ends with one
    // more try of slave 2's oldest packet, and no further line.
    fake_master.default_send_result = -5;
    const int64_t holds_ms[] = {100, 200, 400, 800, 1000, 1000};
    size_t tries = fake_sends().size();
    for (int64_t hold : holds_ms) {
        mono_now_us = held_from + hold * 1000 - 1;
        EXPECT_EQ(send_packet(), EoeTransmitOutcome::idle) << hold;
        EXPECT_EQ(fake_sends().size(), tries);
        mono_now_us += 1;
        EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed) << hold;
        EXPECT_EQ(fake_sends().size(), ++tries);
        held_from = mono_now_us.load();
    }
    // The tries of a failing slave wait briefly for its mailbox.
    std::vector<FakeSend> sends = fake_sends();
    EXPECT_EQ(sends.front().timeout, 200000);
    EXPECT_EQ(sends.back().timeout, EOE_PROBE_SEND_TIMEOUT_US);
    // Packets for it age out as usual.
    test_now_us += 500001;
    EXPECT_EQ(age_out_pass(adapter_ref()), 2);

    fake_master.default_send_result = 1;
    mono_now_us += 1000000;
    push_pc(ip_packet(100, SLAVE_IP_11));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    // A new episode is logged again.
    fake_script_send_results({-3});
    push_pc(ip_packet(100, SLAVE_IP_11));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_lines(log, "[!] Error sending EOE: 0"), 1) << log;
    EXPECT_EQ(count_lines(log, "[-] EOE send to slave 2 failed with 0, slave held back"), 1) << log;
    EXPECT_EQ(count_lines(log, "[+] EOE send to slave 2 works again after 7 failed sends"), 1)
        << log;
    EXPECT_EQ(count_lines(log, "[!] Error sending EOE: -3"), 1) << log;
    EXPECT_EQ(count_lines(log, "[-] EOE send to slave 2 failed with -3, slave held back"), 1)
        << log;
    EXPECT_EQ(count_lines(log, "Error sending EOE"), 2) << log;
    EXPECT_EQ(gateway_context.stats.slaves[2].last_error.load(), -3);
    EXPECT_EQ(gateway_context.stats.slaves[1].last_error.load(), 0);
}

TEST_F(TransmitTest, FanOutLeavesOutHeldBackSlaveAndCountsEachSlave)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    set_entry(3, SLAVE_IP_12);
    testing::internal::CaptureStderr();
    fake_script_send_results({1, 0, 1});
    push_pc(ip_packet(100, ip_of(192, 168, 3, 255)));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    push_pc(ip_packet(100, ip_of(192, 168, 3, 255)));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1, 2, 3, 1, 3}));
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    EXPECT_EQ(count_lines(log, "slave 2 failed with 0"), 1) << log;
    EXPECT_EQ(gateway_context.stats.slaves[1].frames_to_slave.load(), 2u);
    EXPECT_EQ(gateway_context.stats.slaves[2].frames_to_slave.load(), 0u);
    EXPECT_EQ(gateway_context.stats.slaves[3].frames_to_slave.load(), 2u);
}

// The stack's frames are never kept after a failure: stack_queue does not
// age out, and ARP is asked again by its requester.
TEST_F(TransmitTest, StackFrameForAFailingSlaveIsDroppedNotRetried)
{
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    testing::internal::CaptureStderr();
    fake_master.default_send_result = 0;
    push_stack(reply_to(slave_mac(2), SLAVE_IP_11));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed);
    EXPECT_EQ(queue_length(stack_ref()), 0u);
    // While slave 2 is held back its frames go without a try.
    push_stack(reply_to(slave_mac(2), SLAVE_IP_11));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::held_back);
    EXPECT_EQ(queue_length(stack_ref()), 0u);
    // A broadcast frame that no slave took is gone as well.
    fake_master.default_send_result = 0;
    push_stack(who_has(DEVICE_IP));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed);
    EXPECT_EQ(queue_length(stack_ref()), 0u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(send_packet(), EoeTransmitOutcome::idle);
    }
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(gateway_context.stats.slaves[2].dropped_send_failed.load(), 2u);
    EXPECT_EQ(gateway_context.stats.slaves[0].dropped_send_failed.load(), 1u);
    EXPECT_EQ(count_lines(log, "Error sending EOE"), 2) << log;
}

TEST_F(TransmitTest, EveryTargetHeldBackLeavesThePcPacketToAgeOut)
{
    gateway_context.slave_count.store(1);
    set_entry(1, SLAVE_IP_10);
    fake_script_send_results({0});
    testing::internal::CaptureStderr();
    push_pc(ip_packet(100, ip_of(192, 168, 3, 255)));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed);
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::held_back);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(queue_length(adapter_ref()), 1u);
    mono_now_us += EOE_BACKOFF_FIRST_US;
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1, 1}));
}

TEST_F(TransmitTest, PacketForNoSlaveIsRemovedWithoutSendOrErrorLine)
{
    testing::internal::CaptureStderr();
    // No slaves at all: the announcement at a start without entries.
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t gateway_mac[6] = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    const uint8_t zero[6] = {};
    push_stack(arp_frame(broadcast, gateway_mac, 1, GATEWAY_IP_HOST, zero, GATEWAY_IP_HOST));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::no_slave);
    EXPECT_EQ(queue_length(stack_ref()), 0u);

    // After a failed send, a packet for nobody must not inherit its result.
    gateway_context.slave_count.store(2);
    set_entry(1, SLAVE_IP_10);
    fake_master.send_results.push_back(0);
    push_pc(ip_packet(100, SLAVE_IP_10));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::send_failed);
    clear_entries();
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::no_slave);
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    // Entries only above slave_count count as none as well.
    set_entry(3, SLAVE_IP_12);
    push_pc(ip_packet(100, SLAVE_IP_12));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::no_slave);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(count_lines(log, "Error sending EOE"), 1) << log;
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    EXPECT_EQ(gateway_context.stats.slaves[0].dropped_no_slave.load(), 3u);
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
    EXPECT_EQ(send_packet(), test.outcome);
    std::string log = testing::internal::GetCapturedStderr();

    for (uint8_t byte : gateway_context.stack_frame) {
        ASSERT_EQ(byte, 0xA5);
    }
    EXPECT_EQ(queue_length(adapter_ref()) + queue_length(stack_ref()), 0u);
    if (test.outcome == EoeTransmitOutcome::dropped_large) {
        EXPECT_TRUE(fake_sends().empty());
        EXPECT_EQ(gateway_context.stats.slaves[0].dropped_oversize.load(), 1u);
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
    ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    ASSERT_EQ(sent_slaves(), (std::vector<uint16_t>{2}));

    // 33- and 20-byte frames: byte 33, or all of 30..33, would be stale.
    push_pc(std::vector<uint8_t>(packet.begin(), packet.begin() + 19));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
    push_stack(pattern_frame(20, ETH_TYPE_ARP));
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::sent);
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
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::master_closed);
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::master_closed);
    // Closed in the middle of a fan-out: the rest is not sent.
    gateway_context.GatewayStatus.store(0x000B);
    ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    fake_master.close_after_sends = 1;
    EXPECT_EQ(send_packet(), EoeTransmitOutcome::master_closed);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fake_master.calls_while_closed, 0);
    EXPECT_EQ(sent_slaves(), (std::vector<uint16_t>{1, 1}));
    EXPECT_EQ(queue_length(stack_ref()), 1u);
    EXPECT_EQ(log, "");
}

// Each send is followed by exactly one pause, and the pauses end on a
// fixed grid of the period however long the sends take: no drift. A send
// longer than the period gets a whole period after it.
TEST_F(TransmitTest, PausesEndOnTheGridOnePerSend)
{
    constexpr uint32_t period_ms = 10; // the mechanism, whatever the build's pace
    constexpr int64_t period_us = period_ms * 1000;
    static std::atomic<int64_t> send_cost_us{3000};
    fake_master.on_send = [] { mono_now_us += send_cost_us.load(); };
    gateway_context.slave_count.store(3);
    set_entry(1, SLAVE_IP_10);
    set_entry(2, SLAVE_IP_11);
    set_entry(3, SLAVE_IP_12);
    int64_t start = mono_now_us.load();
    eoe_pace_start(&gateway_context.transmit.pace, period_ms);
    for (int i = 0; i < 3; ++i) {
        push_pc(ip_packet(100, SLAVE_IP_10));
    }
    push_pc(ip_packet(100, ip_of(192, 168, 3, 255))); // to all three
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    }
    ASSERT_EQ(fake_sends().size(), 6u);
    ASSERT_EQ(pause_deadlines.size(), 6u);
    for (size_t k = 0; k < pause_deadlines.size(); ++k) {
        EXPECT_EQ(pause_deadlines[k], start + static_cast<int64_t>(k + 1) * period_us) << k;
    }
    // A slow send: a whole period from its end, and the grid counts from there.
    send_cost_us = period_us + 2000;
    push_pc(ip_packet(100, SLAVE_IP_10));
    push_pc(ip_packet(100, SLAVE_IP_11));
    ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    int64_t late_end = start + 6 * period_us + period_us + 2000;
    send_cost_us = 0;
    ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
    ASSERT_EQ(pause_deadlines.size(), 8u);
    EXPECT_EQ(pause_deadlines[6], late_end + period_us);
    EXPECT_EQ(pause_deadlines[7], late_end + 2 * period_us);
}

// Unpaced, the sends check the mailbox with the write itself and nothing
// pauses; paced, the plain send with a pause after each.
TEST_F(TransmitTest, UnpacedSendsCombineTheMailboxCheck)
{
    struct Case {
        uint16_t pause_ms;
        bool combined;
        Events events;
    };
    const Case cases[] = {
        {0, true, {"send 1 114"}},
        {10, false, {"send 1 114", "pause 10"}},
    };
    gateway_context.slave_count.store(1);
    set_entry(1, SLAVE_IP_10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pause_ms);
        fake_master_reset();
        gateway_context.eoe_pause_ms = c.pause_ms;
        eoe_pace_start(&gateway_context.transmit.pace, c.pause_ms);
        push_pc(ip_packet(100, SLAVE_IP_10));
        ASSERT_EQ(send_packet(), EoeTransmitOutcome::sent);
        ASSERT_EQ(fake_sends().size(), 1u);
        EXPECT_EQ(fake_sends()[0].combined, c.combined);
        EXPECT_EQ(fake_events(), c.events);
    }
}

// A long line: a frame for every slave, queued ahead of packets for single
// slaves, reaches all 127 of them, while the packets behind it go out in
// between, each before its age limit (the age-out runs after every pass,
// on the clock the pauses move). A fan-out of 127 sends outlasts that
// limit, so neither the packets behind it nor its own far end may wait
// for it as a whole.
struct LongLineCase {
    const char *name;
    bool from_pc; // the PC's subnet broadcast; else the stack's announcement
};

void PrintTo(const LongLineCase &test, std::ostream *out)
{
    *out << test.name;
}

class TransmitLongLineTest : public TransmitTest, public ::testing::WithParamInterface<LongLineCase>
{
};

TEST_P(TransmitLongLineTest, PacketsBehindAFanOutGoOutWithinTheAgeLimit)
{
    constexpr uint16_t slaves = EOE_LAST_ENTRY;
    constexpr uint32_t period_ms = 10; // the mechanism, whatever the build's pace
    auto address = [](uint16_t slave) {
        return ip_of(192, 168, 3, static_cast<uint8_t>(9 + slave));
    };
    test_clock_set_wall(test_monotonic);
    eoe_pace_start(&gateway_context.transmit.pace, period_ms);
    gateway_context.slave_count.store(slaves);
    for (uint16_t slave = 1; slave <= slaves; ++slave) {
        set_entry(slave, address(slave));
    }
    std::vector<uint8_t> broadcast;
    if (GetParam().from_pc) {
        std::vector<uint8_t> packet = ip_packet(100, ip_of(192, 168, 3, 255));
        push_pc(packet);
        broadcast = pc_frame(packet, BROADCAST_MAC);
    } else {
        const uint8_t zero[6] = {};
        broadcast = arp_frame(BROADCAST_MAC.data(), GATEWAY_MAC.data(), 1, GATEWAY_IP_HOST, zero,
                              GATEWAY_IP_HOST);
        push_stack(broadcast);
    }
    const uint16_t targets[] = {1, 30, 64, 100, 127};
    std::vector<std::vector<uint8_t>> unicasts;
    for (uint16_t slave : targets) {
        std::vector<uint8_t> packet = ip_packet(200, address(slave));
        push_pc(packet);
        unicasts.push_back(pc_frame(packet, slave_mac(slave)));
    }
    std::vector<uint8_t> reply = reply_to(slave_mac(5), address(5));
    push_stack(reply);
    const int64_t queued_us = mono_now_us.load();

    int aged = 0;
    int passes = 0;
    while (passes < 4 * slaves && eoe_transmit_pass(&gateway_context) != EoeTransmitOutcome::idle) {
        aged += age_out_pass(adapter_ref());
        passes += 1;
    }

    EXPECT_EQ(aged, 0);
    EXPECT_EQ(queue_length(adapter_ref()) + queue_length(stack_ref()), 0u);
    std::vector<FakeSend> sends = fake_sends();
    auto sent_once_in_time = [&](const std::vector<uint8_t> &frame, uint16_t slave) {
        int count = 0;
        for (const FakeSend &send : sends) {
            if (send.frame == frame) {
                count += 1;
                EXPECT_EQ(send.slave, slave);
                EXPECT_LT(send.at_us - queued_us, static_cast<int64_t>(QUEUE_MAX_AGE_US)) << slave;
            }
        }
        EXPECT_EQ(count, 1) << slave;
    };
    for (size_t i = 0; i < unicasts.size(); ++i) {
        sent_once_in_time(unicasts[i], targets[i]);
    }
    sent_once_in_time(reply, 5);
    std::vector<uint16_t> fanned;
    for (const FakeSend &send : sends) {
        if (send.frame == broadcast) {
            fanned.push_back(send.slave);
        }
    }
    std::vector<uint16_t> every_slave;
    for (uint16_t slave = 1; slave <= slaves; ++slave) {
        every_slave.push_back(slave);
    }
    EXPECT_EQ(fanned, every_slave);
    // One pause after each mailbox send, none more.
    EXPECT_EQ(pause_deadlines.size(), sends.size());
}

INSTANTIATE_TEST_SUITE_P(Broadcasts, TransmitLongLineTest,
                         ::testing::Values(LongLineCase{"stack_announcement", false},
                                           LongLineCase{"pc_subnet_broadcast", true}),
                         CaseName<LongLineCase>);

// The worker on its own thread with the real clock and the real queue
// events, counted: how it sleeps, what wakes it.
struct WaitRecord {
    std::atomic<int> calls{0};
    std::atomic<int> signalled{0}; // returned because an event was signalled
    std::atomic<int> last_result{-1};
    std::atomic<int> clock_reads{0};
};
WaitRecord waits;
QueueOs system_queue_os;

int counting_event_wait(const int *handles, int count, int64_t deadline_us)
{
    waits.calls += 1;
    int result = system_queue_os.event_wait(handles, count, deadline_us);
    waits.signalled += result > 0 ? 1 : 0;
    waits.last_result = result;
    return result;
}

int64_t counting_clock()
{
    waits.clock_reads += 1;
    return os_system_clock.monotonic_us();
}

class TransmitWorkerTest : public EoeTest
{
  protected:
    void SetUp() override
    {
        EoeTest::SetUp();
        eoe_transmit_reset(&gateway_context.transmit);
        gateway_context.GatewayStatus.store(0x000B);
        gateway_context.slave_count.store(2);
        EoeTest::set_entry(1, SLAVE_IP_10);
        EoeTest::set_entry(2, SLAVE_IP_11);
        uint8_t mac[6];
        for (uint16_t slave = 1; slave <= 2; ++slave) {
            eoe_mac_of(slave, mac);
            neighbour_learn(&gateway_context.neighbours, slave == 1 ? SLAVE_IP_10 : SLAVE_IP_11,
                            mac, slave, monotonic_microseconds());
        }
        test_clock_set_sleep_until(fake_pause_left); // recorded, not slept
        queue_os_use_system();
        system_queue_os = queue_os;
        queue_os.event_wait = counting_event_wait;
        waits.calls = 0;
        waits.signalled = 0;
        waits.clock_reads = 0;
        test_clock_set_monotonic(counting_clock);
    }
    void TearDown() override
    {
        stop();
        queue_os_use_system();
        EoeTest::TearDown();
    }
    void start()
    {
        worker = std::thread([] { eoe_transmit_worker(&gateway_context); });
    }
    void stop()
    {
        if (worker.joinable()) {
            gateway_context.eoe_stop_flag.store(true);
            eoe_transmit_wake(&gateway_context);
            worker.join();
        }
    }
    // Bounded wait for a condition (functional bound, not a timing goal).
    template <typename Condition> static bool eventually(Condition condition)
    {
        for (int i = 0; i < 3000 && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    }
    // The worker asleep in a wait that nothing has ended for a while.
    static void settle()
    {
        int calls = -1;
        while (calls != waits.calls.load()) {
            calls = waits.calls.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    static void push_pc(const std::vector<uint8_t> &packet)
    {
        queue_push(adapter_ref(), QUEUE_TAG_TO_SLAVES, packet.data(),
                   static_cast<uint16_t>(packet.size()));
    }
    std::thread worker;
};

TEST_F(TransmitWorkerTest, IdleWorkerSleepsAndAPushOrTheStopWakesIt)
{
    start();
    ASSERT_TRUE(eventually([] { return waits.calls.load() >= 1; }));
    // Idle: asleep in the queue wait, not looking at the clock in a loop
    // (a polling worker reads it thousands of times in this while).
    int reads = waits.clock_reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(waits.clock_reads.load() - reads, 200);
    EXPECT_TRUE(fake_sends().empty());

    // A push is what wakes it, not a deadline.
    settle();
    int signalled = waits.signalled.load();
    push_pc(ip_packet(100, SLAVE_IP_11));
    ASSERT_TRUE(eventually([] { return fake_sends().size() == 1; }));
    EXPECT_EQ(fake_sends()[0].slave, 2);
    EXPECT_TRUE(eventually([&] { return waits.signalled.load() > signalled; }));
    EXPECT_EQ(queue_length(adapter_ref()), 0u);

    // The stop ends the wait through its event.
    settle();
    signalled = waits.signalled.load();
    stop();
    EXPECT_GT(waits.signalled.load(), signalled);
    EXPECT_GT(waits.last_result.load(), 0);
}

// Slave 1's send fails: its packet waits in the queue through the hold and
// goes out once the hold has ended, while the worker sleeps between looks.
TEST_F(TransmitWorkerTest, HeldBackSlaveIsTriedAgainWhenItsHoldEnds)
{
    fake_script_send_results({0});
    testing::internal::CaptureStderr();
    start();
    push_pc(ip_packet(100, SLAVE_IP_10));
    ASSERT_TRUE(eventually([] { return fake_sends().size() == 1; }));
    int calls = waits.calls.load();
    ASSERT_TRUE(eventually([] { return fake_sends().size() == 2; }));
    int calls_in_hold = waits.calls.load() - calls;
    stop();
    testing::internal::GetCapturedStderr();

    std::vector<FakeSend> sends = fake_sends();
    EXPECT_EQ(sends[1].slave, 1);
    EXPECT_EQ(sends[1].frame, sends[0].frame);
    EXPECT_GE(sends[1].at_us - sends[0].at_us, EOE_BACKOFF_FIRST_US);
    // Asleep between looks at the queue: at most one per recheck period.
    EXPECT_GE(calls_in_hold, 1);
    EXPECT_LE(calls_in_hold, 2 * EOE_BACKOFF_FIRST_US / EOE_TX_HELD_RECHECK_US);
    EXPECT_EQ(queue_length(adapter_ref()), 0u);
    EXPECT_EQ(gateway_context.stats.slaves[1].frames_to_slave.load(), 1u);
}

} // namespace
