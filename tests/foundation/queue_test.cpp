/*
 * Checks the packet queue from both ends: pushes tagged by direction, peeks that copy, removal by
 * id, age-out of stale packets, and consumers that sleep until a packet or a wake arrives. Every
 * test starts with both queue slots created anew, so ids count from 1. Packets are stamped from a
 * fake wall clock that stands still until a test moves it, while deadlines and sleeps run on the
 * real monotonic clock. The wake tests add a layer that records each signal and wait before
 * passing it to the platform. Age-out is driven either by a direct pass or by a worker thread that
 * must be stopped and joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/clock.h"
#include "queue/packet_queue.h"
#include "queue/queue_os.h"
#include "test_clock.h"

namespace
{

// Atomic because an age-out worker may read the time while the test thread moves it.
std::atomic<int64_t> fake_now_us{1700000000LL * 1000000};
int64_t read_fake_clock()
{
    return fake_now_us.load();
}

// Base fixture: installs the fake wall clock before creating the queues, so that no push in a test
// is stamped with real time.
class QueueTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_now_us = 1700000000LL * 1000000;
        test_clock_set_wall(read_fake_clock);
        adapter = queue_create(QUEUE_SLOT_ADAPTER);
        stack = queue_create(QUEUE_SLOT_STACK);
        ASSERT_NE(adapter, nullptr);
        ASSERT_NE(stack, nullptr);
    }
    void TearDown() override
    {
        test_clock_set_wall(nullptr);
    }
    // Returns the oldest packet of the tag, which is the pushed one only if the tag was empty
    // before. The bytes go to a local buffer and are lost; the id and length are what the caller
    // gets.
    QueuePeek push_and_peek(QueueRef *ref, uint16_t tag, std::vector<uint8_t> bytes)
    {
        queue_push(ref, tag, bytes.data(), static_cast<uint16_t>(bytes.size()));
        uint8_t buffer[64];
        return queue_peek(ref, tag, buffer, sizeof buffer);
    }
    QueueRef *adapter = nullptr;
    QueueRef *stack = nullptr;
};

TEST_F(QueueTest, CreateRejectsUnknownSlot)
{
    EXPECT_EQ(queue_create(2), nullptr);
    EXPECT_EQ(adapter->index, 0);
    EXPECT_EQ(stack->index, 1);
}

// The steps run in order on one queue and their removals add up. Of the three removals only the
// first finds its id, so ten packets become nine.
TEST_F(QueueTest, IdsTagsPeekAndRemoveTable)
{
    uint8_t byte = 0;
    // Ten accepted pushes across both tags, a zero-length push between them.
    for (int i = 1; i <= 10; ++i) {
        byte = static_cast<uint8_t>(i);
        // Odd numbers go to the slaves and even ones come from them. Each byte equals its push
        // number, so byte 3 belongs to id 3. The empty push after the fifth must not be stored,
        // which the count of 10 confirms.
        queue_push(adapter, i % 2 == 0 ? QUEUE_TAG_FROM_SLAVES : QUEUE_TAG_TO_SLAVES, &byte, 1);
        if (i == 5) {
            queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 0);
        }
    }
    EXPECT_EQ(queue_length(adapter), 10u);

    struct Step {
        const char *what;
        uint16_t tag;
        uint32_t remove_before; // 0: none
        uint32_t expected_id;   // 0: nothing queued
        uint8_t expected_byte;
    };
    const Step steps[] = {
        {"oldest tag 2 is id 1", QUEUE_TAG_TO_SLAVES, 0, 1, 1},
        {"oldest tag 1 is id 2 past tag 2", QUEUE_TAG_FROM_SLAVES, 0, 2, 2},
        {"remove 1, next tag 2 is 3", QUEUE_TAG_TO_SLAVES, 1, 3, 3},
        {"removing an unknown id removes nothing", QUEUE_TAG_FROM_SLAVES, 77, 2, 2},
        {"removing 1 again removes nothing", QUEUE_TAG_TO_SLAVES, 1, 3, 3},
        {"sentinel never matches", 0xFFFF, 0, 0, 0},
    };
    for (const Step &s : steps) {
        if (s.remove_before != 0) {
            // The result is 0 for an unknown id as well, so it does not tell whether a packet was
            // removed; the peek below does.
            EXPECT_EQ(queue_remove(adapter, s.remove_before), 0);
        }
        // No step expects 0xEE, so a peek that reports a packet without copying its byte is
        // noticed.
        uint8_t out = 0xEE;
        QueuePeek peek = queue_peek(adapter, s.tag, &out, 1);
        EXPECT_EQ(peek.id, s.expected_id) << s.what;
        EXPECT_EQ(peek.length, s.expected_id != 0 ? 1 : 0) << s.what;
        if (s.expected_id != 0) {
            EXPECT_EQ(out, s.expected_byte) << s.what;
        }
    }
    EXPECT_EQ(queue_length(adapter), 9u);
    // The ten ids leave the counter at 10: the next push gets 11.
    QueuePeek next = push_and_peek(stack, QUEUE_TAG_TO_SLAVES, {9});
    EXPECT_EQ(next.id, 1u) << "each queue counts its own ids";
}

TEST_F(QueueTest, PeekCopiesAtMostCapacityAndReportsFullLength)
{
    std::vector<uint8_t> packet(300);
    for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<uint8_t>(i);
    }
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet.data(), 300);
    // One byte more than the capacity passed below. The packet holds 16 at index 16, so a copy
    // running one byte too far would replace the 0xAA guard.
    uint8_t small[17];
    std::memset(small, 0xAA, sizeof small);
    QueuePeek peek = queue_peek(adapter, QUEUE_TAG_TO_SLAVES, small, 16);
    EXPECT_EQ(peek.length, 300);
    EXPECT_EQ(std::memcmp(small, packet.data(), 16), 0);
    EXPECT_EQ(small[16], 0xAA) << "wrote past the capacity";
    // The peek is a copy: the packet is still queued and unchanged.
    small[0] = 0x55;
    std::vector<uint8_t> again(300);
    EXPECT_EQ(queue_peek(adapter, QUEUE_TAG_TO_SLAVES, again.data(), 300).length, 300);
    EXPECT_EQ(again, packet);
}

// 65535 is the largest length the 16-bit length parameter can carry.
TEST_F(QueueTest, LargestPacketRoundTrips)
{
    std::vector<uint8_t> packet(65535, 0x5A);
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet.data(), 65535);
    std::vector<uint8_t> out(65535);
    QueuePeek peek = queue_peek(adapter, QUEUE_TAG_TO_SLAVES, out.data(), 65535);
    EXPECT_EQ(peek.length, 65535);
    EXPECT_EQ(out, packet);
}

struct AgeCase {
    const char *what;
    int64_t advance_us; // clock change after both pushes
    uint32_t expected_left;
};

TEST_F(QueueTest, AgeOutTable)
{
    const AgeCase cases[] = {
        {"aged exactly 500000 us stays", 500000, 2},
        {"aged 500001 us is discarded, both in one pass", 500001, 0},
        {"microsecond borrow across a second", 499999, 2},
        {"clock set back: wrapped huge age", -1000000, 0},
        {"clock set forward past half a second", 3600LL * 1000000, 0},
    };
    for (const AgeCase &c : cases) {
        // The result is dropped and the loop keeps using adapter, so this relies on the slot
        // keeping the same QueueRef when it is created again.
        queue_create(QUEUE_SLOT_ADAPTER);
        // Pushing 10 us before a full second makes the seconds and microseconds parts disagree.
        // After 499999 us the clock reads one second more and 499989 us, so the parts differ by 1
        // s and -500001 us, which must combine to 499999.
        fake_now_us = 1700000000LL * 1000000 + 999990; // close to a second boundary
        uint8_t byte = 1;
        queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
        queue_push(adapter, QUEUE_TAG_FROM_SLAVES, &byte, 1);
        fake_now_us += c.advance_us;
        age_out_pass(adapter);
        EXPECT_EQ(queue_length(adapter), c.expected_left) << c.what;
    }
}

// At the pass the first two packets are 400000 + 100001 = 500001 us old and the third 100001 us,
// so two are discarded and id 3 is left.
TEST_F(QueueTest, AgeOutKeepsYoungerPacketsBehindStaleOnes)
{
    uint8_t byte = 1;
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
    fake_now_us += 400000;
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
    fake_now_us += 100001;
    EXPECT_EQ(age_out_pass(adapter), 2);
    uint8_t out;
    EXPECT_EQ(queue_peek(adapter, QUEUE_TAG_TO_SLAVES, &out, 1).id, 3u);
}

// The pass discards id 1 at 600000 us while the consumer still holds its id. Removal goes by id
// and not by position, so the late remove finds nothing and id 2 survives.
TEST_F(QueueTest, DiscardBetweenPeekAndRemoveCostsThatPacketOnly)
{
    uint8_t byte = 1;
    queue_push(adapter, QUEUE_TAG_FROM_SLAVES, &byte, 1);
    uint8_t out;
    QueuePeek peek = queue_peek(adapter, QUEUE_TAG_FROM_SLAVES, &out, 1);
    fake_now_us += 600000;
    queue_push(adapter, QUEUE_TAG_FROM_SLAVES, &byte, 1);
    age_out_pass(adapter);
    queue_remove(adapter, peek.id);
    EXPECT_EQ(queue_length(adapter), 1u);
    EXPECT_EQ(queue_peek(adapter, QUEUE_TAG_FROM_SLAVES, &out, 1).id, 2u);
}

TEST_F(QueueTest, AgeOutWorkerNeverTouchesTheOtherQueue)
{
    uint8_t byte = 1;
    queue_push(stack, QUEUE_TAG_TO_SLAVES, &byte, 1);
    fake_now_us += 24LL * 3600 * 1000000;
    // The flag is shared by all workers, so it must be false before one starts. It is cleared
    // again only after the join, since clearing it earlier could hide the stop from the worker.
    age_out_stop_flag = false;
    std::thread worker(age_out_worker, adapter);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    age_out_stop(adapter);
    worker.join();
    age_out_stop_flag = false;
    EXPECT_EQ(queue_length(stack), 1u);
}

// --- sleeping consumers ----------------------------------------------------------

// The platform's events, with every signal and every sleep's length recorded.
std::atomic<int> signals{0};
// Guards sleeps_us, which waiting threads append to while the test thread reads it.
std::mutex sleeps_lock;
std::vector<int64_t> sleeps_us; // deadline minus now at each wait; -1: none
// Wraps the queue's event functions. The lambdas capture nothing, so the saved platform functions
// have to be in a static member.
class WakeTest : public QueueTest
{
  protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        queue_os_use_system();
        // Must be copied after the system functions are restored and before the hooks are set;
        // otherwise the hooks would forward to themselves.
        system = queue_os;
        signals = 0;
        {
            std::lock_guard<std::mutex> hold(sleeps_lock);
            sleeps_us.clear();
        }
        queue_os.event_signal = [](int handle) {
            signals.fetch_add(1);
            system.event_signal(handle);
        };
        queue_os.event_wait = [](const int *handles, int count, int64_t deadline) {
            {
                // The length is recorded before the wait begins, so a test can see a sleep that is
                // still going on. The lock ends with this block: held through the wait, it would
                // block every reader until the sleeper woke.
                std::lock_guard<std::mutex> hold(sleeps_lock);
                sleeps_us.push_back(
                    deadline == QUEUE_WAIT_FOREVER ? -1 : deadline - monotonic_microseconds());
            }
            return system.event_wait(handles, count, deadline);
        };
    }
    void TearDown() override
    {
        queue_os_use_system();
        QueueTest::TearDown();
    }
    // Empties the queue's tag and clears any signal left from earlier cases.
    void drain(QueueRef *ref, uint16_t tag)
    {
        uint8_t out[64];
        // Length 0 can mark the end because empty pushes are not stored.
        for (QueuePeek p = queue_peek(ref, tag, out, sizeof out); p.length != 0;
             p = queue_peek(ref, tag, out, sizeof out)) {
            queue_remove(ref, p.id);
        }
        queue_wait(ref, tag, 0);
    }
    static QueueOs system;
};
QueueOs WakeTest::system{};

int64_t elapsed_us(int64_t since)
{
    return monotonic_microseconds() - since;
}

// The wide gap between 30 s and 10 s tells a wake-up from a time-out even on a slow machine.
constexpr int64_t LONG_WAIT_US = 30LL * 1000000; // never reached by a woken consumer
constexpr int64_t WOKEN_WITHIN_US = 10LL * 1000000;

TEST_F(WakeTest, PushWakesOnlyTheConsumerOfItsTag)
{
    struct Case {
        const char *what;
        bool to_stack; // the push goes to stack_queue, else to adapter_queue
        uint16_t tag;
        int expected; // index of the watch woken, -1: none before the deadline
    };
    const Case cases[] = {
        {"packet from the slaves wakes watch 0", false, QUEUE_TAG_FROM_SLAVES, 0},
        {"stack packet wakes watch 1", true, QUEUE_TAG_TO_SLAVES, 1},
        {"other tag of the adapter queue wakes nobody", false, QUEUE_TAG_TO_SLAVES, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The consumer only waits and removes nothing, so each case leaves its packet behind.
        // Without the drains, the first case's packet could still satisfy watch 0 in the third.
        drain(adapter, QUEUE_TAG_FROM_SLAVES);
        drain(adapter, QUEUE_TAG_TO_SLAVES);
        drain(stack, QUEUE_TAG_TO_SLAVES);
        const QueueWatch watches[] = {{adapter, QUEUE_TAG_FROM_SLAVES},
                                      {stack, QUEUE_TAG_TO_SLAVES}};
        // A case that expects no wake-up has to sit out its whole deadline, so it gets 200 ms
        // instead of 30 s.
        int64_t deadline_us = c.expected < 0 ? 200000 : LONG_WAIT_US;
        std::atomic<bool> waiting{false};
        // -2 is not an expected result in the table, so a value never written cannot pass. Plain
        // variables are enough here because they are read after the join.
        int woken = -2;
        int64_t took = 0;
        std::thread consumer([&] {
            int64_t start = monotonic_microseconds();
            waiting = true;
            woken = queue_wait_many(watches, 2, start + deadline_us);
            took = elapsed_us(start);
        });
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // asleep by now
        uint8_t byte = 7;
        queue_push(c.to_stack ? stack : adapter, c.tag, &byte, 1);
        consumer.join();
        EXPECT_EQ(woken, c.expected);
        if (c.expected >= 0) {
            EXPECT_LT(took, WOKEN_WITHIN_US) << "slept to the deadline instead of waking";
        } else {
            EXPECT_GE(took, deadline_us);
        }
    }
}

TEST_F(WakeTest, OnlyTheFirstPacketOfATagSignals)
{
    drain(adapter, QUEUE_TAG_FROM_SLAVES);
    drain(adapter, QUEUE_TAG_TO_SLAVES);
    uint8_t byte = 1;
    // A packet of the other tag first: the queue is not empty, so the pushes
    // below do not concern the age-out worker's wake-up.
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
    signals = 0;
    // The consumer of the tag holds packets to peek: no signal needed.
    for (int i = 0; i < 5; ++i) {
        queue_push(adapter, QUEUE_TAG_FROM_SLAVES, &byte, 1);
    }
    EXPECT_EQ(signals.load(), 1);
    // Only this tag is emptied. The other tag's packet keeps the queue from being empty, so the
    // next push raises the count by exactly one.
    drain(adapter, QUEUE_TAG_FROM_SLAVES);
    queue_push(adapter, QUEUE_TAG_FROM_SLAVES, &byte, 1);
    EXPECT_EQ(signals.load(), 2) << "a packet into an emptied tag wakes again";
    // The signal stays until the consumer looks: none is lost between its
    // peek and its sleep.
    EXPECT_TRUE(queue_wait(adapter, QUEUE_TAG_FROM_SLAVES, LONG_WAIT_US));
}

TEST_F(WakeTest, WakeWithNothingQueuedEndsTheWait)
{
    drain(adapter, QUEUE_TAG_FROM_SLAVES);
    // Starts as true so that the expected false must come from the wait itself.
    bool got = true;
    int64_t took = 0;
    std::atomic<bool> waiting{false};
    std::thread consumer([&] {
        int64_t start = monotonic_microseconds();
        waiting = true;
        // With no deadline, only the wake below can end this wait; if it were lost, the join would
        // hang.
        got = queue_wait(adapter, QUEUE_TAG_FROM_SLAVES, QUEUE_WAIT_FOREVER);
        took = elapsed_us(start);
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue_wake(adapter, QUEUE_TAG_FROM_SLAVES);
    consumer.join();
    EXPECT_FALSE(got);
    EXPECT_LT(took, WOKEN_WITHIN_US);
}

// The age-out worker sleeps on an empty queue (the idle bound), is woken by
// the first push and then sleeps exactly until that packet passes the age
// limit, on the wall clock the packets carry.
TEST_F(WakeTest, AgeOutWorkerSleepsUntilTheOldestPacketAgesOut)
{
    age_out_stop_flag = false;
    std::thread worker(age_out_worker, adapter);
    auto sleeps = [] {
        std::lock_guard<std::mutex> hold(sleeps_lock);
        return sleeps_us;
    };
    // Polls for roughly 5 s at least, then returns whatever was recorded, so that a missing sleep
    // fails the size check instead of hanging the test.
    auto wait_for_sleeps = [&](size_t n) {
        for (int i = 0; i < 5000 && sleeps().size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return sleeps();
    };
    // Its first wait only clears what earlier pushes signalled.
    std::vector<int64_t> seen = wait_for_sleeps(2);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LE(seen[0], 0);
    EXPECT_GT(seen[1], QUEUE_AGE_OUT_IDLE_US - 100000) << "idle: the long sleep";
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // asleep by now
    uint8_t byte = 1;
    int64_t pushed = monotonic_microseconds();
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
    seen = wait_for_sleeps(3);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_LT(elapsed_us(pushed), QUEUE_AGE_OUT_IDLE_US - 100000)
        << "the push did not end the idle sleep";
    // A packet aged exactly the limit stays, so the sleep may run one microsecond past it. The
    // lower bound allows 100 ms of real time between the push and the recording.
    EXPECT_LE(seen[2], static_cast<int64_t>(QUEUE_MAX_AGE_US) + 1);
    EXPECT_GT(seen[2], static_cast<int64_t>(QUEUE_MAX_AGE_US) - 100000);
    // The wall clock passes the limit; the pass at the end of that sleep
    // discards the packet.
    fake_now_us += QUEUE_MAX_AGE_US + 1;
    for (int i = 0; i < 5000 && queue_length(adapter) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(queue_length(adapter), 0u);
    age_out_stop(adapter);
    worker.join();
    age_out_stop_flag = false;
}

// No worker runs and the fake clock stands still, so nothing ages out and every packet must be
// accounted for.
TEST_F(QueueTest, ConcurrentProducersAndConsumerLoseNothing)
{
    constexpr int PER_PRODUCER = 2000;
    std::atomic<bool> done{false};
    auto produce = [this](uint16_t tag) {
        for (int i = 0; i < PER_PRODUCER; ++i) {
            uint8_t b = static_cast<uint8_t>(i);
            queue_push(adapter, tag, &b, 1);
        }
    };
    int taken = 0;
    std::thread consumer([&] {
        uint8_t out;
        // Only one tag is consumed, so the other producer's 2000 packets remain. Once both
        // producers are done, a length of 2003 means three packets are still to be taken, and 2000
        // means none. Before that the length proves nothing, hence the flag.
        while (!done.load() || queue_length(adapter) > PER_PRODUCER) {
            QueuePeek peek = queue_peek(adapter, QUEUE_TAG_TO_SLAVES, &out, 1);
            if (peek.length != 0) {
                queue_remove(adapter, peek.id);
                ++taken;
            }
        }
    });
    std::thread a(produce, QUEUE_TAG_TO_SLAVES);
    std::thread b(produce, QUEUE_TAG_FROM_SLAVES);
    a.join();
    b.join();
    done = true;
    consumer.join();
    EXPECT_EQ(taken, PER_PRODUCER);
    EXPECT_EQ(queue_length(adapter), static_cast<uint32_t>(PER_PRODUCER));
}

} // namespace
