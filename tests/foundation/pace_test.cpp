// The pace after mailbox operations: absolute deadlines, one pause per
// operation, no drift however long the operations take (within a period).
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "diag/clock.h"
#include "eoe/eoe_os.h"
#include "platform/os_time.h"

namespace
{

// A monotonic clock that moves only when the test or a pause moves it.
int64_t fake_us = 0;
std::vector<int64_t> pauses; // deadline of every pause, in order

int64_t read_fake()
{
    return fake_us;
}

void fake_pause_until(int64_t deadline_us)
{
    pauses.push_back(deadline_us);
    if (deadline_us > fake_us) {
        fake_us = deadline_us;
    }
}

class PaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_us = 7000000;
        pauses.clear();
        os_clock_set(&fake_clock);
    }
    void TearDown() override
    {
        os_clock_set(nullptr);
    }
    const OsClock fake_clock{read_fake, os_system_clock.wall_us, os_system_clock.sleep_ms,
                             fake_pause_until};
    // Runs operations of the given durations, each followed by its pause.
    void run(EoePace *pace, const std::vector<int64_t> &durations_us)
    {
        for (int64_t d : durations_us) {
            fake_us += d;
            eoe_pace_pause(pace);
        }
    }
};

TEST_F(PaceTest, OnePausePerOperationOnAFixedGrid)
{
    struct Case {
        const char *what;
        int64_t duration_us;
    };
    const Case cases[] = {
        {"instant operations", 0},
        {"one frame each", 40},
        {"a fragment write with retries", 3700},
        {"just inside the period", 9999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pauses.clear();
        int64_t start = fake_us;
        EoePace pace;
        eoe_pace_start(&pace, 10);
        run(&pace, std::vector<int64_t>(1000, c.duration_us));
        ASSERT_EQ(pauses.size(), 1000u);
        for (size_t k = 0; k < pauses.size(); ++k) {
            ASSERT_EQ(pauses[k], start + static_cast<int64_t>(k + 1) * 10000) << "pause " << k;
        }
        // 1000 operations take exactly 10 s: nothing of their own time adds up.
        EXPECT_EQ(fake_us - start, 10000000);
    }
}

TEST_F(PaceTest, LateOperationGetsAWholePeriodAndTheGridRestarts)
{
    EoePace pace;
    int64_t start = fake_us;
    eoe_pace_start(&pace, 10);
    // 2 ms, then an operation of 25 ms (a mailbox that stayed busy), then 1 ms.
    run(&pace, {2000, 25000, 1000, 1000});
    ASSERT_EQ(pauses.size(), 4u);
    EXPECT_EQ(pauses[0], start + 10000);
    int64_t late_end = start + 10000 + 25000;
    EXPECT_EQ(pauses[1], late_end + 10000);
    EXPECT_EQ(pauses[2], late_end + 20000);
    EXPECT_EQ(pauses[3], late_end + 30000);
}

TEST_F(PaceTest, FirstOperationAfterIdlingPausesAWholePeriod)
{
    EoePace pace;
    int64_t start = fake_us;
    eoe_pace_start(&pace, 10);
    run(&pace, {100});
    EXPECT_EQ(eoe_pace_deadline(&pace), start + 20000);
    fake_us += 3000000; // nothing to do for 3 s
    int64_t resumed = fake_us;
    run(&pace, {500, 500});
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_EQ(pauses[1], resumed + 500 + 10000);
    EXPECT_EQ(pauses[2], resumed + 500 + 20000);
}

TEST_F(PaceTest, UnpacedNeverPauses)
{
    EoePace pace;
    eoe_pace_start(&pace, 0);
    run(&pace, {0, 10, 20000});
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(eoe_pace_deadline(&pace), INT64_MAX);
}

TEST(PaceSystem, PauseUntilReturnsAtTheDeadlineAndAtOnceWhenPast)
{
    int64_t deadline = monotonic_microseconds() + 3000;
    os_sleep_until_us(deadline);
    int64_t woke = monotonic_microseconds();
    EXPECT_GE(woke, deadline);
    EXPECT_LT(woke, deadline + 1000000); // generous: a loaded machine
    int64_t before = monotonic_microseconds();
    os_sleep_until_us(before - 5000);
    EXPECT_LT(monotonic_microseconds() - before, 1000000);
}

} // namespace
