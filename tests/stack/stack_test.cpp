// The embedded stack as the gateway builds and uses it: the loopback
// interface of netif_init, gateway_netif's announcement, and stack_worker
// answering (or not) the slaves' ARP frames. The stack's state is
// process-wide: the environment initialises it once, and every test
// leaves gateway_netif removed again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_wire.h"
#include "lwip/def.h"
#include "lwip/etharp.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
#include "queue/queue_os.h"
#include "tests/foundation/test_clock.h"

namespace
{

using Frame = std::vector<uint8_t>;

constexpr uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(c) << 8) | d;
}

const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t GATEWAY_MAC[6] = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
const uint8_t REQUESTER_MAC[6] = {0x01, 0x00, 0x04, 0x03, 0x02, 0x01};
const uint8_t ZERO_MAC[6] = {};
constexpr uint32_t GATEWAY = ip_of(192, 168, 3, 1);
constexpr uint32_t REQUESTER = ip_of(192, 168, 3, 10);

Frame arp(const uint8_t destination[6], const uint8_t sender_mac[6], uint16_t operation,
          uint32_t sender_ip, const uint8_t target_mac[6], uint32_t target_ip)
{
    Frame frame(ARP_FRAME_LEN, 0);
    std::memcpy(&frame[0], destination, 6);
    std::memcpy(&frame[6], sender_mac, 6);
    write_be16(&frame[12], ETH_TYPE_ARP);
    write_be16(&frame[14], 1);
    write_be16(&frame[16], ETH_TYPE_IPV4);
    frame[18] = 6;
    frame[19] = 4;
    write_be16(&frame[20], operation);
    std::memcpy(&frame[22], sender_mac, 6);
    write_be32(&frame[28], sender_ip);
    std::memcpy(&frame[32], target_mac, 6);
    write_be32(&frame[38], target_ip);
    return frame;
}

Frame request_for(uint32_t target)
{
    return arp(BROADCAST, REQUESTER_MAC, 1, REQUESTER, ZERO_MAC, target);
}

QueueRef *stack_queue()
{
    return gateway_context.eoe_stack_endpoint.ref;
}

void push_from_slaves(const Frame &frame)
{
    queue_push(stack_queue(), QUEUE_TAG_FROM_SLAVES, frame.data(),
               static_cast<uint16_t>(frame.size()));
}

std::vector<Frame> drain(uint16_t tag)
{
    std::vector<Frame> frames;
    for (;;) {
        Frame buffer(EOE_FRAME_MAX);
        QueuePeek peek = queue_peek(stack_queue(), tag, buffer.data(), EOE_FRAME_MAX);
        if (peek.length == 0) {
            return frames;
        }
        buffer.resize(peek.length);
        frames.push_back(buffer);
        queue_remove(stack_queue(), peek.id);
    }
}

class StackEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        log_time_source_init();
        ASSERT_EQ(eoe_startup_init(), 0);
    }
};

TEST(StackStartup, NetifInitBringsUpLoopback)
{
    struct netif *loopback = nullptr;
    for (struct netif *item = netif_list; item != nullptr; item = item->next) {
        if (item->name[0] == 'l' && item->name[1] == 'o') {
            loopback = item;
        }
    }
    ASSERT_NE(loopback, nullptr);
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_addr(loopback)), lwip_htonl(ip_of(127, 0, 0, 1)));
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_netmask(loopback)), lwip_htonl(ip_of(255, 0, 0, 0)));
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_gw(loopback)), lwip_htonl(ip_of(127, 0, 0, 1)));
    EXPECT_TRUE(netif_is_up(loopback));
    EXPECT_TRUE(netif_is_link_up(loopback));
    EXPECT_EQ(netif_default, nullptr); // only gateway_netif is ever the default
}

// gateway_netif added and brought up as the bridge start does.
class StackTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        queue_create(QUEUE_SLOT_STACK); // empty; the ref stays the same
        gateway_context.eoe_stop_flag.store(false);
        gateway_netif_up(&gateway_context);
        announcements = drain(QUEUE_TAG_TO_SLAVES);
    }
    void TearDown() override
    {
        gateway_netif_down(&gateway_context);
        gateway_context.eoe_stop_flag.store(false);
    }
    std::vector<Frame> announcements;
};

TEST_F(StackTest, InterfaceComingUpAnnouncesTheGatewayOnce)
{
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0], arp(BROADCAST, GATEWAY_MAC, 1, GATEWAY, ZERO_MAC, GATEWAY));
    EXPECT_EQ(queue_length(stack_queue()), 0u);
}

