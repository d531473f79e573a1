// Tests' replacement of the service's one clock (platform/os_time.h): each
// part (monotonic time, wall time, each sleep) is replaced on its own,
// nullptr giving that part back to the system. While any part is
// replaced the test clock is installed; once none is, the system's clock.
// The parts are atomics, so that a test may swap one while workers read
// the time.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os_time.h"

struct TestClockParts {
    std::atomic<int64_t (*)()> monotonic_us{nullptr};
    std::atomic<int64_t (*)()> wall_us{nullptr};
    std::atomic<void (*)(uint32_t)> sleep_ms{nullptr};
    std::atomic<void (*)(int64_t)> sleep_until_us{nullptr};
};

inline TestClockParts test_clock_parts;

inline int64_t test_clock_monotonic_us()
{
    auto read = test_clock_parts.monotonic_us.load();
    return read != nullptr ? read() : os_system_clock.monotonic_us();
}

inline int64_t test_clock_wall_us()
{
    auto read = test_clock_parts.wall_us.load();
    return read != nullptr ? read() : os_system_clock.wall_us();
}

inline void test_clock_sleep_ms(uint32_t milliseconds)
{
    auto sleep = test_clock_parts.sleep_ms.load();
    sleep != nullptr ? sleep(milliseconds) : os_system_clock.sleep_ms(milliseconds);
}

inline void test_clock_sleep_until_us(int64_t deadline_us)
{
    auto sleep = test_clock_parts.sleep_until_us.load();
    sleep != nullptr ? sleep(deadline_us) : os_system_clock.sleep_until_us(deadline_us);
}

inline const OsClock test_clock{test_clock_monotonic_us, test_clock_wall_us, test_clock_sleep_ms,
                                test_clock_sleep_until_us};

inline void test_clock_install()
{
    const TestClockParts &p = test_clock_parts;
    bool any = p.monotonic_us.load() != nullptr || p.wall_us.load() != nullptr ||
               p.sleep_ms.load() != nullptr || p.sleep_until_us.load() != nullptr;
    os_clock_set(any ? &test_clock : nullptr);
}

inline void test_clock_set_monotonic(int64_t (*monotonic_us)())
{
    test_clock_parts.monotonic_us.store(monotonic_us);
    test_clock_install();
}

inline void test_clock_set_wall(int64_t (*wall_us)())
{
    test_clock_parts.wall_us.store(wall_us);
    test_clock_install();
}

inline void test_clock_set_sleep_until(void (*sleep_until_us)(int64_t))
{
    test_clock_parts.sleep_until_us.store(sleep_until_us);
    test_clock_install();
}

inline void test_clock_set_sleep_ms(void (*sleep_ms)(uint32_t))
{
    test_clock_parts.sleep_ms.store(sleep_ms);
    test_clock_install();
}

// Gives every part back to the system.
inline void test_clock_reset()
{
    test_clock_parts.monotonic_us.store(nullptr);
    test_clock_parts.wall_us.store(nullptr);
    test_clock_parts.sleep_ms.store(nullptr);
    test_clock_parts.sleep_until_us.store(nullptr);
    os_clock_set(nullptr);
}
