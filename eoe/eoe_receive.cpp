// eoe_receive_worker polls the read mailbox of every slave with an EoE
// address; the master hands each EoE fragment it reads to
// eoe_fragment_hook, which puts the frame together and queues it by type.
//
// Each slave has its own reassembly state: the worker polls slave after
// slave, so the fragments of different slaves interleave. A frame is
// handed on only when every byte of it came, in order, from the fragments
// of one slave, and only the bytes the master actually read count. The
// states are touched only on the receive worker's thread (the master
// calls the hook one call at a time).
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
    // A length below 4 wraps to a large value, which is never read.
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

// Ends the slave's frame in progress as an error.
int refuse(EoeReassemblyState *state)
{
    clear_state(state);
    return EOE_FRAGMENT_OUT_OF_SEQUENCE;
}

// Takes one EoE fragment of read_length bytes (mailbox header included);
// EOE_FRAGMENT_FRAME_DONE with *frame_length set when it completed a frame.
// *claimed is set to the data length of a fragment refused for claiming
// more than was read.
int reassemble(EoeReassemblyState *state, const uint8_t *mailbox, int read_length,
               uint16_t *frame_length, int *claimed)
{
    FragmentHeader header = parse_header(mailbox);
    // Data the fragment claims but that was never read is whatever the
    // buffer held before: another slave's traffic, or nothing initialised.
    if (EOE_DATA_OFFSET + static_cast<int>(header.data_length) > read_length) {
        *claimed = header.data_length;
        return refuse(state);
    }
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
        return refuse(state);
    }

    // A fragment that does not fit leaves a hole in the frame: the frame
    // is lost, never handed on cut short.
    uint32_t end = static_cast<uint32_t>(state->frame_offset) + header.data_length;
    if (end > state->frame_size || end > EOE_FRAME_MAX) {
        return refuse(state);
    }
    std::memcpy(state->frame + state->frame_offset, mailbox + EOE_DATA_OFFSET, header.data_length);
    state->frame_offset = static_cast<uint16_t>(end);
    state->expected_fragment = static_cast<uint8_t>(state->expected_fragment + 1);
    if (!header.last) {
        return EOE_FRAGMENT_PENDING;
    }
    // The announced size is rounded up to whole units: a last fragment
    // that leaves a whole unit or more missing ends a frame cut short.
    if (end + EOE_OFFSET_UNIT <= state->frame_size) {
        return refuse(state);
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

// True (and the time noted) when the slave's last warning of this kind is
// at least the warning interval old.
bool warning_due(int64_t *logged_us, int64_t now_us)
{
    if (*logged_us != 0 && now_us - *logged_us < EOE_RECEIVE_WARNING_INTERVAL_US) {
        return false;
    }
    *logged_us = now_us;
    return true;
}

void note_error(EoeSlaveStats &stats, int code)
{
    stats.last_error.store(code, std::memory_order_relaxed);
}

// The station that owns address ip, as far as the gateway knows it, is
// reached through another slave than this one (or is the gateway itself).
bool belongs_elsewhere(GatewayContext *context, uint16_t slave, uint32_t ip, int64_t now_us)
{
    if (ip == GATEWAY_IP_HOST) {
        return true;
    }
    const SlaveEoeEntry &own = context->eoe_table[slave];
    if (own.in_use.load() && own.ip_address.load() == ip) {
        return false;
    }
    for (int other = 1; other <= EOE_LAST_ENTRY; ++other) {
        const SlaveEoeEntry &entry = context->eoe_table[other];
        if (other != slave && entry.in_use.load() && entry.ip_address.load() == ip) {
            return true;
        }
    }
    EoeNeighbour found;
    return neighbour_find(&context->neighbours, ip, now_us, &found) && found.slave != slave;
}

// Source address of a frame whose type the gateway carries: the ARP
// sender or the IPv4 source, with the Ethernet address to learn with it.
// False when the frame is too short to name one.
bool frame_source(const uint8_t *frame, uint16_t length, uint16_t type, uint32_t *ip,
                  const uint8_t **mac)
{
    if (type == ETH_TYPE_IPV4 && length >= ETH_HEADER_LEN + IPV4_HEADER_MIN) {
        *ip = read_be32(frame + IPV4_SOURCE_OFFSET);
        *mac = frame + ETH_SOURCE_OFFSET;
        return true;
    }
    if (type == ETH_TYPE_ARP && length >= ARP_FRAME_LEN) {
        *ip = read_be32(frame + ARP_SENDER_IP_OFFSET);
        *mac = frame + ARP_SENDER_MAC_OFFSET;
        return true;
    }
    return false;
}

// Checks the frame's source and learns it; false when the frame is to be
// dropped as forged.
bool source_checked(GatewayContext *context, uint16_t slave, EoeReassemblyState *state,
                    uint16_t length, uint16_t type)
{
    const uint8_t *frame = state->frame;
    EoeSlaveStats &stats = context->stats.slaves[slave];
    int64_t now_us = monotonic_microseconds();
    uint32_t ip = 0;
    const uint8_t *mac = nullptr;
    if (!frame_source(frame, length, type, &ip, &mac)) {
        // An IPv4 frame without a whole header names no source that could
        // be checked; a short ARP frame is the stack's filter's to drop.
        if (type != ETH_TYPE_IPV4) {
            return true;
        }
        eoe_count(stats.dropped_forged);
        note_error(stats, EOE_FRAME_FORGED_SOURCE);
        return false;
    }
    if (ip == 0) {
        return true; // an address probe: nothing to learn, nobody claimed
    }
    if (belongs_elsewhere(context, slave, ip, now_us)) {
        eoe_count(stats.dropped_forged);
        note_error(stats, EOE_FRAME_FORGED_SOURCE);
        if (warning_due(&state->forged_logged_us, now_us)) {
            log_message(LOG_WARNING, LOG_CAT_GENERAL,
                        "EOE frame from slave %d with the source address %u.%u.%u.%u of another "
                        "station dropped, error %d",
                        slave, ip >> 24, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu,
                        EOE_FRAME_FORGED_SOURCE);
        }
        return false;
    }
    neighbour_learn(&context->neighbours, ip, mac, slave, now_us);
    return true;
}

void dispatch(GatewayContext *context, uint16_t slave, EoeReassemblyState *state, uint16_t length)
{
    const uint8_t *frame = state->frame;
    EoeSlaveStats &stats = context->stats.slaves[slave];
    stats.last_heard_us.store(monotonic_microseconds(), std::memory_order_relaxed);
    // The adapter side strips 14 bytes without looking.
    if (length < ETH_HEADER_LEN) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "EOE frame of %d bytes too short, dropped",
                    length);
        eoe_count(stats.dropped_reassembly);
        return;
    }
    uint16_t type = read_be16(frame + ETH_TYPE_OFFSET);
    const QueueEndpoint *endpoint = nullptr;
    if (type == ETH_TYPE_IPV4) {
        endpoint = &context->eoe_adapter_endpoint;
    } else if (type == ETH_TYPE_ARP) {
        endpoint = &context->eoe_stack_endpoint;
    } else {
        // Reported with byte 12 as the low byte: IPv6 (86 DD) shows as 56710.
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "Unknown Ethernet Type %d",
                    frame[ETH_TYPE_OFFSET] + 256 * frame[ETH_TYPE_OFFSET + 1]);
        return;
    }
    if (!source_checked(context, slave, state, length, type)) {
        return;
    }
    queue_push(endpoint->ref, endpoint->from_slaves_tag, frame, length);
    eoe_count(stats.frames_from_slave);
    eoe_count(stats.bytes_from_slave, length);
}

