// A packet's hop from queue_push to its consumer, and what the consumer
// costs while nothing comes: a consumer asleep in queue_wait against one
// that polls with short_wait (as the workers did). One packet every
// millisecond, so the consumer is idle before each.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/clock.h"
#include "queue/packet_queue.h"

namespace
{

constexpr int SAMPLES = 3000;
constexpr int GAP_US = 1000;
constexpr int IDLE_MS = 2000;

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

std::atomic<bool> stop{false};
std::atomic<int64_t> consumer_cpu_ns{0};

void consume(QueueRef *ref, bool sleeping, std::vector<int64_t> *hops)
{
    uint8_t copy[64];
    int64_t cpu_start = thread_cpu_ns();
    while (!stop.load()) {
        QueuePeek peek = queue_peek(ref, QUEUE_TAG_FROM_SLAVES, copy, sizeof copy);
        if (peek.length == 0) {
            if (sleeping) {
                queue_wait(ref, QUEUE_TAG_FROM_SLAVES, QUEUE_WAIT_FOREVER);
            } else {
                short_wait();
            }
            continue;
        }
        int64_t stamp;
        std::memcpy(&stamp, copy, sizeof stamp);
        hops->push_back(now_ns() - stamp);
        queue_remove(ref, peek.id);
    }
    consumer_cpu_ns = thread_cpu_ns() - cpu_start;
}

void run(const char *name, bool sleeping)
{
    QueueRef *ref = queue_create(QUEUE_SLOT_ADAPTER);
    std::vector<int64_t> hops;
    hops.reserve(SAMPLES);
    stop = false;
    std::thread consumer(consume, ref, sleeping, &hops);
    // Idle first: the consumer's CPU with nothing queued.
    int64_t idle_start = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_MS));
    for (int i = 0; i < SAMPLES; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(GAP_US));
        int64_t stamp = now_ns();
        queue_push(ref, QUEUE_TAG_FROM_SLAVES, reinterpret_cast<const uint8_t *>(&stamp),
                   sizeof stamp);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    queue_wake(ref, QUEUE_TAG_FROM_SLAVES);
    consumer.join();
    double wall = static_cast<double>(now_ns() - idle_start);
    std::sort(hops.begin(), hops.end());
    auto at = [&](double q) {
        return static_cast<double>(hops[static_cast<size_t>(q * (hops.size() - 1))]) / 1000.0;
    };
    std::printf("%-26s %5zu hops: median %7.1f us  p99 %7.1f us  max %8.1f us; consumer CPU "
                "%5.2f %% of a core (mostly idle)\n",
                name, hops.size(), at(0.5), at(0.99), at(1.0),
                100.0 * static_cast<double>(consumer_cpu_ns.load()) / wall);
}

} // namespace

int main()
{
    run("queue_wait (eventfd)", true);
    run("short_wait polling", false);
    return 0;
}