TEST_F(StackTest, RequestForTheGatewayIsAnsweredAndRemoved)
{
    push_from_slaves(request_for(GATEWAY));
    stack_worker_pass(&gateway_context);

    std::vector<Frame> replies = drain(QUEUE_TAG_TO_SLAVES);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], arp(REQUESTER_MAC, GATEWAY_MAC, 2, GATEWAY, REQUESTER_MAC, REQUESTER));
    EXPECT_EQ(queue_length(stack_queue()), 0u);
}

struct IgnoredCase {
    const char *name;
    Frame frame;
    bool after_full_request; // the worker's buffer then holds a whole request
};

void PrintTo(const IgnoredCase &test, std::ostream *out)
{
    *out << test.name;
}

class StackIgnoredTest : public StackTest, public ::testing::WithParamInterface<IgnoredCase>
{
};

TEST_P(StackIgnoredTest, ProducesNothingAndIsRemoved)
{
    const IgnoredCase &test = GetParam();
    if (test.after_full_request) {
        push_from_slaves(request_for(GATEWAY));
        stack_worker_pass(&gateway_context);
        ASSERT_EQ(drain(QUEUE_TAG_TO_SLAVES).size(), 1u);
    }
    push_from_slaves(test.frame);
    stack_worker_pass(&gateway_context);

    EXPECT_TRUE(drain(QUEUE_TAG_TO_SLAVES).empty());
    EXPECT_EQ(queue_length(stack_queue()), 0u);
}

Frame prefix(const Frame &frame, size_t length)
{
    return Frame(frame.begin(), frame.begin() + static_cast<long>(length));
}

Frame ipv4_frame()
{
    Frame frame(60, 0);
    std::memcpy(&frame[0], GATEWAY_MAC, 6);
    std::memcpy(&frame[6], REQUESTER_MAC, 6);
    write_be16(&frame[12], ETH_TYPE_IPV4);
    frame[14] = 0x45;
    return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, StackIgnoredTest,
    ::testing::Values(
        IgnoredCase{"request_for_another_address", request_for(ip_of(192, 168, 3, 99)), false},
        IgnoredCase{"reply", arp(GATEWAY_MAC, REQUESTER_MAC, 2, REQUESTER, GATEWAY_MAC, GATEWAY),
                    false},
        // The stack would answer this one itself.
        IgnoredCase{"request_claiming_the_gateway_address",
                    arp(BROADCAST, REQUESTER_MAC, 1, GATEWAY, ZERO_MAC, GATEWAY), false},
        IgnoredCase{"frame_of_14_bytes", prefix(request_for(GATEWAY), 14), false},
        IgnoredCase{"frame_of_6_bytes", prefix(request_for(GATEWAY), 6), false},
        // The missing last byte would be read from the earlier request left
        // in the buffer, and answered.
        IgnoredCase{"arp_of_41_bytes", prefix(request_for(GATEWAY), 41), true},
        IgnoredCase{"arp_of_15_bytes", prefix(request_for(GATEWAY), 15), true},
        IgnoredCase{"not_arp", ipv4_frame(), false}),
    [](const ::testing::TestParamInfo<IgnoredCase> &param_info) {
        return std::string(param_info.param.name);
    });

int arp_entries()
{
    int count = 0;
    for (size_t i = 0; i < 16; ++i) {
        ip4_addr_t *address = nullptr;
        struct netif *owner = nullptr;
        struct eth_addr *mac = nullptr;
        count += etharp_get_entry(i, &address, &owner, &mac);
    }
    return count;
}

TEST_F(StackTest, ArpTableHoldsTenEntriesAndIsClearedWhenTheInterfaceGoesDown)
{
    for (uint8_t host = 10; host < 22; ++host) {
        uint8_t mac[6] = {host, 0x00, 0x04, 0x03, 0x02, 0x01};
        push_from_slaves(arp(BROADCAST, mac, 1, ip_of(192, 168, 3, host), ZERO_MAC, GATEWAY));
        stack_worker_pass(&gateway_context);
    }
    EXPECT_EQ(drain(QUEUE_TAG_TO_SLAVES).size(), 12u); // every request answered
    EXPECT_EQ(arp_entries(), 10);

    gateway_netif_down(&gateway_context);
    EXPECT_EQ(arp_entries(), 0);
}

// The stack's clock, stepped by hand through the monotonic source.
std::atomic<int64_t> stack_clock_us{0};
int64_t stack_clock()
{
    return stack_clock_us.load();
}