bool master_ready(const GatewayContext *context)
{
    return (context->GatewayStatus.load() & GATEWAY_MASTER_READY) != 0;
}

} // namespace

int eoe_fragment_hook(ecx_contextt *master, uint16_t slave, void *mailbox, int length)
{
    (void)master;
    GatewayContext *context = &gateway_context;
    // Slaves without an entry have no state; row 0 stays clear and counts
    // what they send.
    bool has_entry = slave >= 1 && slave <= EOE_LAST_ENTRY;
    uint16_t row = has_entry ? slave : 0;
    EoeReassemblyState *state = &context->reassembly[row];
    EoeSlaveStats &stats = context->stats.slaves[row];
    const auto *bytes = static_cast<const uint8_t *>(mailbox);
    int read_length = length < EOE_MAILBOX_BUFFER ? length : EOE_MAILBOX_BUFFER;

    int result;
    uint16_t frame_length = 0;
    if (read_length < EOE_DATA_OFFSET || (bytes[MBX_TYPE_OFFSET] & MBX_TYPE_MASK) != MBX_TYPE_EOE) {
        result = EOE_FRAGMENT_NOT_EOE;
    } else if (!has_entry) {
        result = EOE_FRAGMENT_OUT_OF_SEQUENCE;
    } else {
        int claimed = -1;
        result = reassemble(state, bytes, read_length, &frame_length, &claimed);
        if (claimed >= 0 && warning_due(&state->refused_logged_us, monotonic_microseconds())) {
            log_message(LOG_WARNING, LOG_CAT_GENERAL,
                        "EOE fragment from slave %d claims %d bytes of %d read, refused, error %d",
                        slave, claimed, read_length - EOE_DATA_OFFSET, result);
        }
    }
    if (result == EOE_FRAGMENT_FRAME_DONE) {
        dispatch(context, row, state, frame_length);
    } else if (result == EOE_FRAGMENT_OUT_OF_SEQUENCE) {
        eoe_count(stats.dropped_reassembly);
        note_error(stats, result);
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

namespace
{

// The receive worker's schedule across passes; touched only on its thread.
struct ReceiveRound {
    EoePace pace;
    uint16_t first; // the slave served first in the next pass (round-robin)
    // monotonic_microseconds() of each slave's last poll on its own after a
    // status that said nothing, 0 for never.
    int64_t unknown_polled_us[EOE_TABLE_SIZE];
    // The wait before that slave's next poll on its own: the fallback rate,
    // doubled after each poll the slave did not answer.
    int64_t unknown_wait_us[EOE_TABLE_SIZE];
};

ReceiveRound round_state{EoePace{0, 0}, 1, {}, {}};

// The slave answered (a status read or its own poll): a later status that
// says nothing is polled at the fallback rate again.
void unknown_answered(uint16_t slave)
{
    round_state.unknown_wait_us[slave] = EOE_RECEIVE_UNKNOWN_POLL_US;
}

// The slave's own poll got no answer either: it waits twice as long.
void unknown_unanswered(uint16_t slave)
{
    int64_t &wait = round_state.unknown_wait_us[slave];
    wait = wait * 2 < EOE_RECEIVE_UNKNOWN_POLL_MAX_US ? wait * 2 : EOE_RECEIVE_UNKNOWN_POLL_MAX_US;
}

// Unpaced, the EoE traffic the slave has queued behind a fragment is read
// at once: the rest of its frame and the frames behind it, up to the
// chain's limit. The slave puts its next message in as soon as the last
// one was read, so each is read without a status read before it; an empty
// mailbox refuses the read and ends the chain, and so does a mailbox of
// another kind. calls_before: the hook's calls before the read that the
// chain follows.
void chain_fragments(GatewayContext *context, uint16_t slave, ec_mbxbuft *mailbox,
                     uint32_t calls_before)
{
    if (round_state.pace.period_us != 0) {
        return;
    }
    const uint32_t &calls = context->fragment_trace.calls;
    for (int read = 0; read < EOE_RECEIVE_CHAIN_MAX; ++read) {
        if (calls == calls_before || !master_ready(context)) {
            return; // the last read was no EoE fragment
        }
        calls_before = calls;
        if (ecx_mbxreceive_next(&ecx_context, slave, mailbox) <= 0) {
            return;
        }
    }
}

// One slave of a pass, by what its status said. True when its mailbox was
// read (or a read was tried), which the pause then follows.
bool serve(GatewayContext *context, uint16_t slave, uint8_t state, ec_mbxbuft *mailbox)
{
    uint32_t calls_before = context->fragment_trace.calls;
    if (state == EC_MBX_STATE_FULL) {
        unknown_answered(slave);
        ecx_mbxreceive_full(&ecx_context, slave, mailbox);
    } else if (state == EC_MBX_STATE_UNKNOWN) {
        // Unknown is not full: the slave's own poll reads its status again
        // first, so a damaged status frame costs it at most this period.
        int64_t now = monotonic_microseconds();
        int64_t &polled = round_state.unknown_polled_us[slave];
        if (polled != 0 && now - polled < round_state.unknown_wait_us[slave]) {
            return false;
        }
        polled = now;
        int result = ecx_mbxreceive(&ecx_context, slave, mailbox, EOE_RECEIVE_TIMEOUT_US);
        if (result < 0) {
            unknown_unanswered(slave);
        } else {
            unknown_answered(slave);
        }
        if (result == 0) {
            return false; // found empty: a status read, no mailbox operation
        }
    } else {
        unknown_answered(slave);
        return false;
    }
    eoe_pace_pause(&round_state.pace);
    chain_fragments(context, slave, mailbox, calls_before);
    return true;
}

} // namespace

void eoe_receive_restart(uint32_t pause_ms)
{
    eoe_pace_start(&round_state.pace, pause_ms);
    round_state.first = 1;
    for (int64_t &polled : round_state.unknown_polled_us) {
        polled = 0;
    }
    for (int64_t &wait : round_state.unknown_wait_us) {
        wait = EOE_RECEIVE_UNKNOWN_POLL_US;
    }
}

int eoe_receive_pass(GatewayContext *context, ec_mbxbuft *mailbox)
{
    if (!master_ready(context)) {
        return 0;
    }
    uint16_t slaves[EOE_TABLE_SIZE];
    int count = 0;
    for (int slave = 1; slave <= context->slave_count.load() && slave <= EOE_LAST_ENTRY; ++slave) {
        if (context->eoe_table[slave].in_use.load()) {
            slaves[count++] = static_cast<uint16_t>(slave);
        }
    }
    if (count == 0) {
        return 0;
    }
    uint8_t state[EOE_TABLE_SIZE];
    // Negative (closed, link down): every state is unknown, and the
    // slaves' own polls find out more at their slower rate.
    ecx_mbxstatus(&ecx_context, slaves, count, state);

    int start = 0;
    while (start < count && slaves[start] < round_state.first) {
        ++start;
    }
    int served = 0;
    for (int i = 0; i < count; ++i) {
        int k = (start + i) % count;
        uint16_t slave = slaves[k];
        // A master closed mid-pass is not polled further; slave_count and
        // the entries may change while the bridge runs.
        if (!master_ready(context)) {
            break;
        }
        if (slave > context->slave_count.load() || !context->eoe_table[slave].in_use.load()) {
            continue;
        }
        if (!serve(context, slave, state[k], mailbox)) {
            continue;
        }
        if (served == 0) {
            round_state.first = static_cast<uint16_t>(slave + 1);
        }
        served += 1;
    }
    return served;
}

int64_t eoe_receive_next_pass_us(const GatewayContext *context, int64_t now_us)
{
    int64_t last = eoe_last_activity_us(context);
    if (last != 0 && now_us - last < EOE_RECEIVE_BUSY_US) {
        return now_us + round_state.pace.period_us / EOE_RECEIVE_BUSY_POLL_PARTS;
    }
    return now_us + EOE_RECEIVE_IDLE_POLL_US;
}

int eoe_receive_worker(GatewayContext *context)
{
    auto *mailbox = static_cast<ec_mbxbuft *>(std::malloc(sizeof(ec_mbxbuft)));
    if (mailbox == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot allocate the EOE mailbox buffer, error %d",
                    EOE_RECEIVE_NO_BUFFER);
        return EOE_RECEIVE_NO_BUFFER;
    }
    eoe_activity_open();
    eoe_receive_restart(context->eoe_pause_ms);
    while (!context->eoe_stop_flag.load()) {
        int served = eoe_receive_pass(context, mailbox);
        if (served > 0) {
            eoe_note_activity(context);
        }
        int64_t seen = eoe_last_activity_us(context);
        int64_t now = monotonic_microseconds();
        int64_t next = eoe_receive_next_pass_us(context, now);
        if (next <= now && busy_polling(seen)) {
            // After a pass that found nothing: spun rather than slept, and
            // long enough for the transmit worker to take the line between
            // two status reads.
            if (served == 0 && !busy_spin_us(EOE_RECEIVE_BUSY_GAP_US)) {
                short_wait(); // the processor is wanted elsewhere
            }
            BusyPoll poll = busy_poll_start();
            int64_t give_way_end = poll.last_us + EOE_RECEIVE_GIVE_WAY_MAX_US;
            while (eoe_sending() && monotonic_microseconds() < give_way_end &&
                   busy_poll_next(&poll)) {
            }
        } else if (next <= now) {
            short_wait();
        } else {
            eoe_activity_wait(context, seen, next);
        }
    }
    std::free(mailbox);
    // The stop request goes on to the stack worker, asleep until a frame
    // or the stack's next timer; it is joined after this worker.
    queue_wake(context->eoe_stack_endpoint.ref, context->eoe_stack_endpoint.from_slaves_tag);
    return 0;
}
