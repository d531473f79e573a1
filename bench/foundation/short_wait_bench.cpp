// Pause length of one short_wait and the CPU an idle polling thread costs,
// for the yield primitive in use and for sched_yield, side by side.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "diag/clock.h"

namespace
{

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t thread_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// short_wait's loop with sched_yield as the yield.
void short_wait_sched_yield()
{
    int64_t target = now_ns() / 1000 + 1;
    while (now_ns() / 1000 < target) {
        sched_yield();
    }
}

void measure(const char *name, void (*wait)())
{
    constexpr int SAMPLES = 20000;
    std::vector<int64_t> pauses(SAMPLES);
    int64_t wall_start = now_ns();
    int64_t cpu_start = thread_cpu_ns();
    for (int i = 0; i < SAMPLES; ++i) {
        int64_t before = now_ns();
        wait();
        pauses[static_cast<size_t>(i)] = now_ns() - before;
    }
    double cpu_percent = 100.0 * static_cast<double>(thread_cpu_ns() - cpu_start) /
                         static_cast<double>(now_ns() - wall_start);
    std::sort(pauses.begin(), pauses.end());
    auto at = [&](double q) {
        return static_cast<double>(pauses[static_cast<size_t>(q * (SAMPLES - 1))]) / 1000.0;
    };
    std::printf("%-28s min %8.2f us  median %8.2f us  p99 %8.2f us  cpu %6.1f %% of a core\n", name,
                at(0.0), at(0.5), at(0.99), cpu_percent);
}

} // namespace

int main()
{
    measure("short_wait (nanosleep 1 ns)", short_wait);
    measure("sched_yield loop", short_wait_sched_yield);
    // The same nanosleep with the thread's timer slack set to each value:
    // the slack is the pause, and the pause sets the polling thread's CPU.
    const struct {
        const char *name;
        unsigned long slack_ns;
    } slacks[] = {
        {"short_wait, slack 1 us", 1000UL},     {"short_wait, slack 100 us", 100000UL},
        {"short_wait, slack 200 us", 200000UL}, {"short_wait, slack 500 us", 500000UL},
        {"short_wait, slack 1 ms", 1000000UL},
    };
    for (const auto &s : slacks) {
        prctl(PR_SET_TIMERSLACK, s.slack_ns, 0, 0, 0);
        measure(s.name, short_wait);
    }
    return 0;
}
