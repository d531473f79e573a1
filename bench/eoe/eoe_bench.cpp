// Cost of the EoE bridge's per-packet work without the master: the
// fragment hook's reassembly and dispatch, and one transmit pass.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"

namespace
{

std::vector<uint8_t> mailbox(uint16_t fragment, uint16_t offset_field, bool last,
                             const uint8_t *data, uint16_t length)
{
    std::vector<uint8_t> box(EOE_MAILBOX_BUFFER, 0);
    write_le16(&box[MBX_LENGTH_OFFSET], static_cast<uint16_t>(length + EOE_HEADER_LEN));
    box[MBX_TYPE_OFFSET] = MBX_TYPE_EOE;
    write_le16(&box[EOE_INFO1_OFFSET], last ? EOE_INFO1_LAST_FRAGMENT : 0);
    write_le16(&box[EOE_INFO2_OFFSET],
               static_cast<uint16_t>((fragment << EOE_INFO2_FRAGMENT_SHIFT) |
                                     (offset_field << EOE_INFO2_OFFSET_SHIFT)));
    std::memcpy(&box[EOE_DATA_OFFSET], data, length);
    return box;
}

std::vector<uint8_t> frame_of(size_t length, uint16_t type)
{
    std::vector<uint8_t> frame(length, 0x5A);
    write_be16(&frame[ETH_TYPE_OFFSET], type);
    return frame;
}

// Takes the queued frame out again so the queue stays one packet long.
void drop_oldest(QueueRef *queue, uint16_t tag)
{
    QueuePeek peek = queue_peek(queue, tag, nullptr, 0);
    queue_remove(queue, peek.id);
}

void BM_HookTwoFragmentFrame1514(benchmark::State &state)
{
    std::vector<uint8_t> frame = frame_of(1514, ETH_TYPE_IPV4);
    std::vector<uint8_t> first = mailbox(0, 48, false, frame.data(), 1472);
    std::vector<uint8_t> second = mailbox(1, 46, true, frame.data() + 1472, 42);
    QueueRef *adapter = gateway_context.eoe_adapter_endpoint.ref;
    for (auto _ : state) {
        eoe_fragment_hook(&ecx_context, 1, first.data(), EOE_MAILBOX_BUFFER);
        eoe_fragment_hook(&ecx_context, 1, second.data(), EOE_MAILBOX_BUFFER);
        drop_oldest(adapter, QUEUE_TAG_FROM_SLAVES);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1514);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HookTwoFragmentFrame1514);

void BM_HookSingleFragmentArp(benchmark::State &state)
{
    std::vector<uint8_t> frame = frame_of(42, ETH_TYPE_ARP);
    std::vector<uint8_t> single = mailbox(0, 2, true, frame.data(), 42);
    QueueRef *stack = gateway_context.eoe_stack_endpoint.ref;
    for (auto _ : state) {
        eoe_fragment_hook(&ecx_context, 1, single.data(), EOE_MAILBOX_BUFFER);
        drop_oldest(stack, QUEUE_TAG_FROM_SLAVES);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 42);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HookSingleFragmentArp);

// A fragment out of sequence: parsing and the trace, no copy, no queue.
void BM_HookRejectedFragment(benchmark::State &state)
{
    std::vector<uint8_t> frame = frame_of(64, ETH_TYPE_IPV4);
    std::vector<uint8_t> stray = mailbox(1, 46, true, frame.data(), 42);
    for (auto _ : state) {
        eoe_fragment_hook(&ecx_context, 1, stray.data(), EOE_MAILBOX_BUFFER);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HookRejectedFragment);

// The queue's share of the figures above and below.
void BM_QueuePushAndRemove1514(benchmark::State &state)
{
    std::vector<uint8_t> frame = frame_of(1514, ETH_TYPE_IPV4);
    QueueRef *adapter = gateway_context.eoe_adapter_endpoint.ref;
    for (auto _ : state) {
        queue_push(adapter, QUEUE_TAG_FROM_SLAVES, frame.data(), 1514);
        drop_oldest(adapter, QUEUE_TAG_FROM_SLAVES);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueuePushAndRemove1514);

void set_entries(int count)
{
    for (SlaveEoeEntry &entry : gateway_context.eoe_table) {
        entry.in_use.store(false);
    }
    for (int slave = 1; slave <= count; ++slave) {
        gateway_context.eoe_table[slave].ip_address.store(0xC0A80300u +
                                                          static_cast<uint32_t>(slave));
        gateway_context.eoe_table[slave].in_use.store(true);
    }
    gateway_context.slave_count.store(static_cast<uint16_t>(count));
}

void BM_TransmitPassIdle(benchmark::State &state)
{
    set_entries(127);
    for (auto _ : state) {
        benchmark::DoNotOptimize(eoe_transmit_pass(&gateway_context));
    }
}
BENCHMARK(BM_TransmitPassIdle);

// One 1500-byte IP packet from the PC: queued, peeked behind the header,
// keyed over `entries` table entries, sent to its owner, removed.
void BM_TransmitPassUnicast1500(benchmark::State &state)
{
    int entries = static_cast<int>(state.range(0));
    set_entries(entries);
    std::vector<uint8_t> packet(1500, 0x45);
    write_be32(&packet[16], 0xC0A80300u + static_cast<uint32_t>(entries));
    QueueRef *adapter = gateway_context.eoe_adapter_endpoint.ref;
    for (auto _ : state) {
        queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet.data(), 1500);
        if (eoe_transmit_pass(&gateway_context) != EoeTransmitOutcome::sent) {
            state.SkipWithError("packet not sent");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1514);
}
BENCHMARK(BM_TransmitPassUnicast1500)->Arg(1)->Arg(127);

// The gateway's 42-byte ARP frame going to every one of `entries` slaves.
void BM_TransmitPassFanOutArp(benchmark::State &state)
{
    int entries = static_cast<int>(state.range(0));
    set_entries(entries);
    std::vector<uint8_t> frame = frame_of(42, ETH_TYPE_ARP);
    QueueRef *stack = gateway_context.eoe_stack_endpoint.ref;
    for (auto _ : state) {
        queue_push(stack, QUEUE_TAG_TO_SLAVES, frame.data(), 42);
        // A pass serves one slave of the fan-out: the frame is done when
        // every slave had its turn.
        bool sent = true;
        do {
            sent = eoe_transmit_pass(&gateway_context) == EoeTransmitOutcome::sent;
        } while (sent && eoe_fan_out_pending(&gateway_context.transmit));
        if (!sent) {
            state.SkipWithError("frame not sent");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * entries);
}
BENCHMARK(BM_TransmitPassFanOutArp)->Arg(1)->Arg(8)->Arg(127);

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

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
