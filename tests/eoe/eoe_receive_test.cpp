// Receive passes against the fake master: which mailboxes are polled, and
// that what they hold reaches the hook and the queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "diag/clock.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"
#include "eoe_test_support.h"
#include "tests/foundation/test_clock.h"

namespace
{

using Events = std::vector<std::string>;

constexpr int64_t PACE_US = int64_t{EOE_PAUSE_MS_DEFAULT} * 1000;
constexpr int64_t CLOCK_START_US = 1000LL * 1000000;

// The pause line that follows the n-th mailbox read of a test (from 1),
// when the build pauses at all.
void add_pause(Events *events, int n)
{
    if (PACE_US > 0) {
        events->push_back("pause until " + std::to_string(n * PACE_US));
    }
}

// A mailbox the hook leaves alone (CoE): it only shows the read.
std::vector<uint8_t> other_mailbox()
{
    FragmentSpec piece{.last = true};
    piece.data = pattern_frame(60, ETH_TYPE_IPV4);
    piece.mailbox_type = 0x03;
    return make_mailbox(piece);
}

std::vector<std::string> reads_of(const Events &events)
{
    std::vector<std::string> reads;
    for (const std::string &event : events) {
        if (event.rfind("read", 0) == 0 || event.rfind("poll", 0) == 0) {
            reads.push_back(event);
        }
    }
    return reads;
}

// Pauses and idle sleeps go to the fake clock, which starts at
// CLOCK_START_US; the pace starts with it.
class ReceiveTest : public EoeTest
{
  protected:
    void SetUp() override
    {
        EoeTest::SetUp();
        gateway_context.GatewayStatus.store(0x000B);
        ecx_context.EOEhook = eoe_fragment_hook;
        fake_clock_us.store(CLOCK_START_US);
        fake_clock_origin_us = CLOCK_START_US;
        test_clock_set_monotonic(fake_clock);
        test_clock_set_sleep_until(fake_pause_until);
        eoe_os.wait_event_until_us = fake_wait_event_until;
        eoe_receive_restart(EOE_PAUSE_MS_DEFAULT);
    }
    ec_mbxbuft mailbox{};
};

TEST_F(ReceiveTest, PollsEntriesInUseUpToSlaveCountWithAPauseAfterEach)
{
    gateway_context.slave_count.store(5);
    set_entry(2, ip_of(192, 168, 3, 11));
    set_entry(4, ip_of(192, 168, 3, 13));
    set_entry(6, ip_of(192, 168, 3, 15)); // above slave_count
    for (uint16_t slave : {2, 4, 6}) {
        fake_script_mailbox(slave, other_mailbox());
    }

    EXPECT_EQ(eoe_receive_pass(&gateway_context, &mailbox), 2);

    Events expected{"status 2 4", "read 2"};
    add_pause(&expected, 1);
    expected.push_back("read 4");
    add_pause(&expected, 2);
    EXPECT_EQ(fake_events(), expected);
}

TEST_F(ReceiveTest, SlavesAbove127AreNeverPolled)
{
    gateway_context.slave_count.store(199);
    set_entry(3, ip_of(192, 168, 3, 12));
    set_entry(127, ip_of(192, 168, 3, 136));
    for (uint16_t slave : {3, 127, 128}) {
        fake_script_mailbox(slave, other_mailbox());
    }

    eoe_receive_pass(&gateway_context, &mailbox);

    EXPECT_EQ(fake_polls(), (std::vector<uint16_t>{3, 127}));
    EXPECT_EQ(fake_events().front(), "status 3 127");
}

// One status read covers the line; only the mailboxes it shows full are
// read, and the status reads themselves are never paced.
TEST_F(ReceiveTest, StatusBatchedPassReadsOnlyFullMailboxes)
{
    gateway_context.slave_count.store(6);
    for (uint16_t slave = 1; slave <= 6; ++slave) {
        set_entry(slave, ip_of(192, 168, 3, static_cast<uint8_t>(9 + slave)));
    }
    fake_script_mailbox(2, other_mailbox());
    fake_script_mailbox(5, other_mailbox());

    EXPECT_EQ(eoe_receive_pass(&gateway_context, &mailbox), 2);
    EXPECT_EQ(eoe_receive_pass(&gateway_context, &mailbox), 0);

    Events expected{"status 1 2 3 4 5 6", "read 2"};
    add_pause(&expected, 1);
    expected.push_back("read 5");
    add_pause(&expected, 2);
    expected.push_back("status 1 2 3 4 5 6");
    EXPECT_EQ(fake_events(), expected);
}

// A status that says nothing (a lost or damaged frame) is not "full": the
// slave is polled on its own, its status first, at the slower rate only;
// a poll that finds the mailbox empty is no mailbox operation to pace.
TEST_F(ReceiveTest, UnknownStatusIsPolledOnItsOwnAtTheFallbackRate)
{
    gateway_context.slave_count.store(2);
    set_entry(1, ip_of(192, 168, 3, 10));
    set_entry(2, ip_of(192, 168, 3, 11));
    fake_master.status_override[1] = EC_MBX_STATE_UNKNOWN;
    fake_script_mailbox(1, other_mailbox());

    eoe_receive_pass(&gateway_context, &mailbox);
    Events expected{"status 1 2", "poll 1"};
    add_pause(&expected, 1);
    EXPECT_EQ(fake_events(), expected);

    fake_master_reset_events();
    eoe_receive_pass(&gateway_context, &mailbox); // within the fallback period
    EXPECT_EQ(fake_events(), (Events{"status 1 2"}));

    fake_master_reset_events();
    fake_clock_us.store(CLOCK_START_US + EOE_RECEIVE_UNKNOWN_POLL_US);
    eoe_receive_pass(&gateway_context, &mailbox);
    EXPECT_EQ(fake_events(), (Events{"status 1 2", "poll 1"}));
}

// A slave off the line answers neither the line's status read nor its own
// poll. Each of its polls is followed by a pause that the answering slaves
// wait out, so it is polled half as often after each unanswered poll, down
// to once a second, and at the fallback rate again once it answers.
TEST_F(ReceiveTest, SlaveOffTheLineIsPolledLessAndLessOften)
{
    constexpr int OFF_LINE_ERROR = -5;
    constexpr int64_t STEP_US = 1000;
    constexpr int64_t RUN_US = 3 * EOE_RECEIVE_UNKNOWN_POLL_MAX_US;
    gateway_context.slave_count.store(3);
    for (uint16_t slave = 1; slave <= 3; ++slave) {
        set_entry(slave, ip_of(192, 168, 3, static_cast<uint8_t>(9 + slave)));
    }
    fake_master.status_override[2] = EC_MBX_STATE_UNKNOWN;
    fake_master.poll_results[2] = OFF_LINE_ERROR;

    std::vector<int64_t> polled_at;
    while (fake_clock_us.load() - CLOCK_START_US < RUN_US) {
        size_t before = fake_polls().size();
        eoe_receive_pass(&gateway_context, &mailbox);
        if (fake_polls().size() > before) {
            polled_at.push_back(fake_clock_us.load() - CLOCK_START_US);
        }
        fake_clock_us.fetch_add(STEP_US);
    }
    // 0, 20, 60, 140, 300, 620 ms, then once a second: 8 polls in 3 s,
    // where a fixed 20 ms rate would spend about a hundred pauses on it.
    EXPECT_LE(polled_at.size(), 9u);
    int last_second = 0;
    for (int64_t at : polled_at) {
        last_second += at >= RUN_US - EOE_RECEIVE_UNKNOWN_POLL_MAX_US ? 1 : 0;
    }
    EXPECT_LE(last_second, 1);
    EXPECT_EQ(fake_polls(), std::vector<uint16_t>(polled_at.size(), 2));

    // Its status answers once: the next status that says nothing is
    // polled at the fallback rate again, not a second after the last poll.
    fake_master.status_override[2] = EC_MBX_STATE_EMPTY;
    eoe_receive_pass(&gateway_context, &mailbox);
    fake_master.status_override[2] = EC_MBX_STATE_UNKNOWN;
    fake_master_reset_events();
    fake_clock_us.fetch_add(EOE_RECEIVE_UNKNOWN_POLL_US);
    eoe_receive_pass(&gateway_context, &mailbox);
    Events events = fake_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "poll 2");
}

