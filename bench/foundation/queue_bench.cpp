// Cost of one push, peek and remove with N packets already queued.
#include <benchmark/benchmark.h>

#include <vector>

#include "queue/packet_queue.h"

namespace
{

void fill(QueueRef *ref, int64_t count)
{
    uint8_t packet[64] = {};
    for (int64_t i = 0; i < count; ++i) {
        queue_push(ref, QUEUE_TAG_FROM_SLAVES, packet, sizeof packet);
    }
}

void BM_PushPeekRemove(benchmark::State &state)
{
    QueueRef *ref = queue_create(QUEUE_SLOT_ADAPTER);
    fill(ref, state.range(0));
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(1)), 0x45);
    std::vector<uint8_t> out(1536);
    for (auto _ : state) {
        queue_push(ref, QUEUE_TAG_TO_SLAVES, packet.data(), static_cast<uint16_t>(packet.size()));
        QueuePeek peek = queue_peek(ref, QUEUE_TAG_TO_SLAVES, out.data(), 1536);
        queue_remove(ref, peek.id);
        benchmark::DoNotOptimize(peek);
    }
    state.SetLabel(std::to_string(state.range(0)) + " queued");
}

// The consumer's tag sits behind all queued packets of the other tag.
BENCHMARK(BM_PushPeekRemove)
    ->Args({1, 64})
    ->Args({100, 64})
    ->Args({5000, 64})
    ->Args({1, 1500})
    ->Args({100, 1500})
    ->Args({5000, 1500});

void BM_AgeOutPass(benchmark::State &state)
{
    QueueRef *ref = queue_create(QUEUE_SLOT_ADAPTER);
    fill(ref, state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(age_out_pass(ref));
    }
}
BENCHMARK(BM_AgeOutPass)->Arg(1)->Arg(100)->Arg(5000);

} // namespace

BENCHMARK_MAIN();
