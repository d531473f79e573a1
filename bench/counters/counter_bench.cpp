// The counters' share of a packet's work in the bridge. "plain" is one
// transmit pass of a 1500-byte packet as the worker runs it; "counted" adds
// the updates the transmit worker makes per packet sent (frames, bytes:
// two relaxed adds); "receive_updates" is what the receive worker adds per
// frame (frames, bytes, the time it was heard: a clock read and a store).
// The "_reader" variants run with a thread that takes the diagnostics
// channel's snapshot and document back to back, far more often than any
// reader would, so that the counters' cache line keeps moving.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"
#include "service/diag_snapshot.h"

// The service's command lock, which the snapshot takes (service/command.cpp).
std::mutex command_lock;

namespace
{

constexpr int SLAVES = 8;
constexpr uint16_t PACKET = 1500;
constexpr uint16_t FRAME = PACKET + ETH_HEADER_LEN;
constexpr uint16_t TARGET = 3;

struct Reader {
    std::atomic<bool> stop{false};
    std::thread thread;
    DiagSnapshot snapshot;
};

Reader reader_state;

void reader_loop()
{
    while (!reader_state.stop.load(std::memory_order_relaxed)) {
        diag_snapshot_take(&reader_state.snapshot, gateway_context.eoe_adapter_endpoint.ref,
                           gateway_context.eoe_stack_endpoint.ref);
        benchmark::DoNotOptimize(diag_render_json(&reader_state.snapshot).size());
    }
}

void reader_start()
{
    reader_state.stop.store(false);
    reader_state.thread = std::thread(reader_loop);
}

void reader_stop()
{
    reader_state.stop.store(true);
    reader_state.thread.join();
}

void set_entries()
{
    for (int slave = 1; slave <= SLAVES; ++slave) {
        gateway_context.eoe_table[slave].ip_address.store(0xC0A80309u +
                                                          static_cast<uint32_t>(slave));
        gateway_context.eoe_table[slave].in_use.store(true);
    }
    gateway_context.slave_count.store(SLAVES);
}

void transmit(benchmark::State &state, bool counted)
{
    std::vector<uint8_t> packet(PACKET, 0x45);
    write_be32(&packet[16], 0xC0A80309u + TARGET);
    QueueRef *adapter = gateway_context.eoe_adapter_endpoint.ref;
    EoeSlaveStats &row = gateway_context.stats.slaves[TARGET];
    for (auto _ : state) {
        queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet.data(), PACKET);
        if (eoe_transmit_pass(&gateway_context) != EoeTransmitOutcome::sent) {
            state.SkipWithError("packet not sent");
            break;
        }
        if (counted) {
            eoe_count(row.frames_to_slave);
            eoe_count(row.bytes_to_slave, FRAME);
        }
    }
}

void BM_TransmitPlain(benchmark::State &state)
{
    transmit(state, false);
}
BENCHMARK(BM_TransmitPlain);

void BM_TransmitCounted(benchmark::State &state)
{
    transmit(state, true);
}
BENCHMARK(BM_TransmitCounted);

void BM_TransmitPlainReader(benchmark::State &state)
{
    reader_start();
    transmit(state, false);
    reader_stop();
}
BENCHMARK(BM_TransmitPlainReader)->UseRealTime();

void BM_TransmitCountedReader(benchmark::State &state)
{
    reader_start();
    transmit(state, true);
    reader_stop();
}
BENCHMARK(BM_TransmitCountedReader)->UseRealTime();

void BM_ReceiveUpdates(benchmark::State &state)
{
    EoeSlaveStats &row = gateway_context.stats.slaves[TARGET];
    for (auto _ : state) {
        eoe_count(row.frames_from_slave);
        eoe_count(row.bytes_from_slave, FRAME);
        row.last_heard_us.store(monotonic_microseconds(), std::memory_order_relaxed);
    }
}
BENCHMARK(BM_ReceiveUpdates);

// One document for a full table: what a reader costs the channel's thread.
void BM_SnapshotAndDocument(benchmark::State &state)
{
    for (auto _ : state) {
        diag_snapshot_take(&reader_state.snapshot, gateway_context.eoe_adapter_endpoint.ref,
                           gateway_context.eoe_stack_endpoint.ref);
        benchmark::DoNotOptimize(diag_render_json(&reader_state.snapshot).size());
    }
}
BENCHMARK(BM_SnapshotAndDocument);

} // namespace

int main(int argc, char **argv)
{
    log_time_source_init();
    QueueRef *adapter = queue_create(QUEUE_SLOT_ADAPTER);
    if (adapter == nullptr || eoe_startup_init() != 0) {
        return 1;
    }
    eoe_adapter_endpoint_init(adapter);
    gateway_context.GatewayStatus.store(GATEWAY_MASTER_READY | GATEWAY_EOE_RUNNING);
    set_entries();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
