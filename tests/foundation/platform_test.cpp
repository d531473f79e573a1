// The platform seam's one clock and its events, as the service's code sees
// them through diag/, queue/ and the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/clock.h"
#include "diag/log.h"
#include "platform/os_event.h"
#include "platform/os_time.h"
#include "stderr_capture.h"

namespace
{

// A clock that moves only when a sleep moves it, recording the sleeps.
int64_t fake_monotonic = 0;
int64_t fake_wall = 0;
std::vector<std::string> slept;

int64_t read_monotonic()
{
    return fake_monotonic;
}

int64_t read_wall()
{
    return fake_wall;
}

void sleep_ms(uint32_t milliseconds)
{
    slept.push_back("ms " + std::to_string(milliseconds));
    fake_monotonic += static_cast<int64_t>(milliseconds) * 1000;
}

void sleep_until(int64_t deadline_us)
{
    slept.push_back("until " + std::to_string(deadline_us));
    if (deadline_us > fake_monotonic) {
        fake_monotonic = deadline_us;
    }
}

const OsClock recording_clock{read_monotonic, read_wall, sleep_ms, sleep_until};

TEST(OsClock, OneInjectionDrivesEveryReaderAndSleep)
{
    fake_monotonic = 42000000;
    fake_wall = 1705320005042000LL; // 2024-01-15 12:00:05.042 UTC
    slept.clear();
    os_clock_set(&recording_clock);
    EXPECT_FALSE(os_clock_is_system());
    EXPECT_EQ(monotonic_microseconds(), 42000000);
    Timestamp t = timestamp_now();
    EXPECT_EQ(t.seconds, 1705320005u);
    EXPECT_EQ(t.microseconds, 42000u);
    os_sleep_ms(3);
    os_sleep_until_us(42010000);
    EXPECT_EQ(monotonic_microseconds(), 42010000);
    // The log stamps its lines with the same wall clock.
    log_reset_repeats();
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(LOG_INFO, LOG_CAT_GENERAL, "one clock");
    std::string line = stderr_capture_end(capture);
    os_clock_set(nullptr);
    EXPECT_EQ(line, "2024-01-15 12:00:05.0042 [+] one clock\n");
    EXPECT_EQ(slept, (std::vector<std::string>{"ms 3", "until 42010000"}));
    EXPECT_TRUE(os_clock_is_system());
    EXPECT_GT(timestamp_now().seconds, 1700000000u);
}

TEST(OsEvent, SignalWaitAndDeadline)
{
    int a = os_event_create();
    int b = os_event_create();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int both[] = {a, b};
    // Nothing signalled: the deadline ends the wait with 0.
    EXPECT_EQ(os_event_wait(both, 2, os_monotonic_us() + 2000), 0);
    // Two signals of one event are one wake-up, and the wait clears it.
    os_event_signal(b);
    os_event_signal(b);
    EXPECT_EQ(os_event_wait(both, 2, OS_EVENT_WAIT_FOREVER), 1);
    EXPECT_EQ(os_event_wait(both, 2, 0), 0);
    // Both signalled: both counted and both cleared.
    os_event_signal(a);
    os_event_signal(b);
    EXPECT_EQ(os_event_wait(both, 2, os_monotonic_us() + 1000000), 2);
    EXPECT_EQ(os_event_wait(&a, 1, 0), 0);
    EXPECT_EQ(os_event_wait(&b, 1, 0), 0);
    // More events than one wait takes is refused, not overrun.
    int many[OS_EVENT_WAIT_MAX + 1];
    for (int &handle : many) {
        handle = a;
    }
    EXPECT_LT(os_event_wait(many, OS_EVENT_WAIT_MAX + 1, 0), 0);
    EXPECT_LT(os_event_wait(many, 0, 0), 0);
}

} // namespace