// sys_now counts milliseconds of the monotonic clock, and the ARP timer
// runs once a second of it: a learned entry lives ARP_MAXAGE (300) ticks,
// five minutes, not 300 times its timer's 1000 "units".
TEST_F(StackTest, ArpTimerRunsOnceASecondOfTheMonotonicClock)
{
    stack_clock_us.store(7LL * 1000000 + 250000);
    test_clock_set_monotonic(stack_clock);
    EXPECT_EQ(sys_now(), 7250u);
    sys_restart_timeouts(); // the ARP timer is due now
    sys_check_timeouts();
    EXPECT_EQ(sys_timeouts_sleeptime(), 1000u);
    stack_clock_us += 999000;
    EXPECT_EQ(sys_timeouts_sleeptime(), 1u);
    stack_clock_us += 1000;
    sys_check_timeouts();
    EXPECT_EQ(sys_timeouts_sleeptime(), 1000u);

    push_from_slaves(request_for(GATEWAY));
    stack_worker_pass(&gateway_context);
    ASSERT_EQ(arp_entries(), 1);
    // Setting the wall clock does not move the stack's clock.
    test_clock_set_wall([] { return int64_t{0}; });
    int ticks = 0;
    for (; ticks < 400 && arp_entries() == 1; ++ticks) {
        stack_clock_us += 1000000;
        sys_check_timeouts();
    }
    test_clock_set_wall(nullptr);
    test_clock_set_monotonic(nullptr);
    sys_restart_timeouts();
    EXPECT_EQ(ticks, 300);
    drain(QUEUE_TAG_TO_SLAVES);
}

TEST_F(StackTest, WorkerWithStopFlagSetLeavesTheQueueAlone)
{
    push_from_slaves(request_for(GATEWAY));
    gateway_context.eoe_stop_flag.store(true);

    EXPECT_EQ(stack_worker(&gateway_context), 0);

    EXPECT_EQ(queue_length(stack_queue()), 1u);
    EXPECT_TRUE(drain(QUEUE_TAG_TO_SLAVES).empty());
}

TEST_F(StackTest, WorkerThreadAnswersWhileItRuns)
{
    std::thread worker([] { stack_worker(&gateway_context); });
    push_from_slaves(request_for(GATEWAY));
    std::vector<Frame> replies;
    for (int i = 0; i < 2000 && replies.empty(); ++i) {
        replies = drain(QUEUE_TAG_TO_SLAVES);
        if (replies.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    gateway_context.eoe_stop_flag.store(true);
    queue_wake(stack_queue(), QUEUE_TAG_FROM_SLAVES);
    worker.join();

    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], arp(REQUESTER_MAC, GATEWAY_MAC, 2, GATEWAY, REQUESTER_MAC, REQUESTER));
    EXPECT_EQ(queue_length(stack_queue()), 0u);
}

// The worker's sleeps, with their deadlines taken away: only a push (or
// the stop request) can end one.
struct SleepRecord {
    std::atomic<int> sleeps{0};
    std::atomic<int64_t> longest_us{0}; // deadline less the time of the call
};
SleepRecord sleep_record;
decltype(QueueOs::event_wait) system_event_wait = nullptr;

int sleep_without_deadline(const int *handles, int count, int64_t deadline_us)
{
    int64_t ahead = deadline_us - monotonic_microseconds();
    if (ahead > sleep_record.longest_us.load()) {
        sleep_record.longest_us.store(ahead);
    }
    sleep_record.sleeps += 1;
    return system_event_wait(handles, count, QUEUE_WAIT_FOREVER);
}

// Sleeping, the worker answers a request pushed later at once: the push
// woke it, not a timer. It slept no longer than to the stack's next timer.
TEST_F(StackTest, WorkerAsleepIsWokenByAPush)
{
    queue_os_use_system();
    system_event_wait = queue_os.event_wait;
    queue_os.event_wait = sleep_without_deadline;
    sleep_record.sleeps.store(0);
    sleep_record.longest_us.store(0);
    std::thread worker([] { stack_worker(&gateway_context); });
    for (int i = 0; i < 5000 && sleep_record.sleeps.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int asleep = sleep_record.sleeps.load();

    push_from_slaves(request_for(GATEWAY));
    std::vector<Frame> replies;
    for (int i = 0; i < 5000 && replies.empty(); ++i) {
        replies = drain(QUEUE_TAG_TO_SLAVES);
        if (replies.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    gateway_context.eoe_stop_flag.store(true);
    queue_wake(stack_queue(), QUEUE_TAG_FROM_SLAVES);
    worker.join();
    queue_os_use_system();

    EXPECT_GE(asleep, 1) << "the worker never slept on its queue";
    ASSERT_EQ(replies.size(), 1u) << "the push did not wake the worker";
    EXPECT_EQ(replies[0], arp(REQUESTER_MAC, GATEWAY_MAC, 2, GATEWAY, REQUESTER_MAC, REQUESTER));
    EXPECT_GT(sleep_record.longest_us.load(), 0);
    EXPECT_LE(sleep_record.longest_us.load(), EOE_STACK_SLEEP_MAX_US);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new StackEnvironment);
    return RUN_ALL_TESTS();
}