// Slave 1's mailbox fills again and again; slave 2 has one mailbox and
// slave 3 fills later. Every pass reads each full mailbox once, starting
// one slave further round the line each time.
TEST_F(ReceiveTest, RoundRobinUnderOneBusySlave)
{
    gateway_context.slave_count.store(3);
    for (uint16_t slave = 1; slave <= 3; ++slave) {
        set_entry(slave, ip_of(192, 168, 3, static_cast<uint8_t>(9 + slave)));
    }
    for (int i = 0; i < 10; ++i) {
        fake_script_mailbox(1, other_mailbox());
    }
    fake_script_mailbox(2, other_mailbox());

    std::vector<std::vector<uint16_t>> passes;
    for (int pass = 0; pass < 3; ++pass) {
        size_t before = fake_polls().size();
        eoe_receive_pass(&gateway_context, &mailbox);
        std::vector<uint16_t> polls = fake_polls();
        passes.emplace_back(polls.begin() + static_cast<long>(before), polls.end());
        if (pass == 0) {
            fake_script_mailbox(3, other_mailbox());
        }
    }

    EXPECT_EQ(passes, (std::vector<std::vector<uint16_t>>{{1, 2}, {3, 1}, {1}}));
}

// The reads' own time does not add to the pace: the pauses end on whole
// periods from the pace's start, one after each read, none after a status.
TEST_F(ReceiveTest, PacingIsOnePauseToAnAbsoluteDeadlinePerMailboxRead)
{
    fake_master.call_time_us = 700;
    gateway_context.slave_count.store(3);
    for (uint16_t slave = 1; slave <= 3; ++slave) {
        set_entry(slave, ip_of(192, 168, 3, static_cast<uint8_t>(9 + slave)));
        fake_script_mailbox(slave, other_mailbox());
        fake_script_mailbox(slave, other_mailbox());
    }

    for (int pass = 0; pass < 3; ++pass) {
        eoe_receive_pass(&gateway_context, &mailbox);
    }

    Events events = fake_events();
    Events pauses;
    for (const std::string &event : events) {
        if (event.rfind("pause", 0) == 0) {
            pauses.push_back(event);
        }
    }
    Events expected;
    for (int n = 1; n <= 6; ++n) {
        add_pause(&expected, n);
    }
    EXPECT_EQ(reads_of(events).size(), 6u);
    EXPECT_EQ(pauses, expected);
}

