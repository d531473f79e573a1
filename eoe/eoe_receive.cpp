// eoe_receive_worker polls the read mailbox of every slave with an EoE
// address; the master hands each EoE fragment it reads to
// eoe_fragment_hook, which puts the frame together and queues it by type.
//
// One reassembly state serves all slaves, as the master's own EoE reader
// keeps it; it is touched only on the receive worker's thread.
#include <cstdlib>
#include <cstring>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"

static_assert(sizeof(ec_mbxbuft) == EOE_MAILBOX_BUFFER, "one master mailbox buffer");

namespace
{

struct FragmentHeader {
    uint16_t data_length; // mailbox length less the EoE header, in 16 bits
    bool last;
    bool time_appended;
    uint8_t fragment;
    uint16_t offset_field;
    uint16_t frame_number;
};

FragmentHeader parse_header(const uint8_t *mailbox)
{
    uint16_t info1 = read_le16(mailbox + EOE_INFO1_OFFSET);
    uint16_t info2 = read_le16(mailbox + EOE_INFO2_OFFSET);
    FragmentHeader header{};
    // A length below 4 wraps to a large value, which never fits.
    header.data_length =
        static_cast<uint16_t>(read_le16(mailbox + MBX_LENGTH_OFFSET) - EOE_HEADER_LEN);
    header.last = (info1 & EOE_INFO1_LAST_FRAGMENT) != 0;
    header.time_appended = (info1 & EOE_INFO1_TIME_APPENDED) != 0;
    header.fragment =
        static_cast<uint8_t>((info2 >> EOE_INFO2_FRAGMENT_SHIFT) & EOE_INFO2_FRAGMENT_MASK);
    header.offset_field =
        static_cast<uint16_t>((info2 >> EOE_INFO2_OFFSET_SHIFT) & EOE_INFO2_OFFSET_MASK);
    header.frame_number =
        static_cast<uint16_t>((info2 >> EOE_INFO2_FRAME_SHIFT) & EOE_INFO2_FRAME_MASK);
    return header;
}

void clear_state(EoeReassemblyState *state)
{
    state->expected_fragment = 0;
    state->frame_size = 0;
    state->frame_offset = 0;
    state->frame_number = 0;
}

// Takes one EoE fragment; EOE_FRAGMENT_FRAME_DONE with *frame_length set
// when it completed a frame.
int reassemble(EoeReassemblyState *state, const uint8_t *mailbox, uint16_t *frame_length)
{
    FragmentHeader header = parse_header(mailbox);
    if (header.fragment != state->expected_fragment) {
        if (state->expected_fragment != 0) {
            clear_state(state); // the frame in progress is abandoned
        }
        if (header.fragment != 0) {
            return EOE_FRAGMENT_OUT_OF_SEQUENCE;
        }
    }
    uint32_t offset_bytes = static_cast<uint32_t>(header.offset_field) * EOE_OFFSET_UNIT;
    if (state->expected_fragment == 0) {
        // In a first fragment the offset field carries the frame size.
        state->frame_size = static_cast<uint16_t>(offset_bytes);
        state->frame_offset = 0;
        state->frame_number = header.frame_number;
    } else if (header.frame_number != state->frame_number || offset_bytes != state->frame_offset) {
        clear_state(state);
        return EOE_FRAGMENT_OUT_OF_SEQUENCE;
    }

    uint32_t end = static_cast<uint32_t>(state->frame_offset) + header.data_length;
    bool fits = end <= state->frame_size && end <= EOE_FRAME_MAX &&
                EOE_DATA_OFFSET + static_cast<uint32_t>(header.data_length) <= EOE_MAILBOX_BUFFER;
    if (fits) {
        std::memcpy(state->frame + state->frame_offset, mailbox + EOE_DATA_OFFSET,
                    header.data_length);
        state->frame_offset = static_cast<uint16_t>(end);
        state->expected_fragment = static_cast<uint8_t>(state->expected_fragment + 1);
    }
    // A fragment that does not fit is dropped, but a last one still ends
    // the frame with what was received.
    if (!header.last) {
        return EOE_FRAGMENT_PENDING;
    }
    uint16_t length = state->frame_offset;
    if (header.time_appended) {
        length =
            length >= EOE_TIME_STAMP_LEN ? static_cast<uint16_t>(length - EOE_TIME_STAMP_LEN) : 0;
    }
    clear_state(state);
    *frame_length = length;
    return EOE_FRAGMENT_FRAME_DONE;
}

void dispatch(GatewayContext *context, uint16_t length)
{
    const uint8_t *frame = context->reassembly.frame;
    // Bytes 12 and 13 of a shorter frame are left from an earlier one, and
    // the adapter side strips 14 bytes without looking.
    if (length < ETH_HEADER_LEN) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "EOE frame of %d bytes too short, dropped",
                    length);
        return;
    }
    uint16_t type = read_be16(frame + ETH_TYPE_OFFSET);
    if (type == ETH_TYPE_IPV4) {
        const QueueEndpoint &endpoint = context->eoe_adapter_endpoint;
        queue_push(endpoint.ref, endpoint.from_slaves_tag, frame, length);
    } else if (type == ETH_TYPE_ARP) {
        const QueueEndpoint &endpoint = context->eoe_stack_endpoint;
        queue_push(endpoint.ref, endpoint.from_slaves_tag, frame, length);
    } else {
        // Reported with byte 12 as the low byte: IPv6 (86 DD) shows as 56710.
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "Unknown Ethernet Type %d",
                    frame[ETH_TYPE_OFFSET] + 256 * frame[ETH_TYPE_OFFSET + 1]);
    }
}

