// eoe_fragment_hook over a sequence of arbitrary mailboxes.
//
// Input: mailboxes one after another as a slave's read mailbox holds them:
// 10 header bytes (mailbox length, address, channel, type, EoE frame info 1
// and 2), then the data bytes the length field announces (less the 4 EoE
// header bytes, at most what the 1487-byte mailbox buffer holds; fewer when
// the input ends). The buffer is reused from one mailbox to the next, as
// the receive worker reuses its own, so bytes past a short mailbox are
// what the earlier ones left.
//
// After every call: the reassembly state is within its bounds, the trace
// agrees with the state, a non-EoE mailbox left the state alone, and a
// frame was queued only by a completing fragment, 14..1536 bytes long, in
// the queue its EtherType names, with the from-slaves tag.
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_wire.h"
#include "fuzz_config.h"
#include "fuzz_support.h"

namespace
{

struct Frames {
    int adapter; // frames queued towards the PC
    int stack;   // frames queued towards the gateway stack
    uint16_t last_length;
};

struct EoeFuzz {
    ec_mbxbuft *mailbox; // exactly one master mailbox buffer, on the heap
    uint8_t frame[EOE_FRAME_MAX];
};

EoeFuzz eoe_fuzz;

void reset_gateway()
{
    queue_create(QUEUE_SLOT_ADAPTER); // empties the queue; the ref stays
    queue_create(QUEUE_SLOT_STACK);
    EoeReassemblyState &state = gateway_context.reassembly;
    state.expected_fragment = 0;
    state.frame_size = 0;
    state.frame_offset = 0;
    state.frame_number = 0;
    std::memset(state.frame, 0, sizeof state.frame);
    gateway_context.fragment_trace = EoeFragmentTrace{};
    std::memset(*eoe_fuzz.mailbox, 0, sizeof(ec_mbxbuft));
}

// Takes every frame queued with the from-slaves tag out of one queue,
// checking each.
int drain(const QueueEndpoint &endpoint, uint16_t ether_type, uint16_t *last_length)
{
    int count = 0;
    for (;;) {
        QueuePeek peek = queue_peek(endpoint.ref, endpoint.from_slaves_tag, eoe_fuzz.frame,
                                    sizeof eoe_fuzz.frame);
        if (peek.length == 0) {
            break;
        }
        FUZZ_CHECK(peek.length >= ETH_HEADER_LEN && peek.length <= EOE_FRAME_MAX,
                   "queued frame of %d bytes", peek.length);
        FUZZ_CHECK(read_be16(eoe_fuzz.frame + ETH_TYPE_OFFSET) == ether_type,
                   "frame of type 0x%04x in the queue of 0x%04x",
                   read_be16(eoe_fuzz.frame + ETH_TYPE_OFFSET), ether_type);
        queue_remove(endpoint.ref, peek.id);
        *last_length = peek.length;
        ++count;
    }
    // Nothing else may be queued: the hook pushes only from-slaves frames.
    QueuePeek other = queue_peek(endpoint.ref, endpoint.to_slaves_tag, eoe_fuzz.frame, 0);
    FUZZ_CHECK(other.length == 0, "a to-slaves packet of %d bytes appeared", other.length);
    return count;
}

Frames drain_frames()
{
    Frames frames{};
    frames.adapter =
        drain(gateway_context.eoe_adapter_endpoint, ETH_TYPE_IPV4, &frames.last_length);
    frames.stack = drain(gateway_context.eoe_stack_endpoint, ETH_TYPE_ARP, &frames.last_length);
    return frames;
}

void check_state_bounds(const EoeReassemblyState &state)
{
    FUZZ_CHECK(state.expected_fragment <= FUZZ_EOE_FRAGMENT_LIMIT, "expected fragment %d",
               state.expected_fragment);
    FUZZ_CHECK(state.frame_offset <= EOE_FRAME_MAX, "frame offset %d", state.frame_offset);
    FUZZ_CHECK(state.frame_offset <= state.frame_size, "frame offset %d past frame size %d",
               state.frame_offset, state.frame_size);
    FUZZ_CHECK(state.frame_size <= EOE_INFO2_OFFSET_MASK * EOE_OFFSET_UNIT, "frame size %d",
               state.frame_size);
    FUZZ_CHECK(state.frame_number < FUZZ_EOE_FRAME_NUMBER_LIMIT, "frame number %d",
               state.frame_number);
    // Data is taken only together with a step of the fragment number.
    FUZZ_CHECK(state.frame_offset == 0 || state.expected_fragment > 0,
               "offset %d with no fragment taken", state.frame_offset);
}

void check_trace(const EoeReassemblyState &state, const EoeFragmentTrace &trace)
{
    FUZZ_CHECK(trace.expected_fragment == state.expected_fragment &&
                   trace.frame_size == state.frame_size &&
                   trace.frame_offset == state.frame_offset &&
                   trace.frame_number == state.frame_number,
               "trace differs from the state");
    FUZZ_CHECK(trace.result == EOE_FRAGMENT_FRAME_DONE || trace.result == EOE_FRAGMENT_PENDING ||
                   trace.result == EOE_FRAGMENT_OUT_OF_SEQUENCE ||
                   trace.result == EOE_FRAGMENT_NOT_EOE,
               "result %d", trace.result);
    if (trace.result == EOE_FRAGMENT_FRAME_DONE) {
        FUZZ_CHECK(state.expected_fragment == 0 && state.frame_size == 0 &&
                       state.frame_offset == 0 && state.frame_number == 0,
                   "state not cleared after a completed frame");
        FUZZ_CHECK(trace.reply_size >= 0 && trace.reply_size <= EOE_FRAME_MAX, "reply size %d",
                   trace.reply_size);
    } else {
        FUZZ_CHECK(trace.reply_size == EOE_FRAME_MAX, "reply size %d without a frame",
                   trace.reply_size);
    }
}

// Copies one mailbox from the input into the buffer; false when the input
// holds no further mailbox.
bool next_mailbox(FuzzReader *reader, uint8_t *mailbox)
{
    if (fuzz_left(reader) == 0) {
        return false;
    }
    const uint8_t *bytes = nullptr;
    size_t header = fuzz_bytes(reader, FUZZ_EOE_MAILBOX_HEADER, &bytes);
    std::memcpy(mailbox, bytes, header);
    auto data_length =
        static_cast<uint16_t>(read_le16(mailbox + MBX_LENGTH_OFFSET) - EOE_HEADER_LEN);
    size_t room = sizeof(ec_mbxbuft) - EOE_DATA_OFFSET;
    size_t wanted = data_length < room ? data_length : room;
    size_t taken = fuzz_bytes(reader, wanted, &bytes);
    std::memcpy(mailbox + EOE_DATA_OFFSET, bytes, taken);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_time_source_init();
    QueueRef *adapter_queue = queue_create(QUEUE_SLOT_ADAPTER);
    FUZZ_CHECK(adapter_queue != nullptr, "adapter queue");
    FUZZ_CHECK(eoe_startup_init() == 0, "EoE start-up");
    eoe_adapter_endpoint_init(adapter_queue);
    eoe_fuzz.mailbox = static_cast<ec_mbxbuft *>(std::malloc(sizeof(ec_mbxbuft)));
    FUZZ_CHECK(eoe_fuzz.mailbox != nullptr, "mailbox buffer");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_gateway();
    FuzzReader reader = fuzz_reader(data, size);
    uint8_t *mailbox = *eoe_fuzz.mailbox;
    const EoeReassemblyState &state = gateway_context.reassembly;
    const EoeFragmentTrace &trace = gateway_context.fragment_trace;
    for (int i = 0; i < FUZZ_EOE_MAX_MAILBOXES && next_mailbox(&reader, mailbox); ++i) {
        EoeReassemblyState before;
        before.expected_fragment = state.expected_fragment;
        before.frame_size = state.frame_size;
        before.frame_offset = state.frame_offset;
        before.frame_number = state.frame_number;
        uint32_t calls = trace.calls;
        bool eoe = (mailbox[MBX_TYPE_OFFSET] & MBX_TYPE_MASK) == MBX_TYPE_EOE;
        bool last = (read_le16(mailbox + EOE_INFO1_OFFSET) & EOE_INFO1_LAST_FRAGMENT) != 0;

        FUZZ_CHECK(eoe_fragment_hook(&ecx_context, static_cast<uint16_t>(i), mailbox) == 0,
                   "hook result");

        FUZZ_CHECK(trace.calls == calls + 1, "trace not written");
        check_state_bounds(state);
        check_trace(state, trace);
        if (!eoe) {
            FUZZ_CHECK(trace.result == EOE_FRAGMENT_NOT_EOE, "mailbox type %d taken as EoE",
                       mailbox[MBX_TYPE_OFFSET] & MBX_TYPE_MASK);
            FUZZ_CHECK(before.expected_fragment == state.expected_fragment &&
                           before.frame_size == state.frame_size &&
                           before.frame_offset == state.frame_offset &&
                           before.frame_number == state.frame_number,
                       "a non-EoE mailbox changed the state");
        }
        if (trace.result == EOE_FRAGMENT_FRAME_DONE) {
            FUZZ_CHECK(eoe && last, "frame completed by a fragment that is not the last");
        }
        Frames frames = drain_frames();
        int queued = frames.adapter + frames.stack;
        FUZZ_CHECK(queued <= 1, "%d frames queued by one mailbox", queued);
        if (queued == 1) {
            FUZZ_CHECK(trace.result == EOE_FRAGMENT_FRAME_DONE, "frame queued with result %d",
                       trace.result);
            FUZZ_CHECK(frames.last_length == trace.reply_size, "queued %d bytes, trace says %d",
                       frames.last_length, trace.reply_size);
        }
    }
    return 0;
}