// Traffic keeps the worker reading the status often (every tenth of the
// pause; unpaced, pass after pass); once it is EOE_RECEIVE_BUSY_US old, the
// worker checks the line every EOE_RECEIVE_IDLE_POLL_US.
TEST_F(ReceiveTest, IdleWorkerSlowsDownAfterTraffic)
{
    eoe_note_activity(&gateway_context);
    int64_t noted = monotonic_microseconds();
    struct Row {
        int64_t after_us;
        int64_t next_after_us;
    };
    const Row rows[] = {
        {0, PACE_US / EOE_RECEIVE_BUSY_POLL_PARTS},
        {EOE_RECEIVE_BUSY_US - 1, PACE_US / EOE_RECEIVE_BUSY_POLL_PARTS},
        {EOE_RECEIVE_BUSY_US, EOE_RECEIVE_IDLE_POLL_US},
        {10 * EOE_RECEIVE_BUSY_US, EOE_RECEIVE_IDLE_POLL_US},
    };
    for (const Row &row : rows) {
        int64_t now = noted + row.after_us;
        EXPECT_EQ(eoe_receive_next_pass_us(&gateway_context, now) - now, row.next_after_us)
            << row.after_us << " us after the traffic";
    }
}

// An idle worker asleep until far ahead is woken by the next send's note.
TEST_F(ReceiveTest, ActivityWakesTheSleepingWorker)
{
    eoe_os_use_system();
    test_clock_set_monotonic(nullptr);
    eoe_activity_open();
    std::atomic<bool> woken{false};
    int64_t seen = eoe_last_activity_us(&gateway_context);
    std::thread worker([&] {
        eoe_activity_wait(&gateway_context, seen, monotonic_microseconds() + 60LL * 1000000);
        woken.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    eoe_note_activity(&gateway_context);
    for (int i = 0; i < 5000 && !woken.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool woken_by_note = woken.load();
    if (!woken_by_note) {
        eoe_note_activity(&gateway_context); // let the thread end all the same
    }
    worker.join();
    EXPECT_TRUE(woken_by_note);

    // An activity the worker has not seen yet: no sleep at all.
    eoe_activity_wait(&gateway_context, seen, monotonic_microseconds() + 60LL * 1000000);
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

    // Paced, one fragment per slave and pass: the ARP frame of slave 2
    // lands between the two fragments of slave 1 and completes at once.
    // Unpaced, slave 1's second fragment is read at once behind its first.
    eoe_receive_pass(&gateway_context, &mailbox);
    EXPECT_EQ(drain(stack_ref(), QUEUE_TAG_FROM_SLAVES), (std::vector<std::vector<uint8_t>>{arp}));
    // Slave 1's frame is its own: slave 2's frame in between left it alone.
    eoe_receive_pass(&gateway_context, &mailbox);
    EXPECT_EQ(drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES),
              (std::vector<std::vector<uint8_t>>{ip_frame}));
    EXPECT_EQ(gateway_context.stats.slaves[1].frames_from_slave.load(), 1u);
    EXPECT_EQ(gateway_context.stats.slaves[1].bytes_from_slave.load(), 1514u);
    EXPECT_EQ(gateway_context.stats.slaves[2].frames_from_slave.load(), 1u);
    EXPECT_GT(gateway_context.stats.slaves[1].last_heard_us.load(), 0);
}

// Slave 1 has 20 ARP frames of one fragment queued, slave 2 a CoE
// mailbox and then an ARP frame. Paced, every pass reads one mailbox of
// each. Unpaced, what follows an EoE fragment is read at once without a
// status read, up to the chain's limit or the first read that finds
// nothing; a mailbox of another kind ends the chain.
TEST_F(ReceiveTest, UnpacedReadsOnBehindAnEoeFragmentUpToTheLimit)
{
    gateway_context.slave_count.store(2);
    set_entry(1, ip_of(192, 168, 3, 10));
    set_entry(2, ip_of(192, 168, 3, 11));
    constexpr int QUEUED = 20;
    for (int i = 0; i < QUEUED; ++i) {
        FragmentSpec arp{.fragment = 0, .offset_field = 2, .frame_number = 1, .last = true};
        arp.data = pattern_frame(42, ETH_TYPE_ARP, static_cast<uint8_t>(i));
        fake_script_mailbox(1, make_mailbox(arp));
    }
    fake_script_mailbox(2, other_mailbox());
    FragmentSpec arp2{.fragment = 0, .offset_field = 2, .frame_number = 1, .last = true};
    arp2.data = pattern_frame(42, ETH_TYPE_ARP, 99);
    fake_script_mailbox(2, make_mailbox(arp2));

    eoe_receive_pass(&gateway_context, &mailbox);

    Events expected{"status 1 2", "read 1"};
    add_pause(&expected, 1);
    size_t taken = 1;
    if (PACE_US == 0) {
        for (int i = 0; i < EOE_RECEIVE_CHAIN_MAX; ++i) {
            expected.push_back("next 1");
        }
        taken += EOE_RECEIVE_CHAIN_MAX;
    }
    expected.push_back("read 2");
    add_pause(&expected, 2);
    EXPECT_EQ(fake_events(), expected);
    EXPECT_EQ(drain(stack_ref(), QUEUE_TAG_FROM_SLAVES).size(), taken);

    // The next pass: the rest of slave 1's frames, then slave 2's ARP frame
    // and the read that finds its mailbox empty.
    fake_master_reset_events();
    eoe_receive_pass(&gateway_context, &mailbox);
    if (PACE_US == 0) {
        Events rest{"status 1 2", "read 2", "next 2", "read 1"};
        for (size_t i = taken + 2; i <= QUEUED; ++i) {
            rest.push_back("next 1");
        }
        rest.push_back("next 1");
        EXPECT_EQ(fake_events(), rest);
        EXPECT_EQ(drain(stack_ref(), QUEUE_TAG_FROM_SLAVES).size(), QUEUED - taken + 1);
    }
}

// Hostile mailboxes of slave 1, read into the worker's one mailbox buffer
// right after slave 2's full-size frame filled it. Whatever slave 1 claims,
// no byte of slave 2's frame (nor anything else it did not send) leaves
// as slave 1's traffic; slave 2's frame arrives whole.
struct HostileCase {
    const char *name;
    // Slave 1's mailboxes, each cut to the bytes the master read.
    std::vector<std::pair<FragmentSpec, size_t>> mailboxes;
    uint64_t dropped; // slave 1's dropped_reassembly afterwards
};

void PrintTo(const HostileCase &test, std::ostream *out)
{
    *out << test.name;
}

FragmentSpec hostile(uint16_t fragment, uint16_t offset_field, bool last, size_t data,
                     int length_field = -1)
{
    FragmentSpec piece{
        .fragment = fragment, .offset_field = offset_field, .frame_number = 1, .last = last};
    piece.data = pattern_frame(data, ETH_TYPE_IPV4, 9);
    piece.length_field = length_field;
    return piece;
}

const std::vector<HostileCase> &hostile_cases()
{
    // A 128-byte mailbox holds 118 data bytes.
    static const std::vector<HostileCase> table = {
        {"claims_1481_bytes_in_a_128_byte_mailbox", {{hostile(0, 47, true, 118, 1485), 128}}, 1},
        {"length_field_below_the_eoe_header", {{hostile(0, 47, true, 118, 2), 128}}, 1},
        {"second_fragment_claims_beyond_its_read",
         {{hostile(0, 47, false, 96), 128}, {hostile(1, 3, true, 118, 1400), 128}},
         1},
        {"last_fragment_that_does_not_fit",
         {{hostile(0, 4, false, 96), 128}, {hostile(1, 3, true, 96), 128}},
         1},
        {"last_fragment_leaves_the_frame_short",
         {{hostile(0, 47, false, 96), 128}, {hostile(1, 3, true, 20), 128}},
         1},
        {"fragment_1_without_fragment_0", {{hostile(1, 46, true, 118), 128}}, 1},
        {"single_fragment_announcing_1504_bytes", {{hostile(0, 47, true, 118), 128}}, 1},
    };
    return table;
}

class HostileSlaveTest : public ReceiveTest, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileSlaveTest, NothingButWhatTheSlaveSentLeaves)
{
    const HostileCase &test = GetParam();
    gateway_context.slave_count.store(2);
    set_entry(1, ip_of(192, 168, 3, 10));
    set_entry(2, ip_of(192, 168, 3, 11));
    std::vector<uint8_t> big = pattern_frame(1470, ETH_TYPE_IPV4, 4);
    FragmentSpec whole{.fragment = 0, .offset_field = 46, .frame_number = 0, .last = true};
    whole.data = big;
    fake_script_mailbox(2, make_mailbox(whole));
    eoe_receive_pass(&gateway_context, &mailbox); // slave 1 has nothing yet
    ASSERT_EQ(drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES),
              (std::vector<std::vector<uint8_t>>{big}));

    for (const auto &[piece, read] : test.mailboxes) {
        std::vector<uint8_t> box = make_mailbox(piece);
        box.resize(read);
        fake_script_mailbox(1, box);
    }
    for (size_t i = 0; i < test.mailboxes.size(); ++i) {
        eoe_receive_pass(&gateway_context, &mailbox);
    }

    EXPECT_TRUE(drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES).empty());
    EXPECT_TRUE(drain(stack_ref(), QUEUE_TAG_FROM_SLAVES).empty());
    const EoeSlaveStats &row = gateway_context.stats.slaves[1];
    EXPECT_EQ(row.frames_from_slave.load(), 0u);
    EXPECT_EQ(row.dropped_reassembly.load(), test.dropped);
    EXPECT_EQ(row.last_error.load(), EOE_FRAGMENT_OUT_OF_SEQUENCE);
    EXPECT_EQ(gateway_context.stats.slaves[2].dropped_reassembly.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sequences, HostileSlaveTest, ::testing::ValuesIn(hostile_cases()),
                         CaseName<HostileCase>);

