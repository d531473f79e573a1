#include <gtest/gtest.h>

#include <atomic>

#include "diag/clock.h"
#include "test_clock.h"

namespace
{

struct ClockCase {
    const char *what;
    int64_t microseconds;
    uint32_t seconds;
    uint32_t micros;
};

TEST(Timestamp, SplitTable)
{
    const ClockCase cases[] = {
        {"half a second after the epoch", 500000, 0, 500000},
        {"one second later", 1500000, 1, 500000},
        {"2024-01-15 12:00:05.042", 1705320005042000LL, 1705320005u, 42000},
        {"seconds wrap at 2^32", (1LL << 32) * 1000000 + 7, 0, 7},
        {"last microsecond before the wrap", (1LL << 32) * 1000000 - 1, 0xFFFFFFFFu, 999999},
    };
    for (const ClockCase &c : cases) {
        Timestamp t = timestamp_from_microseconds(c.microseconds);
        EXPECT_EQ(t.seconds, c.seconds) << c.what;
        EXPECT_EQ(t.microseconds, c.micros) << c.what;
    }
}

TEST(Timestamp, FollowsTheInjectedClock)
{
    test_clock_set_wall([]() -> int64_t { return 1500000; });
    Timestamp t = timestamp_now();
    test_clock_set_wall(nullptr);
    EXPECT_EQ(t.seconds, 1u);
    EXPECT_EQ(t.microseconds, 500000u);
    Timestamp real = timestamp_now();
    EXPECT_GT(real.seconds, 1700000000u);
}

// A monotonic clock that moves one microsecond every third read.
std::atomic<int> reads{0};
int64_t stepping_clock()
{
    int n = reads.fetch_add(1);
    return 5LL * 1000000 + 999999 + n / 3;
}

TEST(ShortWait, AtMicrosecond999999WaitsForTheNextSecond)
{
    reads = 0;
    test_clock_set_monotonic(stepping_clock);
    short_wait();
    test_clock_set_monotonic(nullptr);
    // Reads 0..2 show 5.999999; the first read of 6.000000 is read 3.
    EXPECT_EQ(reads.load(), 4);
}

TEST(ShortWait, RealClockPassesAtLeastOneMicrosecond)
{
    for (int i = 0; i < 100; ++i) {
        timespec before{};
        timespec after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        short_wait();
        clock_gettime(CLOCK_MONOTONIC, &after);
        int64_t ns =
            (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
        ASSERT_GE(ns, 1000);
    }
}

} // namespace