bool master_ready(const GatewayContext *context)
{
    return (context->GatewayStatus.load() & GATEWAY_MASTER_READY) != 0;
}

} // namespace

int eoe_fragment_hook(ecx_contextt *master, uint16_t slave, void *mailbox)
{
    (void)master;
    (void)slave; // one state for all slaves
    GatewayContext *context = &gateway_context;
    EoeReassemblyState *state = &context->reassembly;
    const auto *bytes = static_cast<const uint8_t *>(mailbox);

    int result;
    uint16_t frame_length = 0;
    if ((bytes[MBX_TYPE_OFFSET] & MBX_TYPE_MASK) != MBX_TYPE_EOE) {
        result = EOE_FRAGMENT_NOT_EOE;
    } else {
        result = reassemble(state, bytes, &frame_length);
    }
    if (result == EOE_FRAGMENT_FRAME_DONE) {
        dispatch(context, frame_length);
    }

    int reply_size = result == EOE_FRAGMENT_FRAME_DONE ? frame_length : EOE_FRAME_MAX;
    EoeFragmentTrace &trace = context->fragment_trace;
    trace.result = result;
    trace.expected_fragment = state->expected_fragment;
    trace.frame_size = state->frame_size;
    trace.frame_offset = state->frame_offset;
    trace.frame_number = state->frame_number;
    trace.reply_size = reply_size;
    trace.calls += 1;
    log_message(LOG_INFO, LOG_CAT_EOE_FRAGMENT,
                "EOE Fragment received, WKC: %d, FragmentNo: %d, FrameSz: %d         FrameOffs: "
                "%d, FrameNo: %d, ReplySz: %d",
                result, state->expected_fragment, state->frame_size, state->frame_offset,
                state->frame_number, reply_size);
    return 0;
}

void eoe_receive_pass(GatewayContext *context, ec_mbxbuft *mailbox)
{
    // slave_count is read again after every polled slave: the master may
    // change it while the bridge runs.
    for (int slave = 1; slave <= context->slave_count.load() && slave <= EOE_LAST_ENTRY; ++slave) {
        if (!context->eoe_table[slave].in_use.load()) {
            continue;
        }
        // A master closed mid-pass is not polled further.
        if (!master_ready(context)) {
            return;
        }
        ecx_mbxreceive(&ecx_context, static_cast<uint16_t>(slave), mailbox, EOE_RECEIVE_TIMEOUT_US);
        eoe_os.pause_ms(context->eoe_pause_ms);
    }
}

int eoe_receive_worker(GatewayContext *context)
{
    auto *mailbox = static_cast<ec_mbxbuft *>(std::malloc(sizeof(ec_mbxbuft)));
    if (mailbox == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot allocate the EOE mailbox buffer, error %d",
                    EOE_RECEIVE_NO_BUFFER);
        return EOE_RECEIVE_NO_BUFFER;
    }
    while (!context->eoe_stop_flag.load()) {
        eoe_receive_pass(context, mailbox);
        short_wait();
    }
    std::free(mailbox);
    return 0;
}