// Source addresses of the frames each slave sends, and what becomes of
// them. Slaves 1 and 3 have entries .10 and .12; a device .50 was learned
// behind slave 2.
struct SourceCase {
    const char *name;
    uint16_t slave;
    uint16_t type;
    uint32_t source;
    size_t length;
    bool delivered;
};

void PrintTo(const SourceCase &test, std::ostream *out)
{
    *out << test.name;
}

constexpr uint32_t DEVICE_BEHIND_2 = ip_of(192, 168, 3, 50);
const uint8_t DEVICE_MAC[ETH_ADDR_LEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x50};
const uint8_t SLAVE1_MAC[ETH_ADDR_LEN] = {0x01, 0x00, 0x04, 0x03, 0x02, 0x01};

const std::vector<SourceCase> &source_cases()
{
    static const std::vector<SourceCase> table = {
        {"own_address", 1, ETH_TYPE_IPV4, ip_of(192, 168, 3, 10), 98, true},
        {"address_of_another_slave", 1, ETH_TYPE_IPV4, ip_of(192, 168, 3, 12), 98, false},
        {"gateway_address", 1, ETH_TYPE_IPV4, GATEWAY_IP_HOST, 98, false},
        {"device_behind_another_slave", 1, ETH_TYPE_IPV4, DEVICE_BEHIND_2, 98, false},
        {"device_behind_this_slave", 2, ETH_TYPE_IPV4, DEVICE_BEHIND_2, 98, true},
        {"new_device", 1, ETH_TYPE_IPV4, ip_of(192, 168, 3, 77), 98, true},
        {"ipv4_without_a_whole_header", 1, ETH_TYPE_IPV4, 0, 30, false},
        {"arp_sender_of_another_slave", 1, ETH_TYPE_ARP, ip_of(192, 168, 3, 12), 42, false},
        {"arp_sender_own", 1, ETH_TYPE_ARP, ip_of(192, 168, 3, 10), 42, true},
        {"arp_probe_without_sender", 1, ETH_TYPE_ARP, 0, 42, true},
    };
    return table;
}

