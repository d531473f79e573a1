#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/clock.h"
#include "queue/packet_queue.h"

namespace
{

std::atomic<int64_t> fake_now_us{1700000000LL * 1000000};
int64_t read_fake_clock()
{
    return fake_now_us.load();
}

class QueueTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_now_us = 1700000000LL * 1000000;
        clock_set_source(read_fake_clock);
        adapter = queue_create(QUEUE_SLOT_ADAPTER);
        stack = queue_create(QUEUE_SLOT_STACK);
        ASSERT_NE(adapter, nullptr);
        ASSERT_NE(stack, nullptr);
    }
    void TearDown() override
    {
        clock_set_source(nullptr);
    }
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

TEST_F(QueueTest, IdsTagsPeekAndRemoveTable)
{
    uint8_t byte = 0;
    // Ten accepted pushes across both tags, a zero-length push between them.
    for (int i = 1; i <= 10; ++i) {
        byte = static_cast<uint8_t>(i);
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
            EXPECT_EQ(queue_remove(adapter, s.remove_before), 0);
        }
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
        queue_create(QUEUE_SLOT_ADAPTER);
        fake_now_us = 1700000000LL * 1000000 + 999990; // close to a second boundary
        uint8_t byte = 1;
        queue_push(adapter, QUEUE_TAG_TO_SLAVES, &byte, 1);
        queue_push(adapter, QUEUE_TAG_FROM_SLAVES, &byte, 1);
        fake_now_us += c.advance_us;
        age_out_pass(adapter);
        EXPECT_EQ(queue_length(adapter), c.expected_left) << c.what;
    }
}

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
    age_out_stop_flag = false;
    std::thread worker(age_out_worker, adapter);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    age_out_stop_flag = true;
    worker.join();
    age_out_stop_flag = false;
    EXPECT_EQ(queue_length(stack), 1u);
}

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
