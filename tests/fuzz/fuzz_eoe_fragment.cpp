// eoe_fragment_hook over a sequence of arbitrary mailboxes from a few
// slaves.
//
// Input: mailboxes one after another as the slaves' read mailboxes hold
// them, each as: 1 byte choosing the slave (its value modulo 6 picks
// 0, 1, 2, 3, 127 or 128: two of them have no entry), 2 bytes (little-
// endian) the number of bytes the master read (at most the 1487-byte
// mailbox buffer), 10 header bytes (mailbox length, address, channel,
// type, EoE frame info 1 and 2), then data bytes: as many as the length
// field announces and the read covers (fewer when the input ends). The
// buffer is reused from one mailbox to the next, as the receive worker
// reuses its own; its bytes past what was read are poisoned for the
// address sanitizer during the call, so that the hook reading them is
// reported.
//
// After every call: every slave's reassembly state is within its bounds,
// the call changed no other slave's state, the trace agrees with the
// calling slave's state, a non-EoE mailbox left the state alone, and a
// frame was queued only by a completing fragment, 14..1536 bytes long, in
// the queue its EtherType names, with the from-slaves tag, counted for
// its slave.
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_wire.h"
#include "fuzz_config.h"
#include "fuzz_support.h"

namespace
{

constexpr uint16_t FUZZ_SLAVES[] = {0, 1, 2, 3, EOE_LAST_ENTRY, EOE_TABLE_SIZE};
constexpr int FUZZ_SLAVE_CHOICES = sizeof(FUZZ_SLAVES) / sizeof(FUZZ_SLAVES[0]);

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
    eoe_reassembly_clear(&gateway_context);
    for (EoeReassemblyState &state : gateway_context.reassembly) {
        std::memset(state.frame, 0, sizeof state.frame);
    }
    eoe_stats_clear(&gateway_context.stats);
    neighbour_clear(&gateway_context.neighbours);
    gateway_context.fragment_trace = EoeFragmentTrace{};
    std::memset(*eoe_fuzz.mailbox, 0, sizeof(ec_mbxbuft));
}

struct Progress {
    uint8_t expected_fragment;
    uint16_t frame_size;
    uint16_t frame_offset;
    uint16_t frame_number;
};

Progress progress_of(const EoeReassemblyState &state)
{
    return Progress{state.expected_fragment, state.frame_size, state.frame_offset,
                    state.frame_number};
}

bool same(const Progress &a, const Progress &b)
{
    return a.expected_fragment == b.expected_fragment && a.frame_size == b.frame_size &&
           a.frame_offset == b.frame_offset && a.frame_number == b.frame_number;
}

// The row of the gateway's per-slave records that a slave number uses.
uint16_t row_of(uint16_t slave)
{
    return slave >= 1 && slave <= EOE_LAST_ENTRY ? slave : 0;
}

uint64_t delivered(uint16_t slave)
{
    return gateway_context.stats.slaves[slave].frames_from_slave.load();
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

struct Mailbox {
    uint16_t slave;
    int read_length;
};

// Copies one mailbox from the input into the buffer; false when the input
// holds no further mailbox.
bool next_mailbox(FuzzReader *reader, uint8_t *mailbox, Mailbox *taken_box)
{
    if (fuzz_left(reader) == 0) {
        return false;
    }
    taken_box->slave = FUZZ_SLAVES[fuzz_u8(reader) % FUZZ_SLAVE_CHOICES];
    uint16_t read = fuzz_le16(reader);
    taken_box->read_length =
        read < sizeof(ec_mbxbuft) ? read : static_cast<int>(sizeof(ec_mbxbuft));
    const uint8_t *bytes = nullptr;
    size_t header = fuzz_bytes(reader, FUZZ_EOE_MAILBOX_HEADER, &bytes);
    std::memcpy(mailbox, bytes, header);
    auto data_length =
        static_cast<uint16_t>(read_le16(mailbox + MBX_LENGTH_OFFSET) - EOE_HEADER_LEN);
    size_t room = taken_box->read_length > EOE_DATA_OFFSET
                      ? static_cast<size_t>(taken_box->read_length - EOE_DATA_OFFSET)
                      : 0;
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
    const EoeFragmentTrace &trace = gateway_context.fragment_trace;
    Mailbox box{};
    for (int i = 0; i < FUZZ_EOE_MAX_MAILBOXES && next_mailbox(&reader, mailbox, &box); ++i) {
        Progress before[FUZZ_SLAVE_CHOICES];
        for (int k = 0; k < FUZZ_SLAVE_CHOICES; ++k) {
            before[k] = progress_of(gateway_context.reassembly[row_of(FUZZ_SLAVES[k])]);
        }
        uint16_t row = row_of(box.slave);
        uint64_t delivered_before = delivered(row);
        uint32_t calls = trace.calls;
        bool readable = box.read_length >= EOE_DATA_OFFSET;
        bool eoe = readable && (mailbox[MBX_TYPE_OFFSET] & MBX_TYPE_MASK) == MBX_TYPE_EOE;
        bool last = (read_le16(mailbox + EOE_INFO1_OFFSET) & EOE_INFO1_LAST_FRAGMENT) != 0;

        uint8_t *unread = mailbox + box.read_length;
        size_t unread_size = sizeof(ec_mbxbuft) - static_cast<size_t>(box.read_length);
        ASAN_POISON_MEMORY_REGION(unread, unread_size);
        int result = eoe_fragment_hook(&ecx_context, box.slave, mailbox, box.read_length);
        ASAN_UNPOISON_MEMORY_REGION(unread, unread_size);
        FUZZ_CHECK(result == 0, "hook result");

        FUZZ_CHECK(trace.calls == calls + 1, "trace not written");
        for (int k = 0; k < FUZZ_SLAVE_CHOICES; ++k) {
            uint16_t other = row_of(FUZZ_SLAVES[k]);
            const EoeReassemblyState &state = gateway_context.reassembly[other];
            check_state_bounds(state);
            if (other != row || row == 0) {
                FUZZ_CHECK(same(before[k], progress_of(state)),
                           "a mailbox of slave %d changed the state of slave %d", box.slave,
                           FUZZ_SLAVES[k]);
            }
        }
        const EoeReassemblyState &state = gateway_context.reassembly[row];
        check_trace(state, trace);
        if (!eoe) {
            FUZZ_CHECK(trace.result == EOE_FRAGMENT_NOT_EOE, "mailbox type %d taken as EoE",
                       mailbox[MBX_TYPE_OFFSET] & MBX_TYPE_MASK);
        }
        if (trace.result == EOE_FRAGMENT_FRAME_DONE) {
            FUZZ_CHECK(eoe && last && row != 0,
                       "frame completed by a fragment that is not the last of a slave");
        }
        Frames frames = drain_frames();
        int queued = frames.adapter + frames.stack;
        FUZZ_CHECK(queued <= 1, "%d frames queued by one mailbox", queued);
        FUZZ_CHECK(delivered(row) == delivered_before + static_cast<uint64_t>(queued),
                   "%d frames queued, %d counted for slave %d", queued,
                   static_cast<int>(delivered(row) - delivered_before), box.slave);
        if (queued == 1) {
            FUZZ_CHECK(trace.result == EOE_FRAGMENT_FRAME_DONE, "frame queued with result %d",
                       trace.result);
            FUZZ_CHECK(frames.last_length == trace.reply_size, "queued %d bytes, trace says %d",
                       frames.last_length, trace.reply_size);
        }
    }
    return 0;
}