class SourceTest : public ReceiveTest, public ::testing::WithParamInterface<SourceCase>
{
};

std::vector<uint8_t> frame_from(uint16_t type, uint32_t source, size_t length)
{
    if (type == ETH_TYPE_ARP) {
        const uint8_t broadcast[ETH_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const uint8_t none[ETH_ADDR_LEN] = {};
        return arp_frame(broadcast, SLAVE1_MAC, ARP_OP_REQUEST, source, none, GATEWAY_IP_HOST);
    }
    std::vector<uint8_t> frame = pattern_frame(length, ETH_TYPE_IPV4, 2);
    std::memcpy(&frame[ETH_SOURCE_OFFSET], SLAVE1_MAC, ETH_ADDR_LEN);
    if (length >= IPV4_SOURCE_OFFSET + 4) {
        write_be32(&frame[IPV4_SOURCE_OFFSET], source);
    }
    return frame;
}

TEST_P(SourceTest, ForgedSourcesAreDroppedOthersLearned)
{
    const SourceCase &test = GetParam();
    gateway_context.slave_count.store(3);
    set_entry(1, ip_of(192, 168, 3, 10));
    set_entry(2, ip_of(192, 168, 3, 11));
    set_entry(3, ip_of(192, 168, 3, 12));
    neighbour_learn(&gateway_context.neighbours, DEVICE_BEHIND_2, DEVICE_MAC, 2,
                    monotonic_microseconds());
    std::vector<uint8_t> frame = frame_from(test.type, test.source, test.length);
    FragmentSpec single{.fragment = 0,
                        .offset_field = static_cast<uint16_t>((frame.size() + 31) / 32),
                        .last = true};
    single.data = frame;
    std::vector<uint8_t> box = make_mailbox(single);

    testing::internal::CaptureStderr();
    eoe_fragment_hook(&ecx_context, test.slave, box.data(), static_cast<int>(box.size()));
    std::string log = testing::internal::GetCapturedStderr();

    QueueRef *queue = test.type == ETH_TYPE_ARP ? stack_ref() : adapter_ref();
    std::vector<std::vector<uint8_t>> expected;
    if (test.delivered) {
        expected.push_back(frame);
    }
    EXPECT_EQ(drain(queue, QUEUE_TAG_FROM_SLAVES), expected);
    const EoeSlaveStats &row = gateway_context.stats.slaves[test.slave];
    EXPECT_EQ(row.dropped_forged.load(), test.delivered ? 0u : 1u);
    EXPECT_EQ(row.frames_from_slave.load(), test.delivered ? 1u : 0u);
    EoeNeighbour found{};
    bool known =
        neighbour_find(&gateway_context.neighbours, test.source, monotonic_microseconds(), &found);
    if (test.delivered && test.source != 0) {
        ASSERT_TRUE(known);
        EXPECT_EQ(found.slave, test.slave);
        EXPECT_EQ(std::memcmp(found.mac, SLAVE1_MAC, ETH_ADDR_LEN), 0);
    } else if (test.source == DEVICE_BEHIND_2) {
        ASSERT_TRUE(known);
        EXPECT_EQ(found.slave, 2) << "a forged frame moved the device";
    } else if (test.source != GATEWAY_IP_HOST && test.source != 0) {
        EXPECT_TRUE(!known || found.slave != test.slave) << "learned from a forged frame";
    }
    EXPECT_EQ(count_lines(log, "of another station dropped"),
              test.delivered ? 0 : (test.source != 0 ? 1 : 0))
        << log;
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceTest, ::testing::ValuesIn(source_cases()),
                         CaseName<SourceCase>);

int64_t fake_monotonic_us = 0;

int64_t fake_monotonic()
{
    return fake_monotonic_us;
}

TEST_F(ReceiveTest, ForgedFramesWarnAtMostOnceASecondPerSlave)
{
    fake_monotonic_us = 50LL * 1000000;
    test_clock_set_monotonic(fake_monotonic);
    gateway_context.slave_count.store(3);
    set_entry(1, ip_of(192, 168, 3, 10));
    set_entry(3, ip_of(192, 168, 3, 12));
    auto forge = [](uint16_t slave, uint32_t source) {
        std::vector<uint8_t> frame = frame_from(ETH_TYPE_IPV4, source, 98);
        FragmentSpec single{.fragment = 0, .offset_field = 4, .last = true};
        single.data = frame;
        std::vector<uint8_t> box = make_mailbox(single);
        eoe_fragment_hook(&ecx_context, slave, box.data(), static_cast<int>(box.size()));
    };

    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        forge(1, ip_of(192, 168, 3, 12));
        forge(3, GATEWAY_IP_HOST);
        fake_monotonic_us += 40000; // 20 frames each in 0.8 s
    }
    fake_monotonic_us += 200000; // a second after the first line
    forge(1, GATEWAY_IP_HOST);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_lines(log, "[-] EOE frame from slave 1 with the source address"), 2) << log;
    EXPECT_EQ(count_lines(log, "[-] EOE frame from slave 3 with the source address 192.168.3.1 "),
              1)
        << log;
    EXPECT_EQ(gateway_context.stats.slaves[1].dropped_forged.load(), 21u);
    EXPECT_EQ(gateway_context.stats.slaves[3].dropped_forged.load(), 20u);
    EXPECT_EQ(gateway_context.stats.slaves[1].last_error.load(), EOE_FRAME_FORGED_SOURCE);
    EXPECT_TRUE(drain(adapter_ref(), QUEUE_TAG_FROM_SLAVES).empty());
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
