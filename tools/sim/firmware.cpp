// The slave's own side of the ESC: the AL state machine (ETG.1000.6 6.4),
// the mailbox (ETG.1000.6 5.6) and Ethernet over EtherCAT (ETG.1000.6 5.7,
// as decoded by Wireshark's packet-ecatmb.c).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "diag/log.h"
#include "tools/sim/sim_internal.h"
#include "tools/sim/wire.h"

namespace
{

// ------------------------------------------------------------ AL state

void set_state(SimSlave *s, uint8_t state)
{
    // The error flag survives a state change: only the state bits are replaced. An error
    // indication goes away through clear_error alone, never as a side effect of moving on.
    s->mem[REG_AL_STATUS] = static_cast<uint8_t>((s->mem[REG_AL_STATUS] & AL_ERROR_FLAG) | state);
}

// Flag and status code are cleared together, so the master cannot read the code of an error it has
// already acknowledged.
void clear_error(SimSlave *s)
{
    s->mem[REG_AL_STATUS] = static_cast<uint8_t>(s->mem[REG_AL_STATUS] & ~AL_ERROR_FLAG);
    put_le16(s->mem + REG_AL_STATUS_CODE, AL_CODE_NONE);
}

// The mask lets through values that name no state, such as 0 or 5, so a masked target still has to
// pass this test before the transition rules see it.
bool known_state(uint8_t state)
{
    return state == AL_STATE_INIT || state == AL_STATE_PREOP || state == AL_STATE_BOOT ||
           state == AL_STATE_SAFEOP || state == AL_STATE_OP;
}

// True only if the sync manager is enabled, in mailbox mode, in direction dir and at exactly this
// start and length. Control bits outside the mode and direction masks are ignored, so a master may
// set them freely.
bool sm_matches(const SimSlave *s, int sm, uint16_t start, uint16_t len, uint8_t dir)
{
    const uint8_t *reg = s->mem + REG_SM_BASE + static_cast<size_t>(sm) * SM_REG_SIZE;
    return (reg[SM_ACTIVATE] & SM_ACT_ENABLE) != 0 &&
           (reg[SM_CONTROL] & SM_MODE_MASK) == SM_MODE_MAILBOX &&
           (reg[SM_CONTROL] & SM_DIR_MASK) == dir && get_le16(reg + SM_START) == start &&
           get_le16(reg + SM_LENGTH) == len;
}

// The mailbox SMs must be set up exactly as the SII announces them.
bool mailbox_config_valid(const SimSlave *s, bool boot)
{
    // The SII is addressed in 16-bit words here, so the offsets index words, not bytes. Each
    // mailbox entry is a pair: the start address, then the length in the next word.
    const uint16_t *w = s->sii;
    const size_t rx = boot ? SII_BOOT_RX_MBX_OFFSET : SII_STD_RX_MBX_OFFSET;
    const size_t tx = boot ? SII_BOOT_TX_MBX_OFFSET : SII_STD_TX_MBX_OFFSET;
    return sm_matches(s, SM_WRITE_MBX, w[rx], w[rx + 1], SM_DIR_WRITE) &&
           sm_matches(s, SM_READ_MBX, w[tx], w[tx + 1], SM_DIR_READ);
}

// Falling back to INIT throws away the whole mailbox conversation, including an IP change still
// being applied. Moves between the higher states keep it.
void enter_init(SimSlave *s)
{
    set_state(s, AL_STATE_INIT);
    fw_reset_mailboxes(s);
}

// A refusal leaves the state bits as they are and only raises the error flag with its code. The
// next request is ignored until it carries the acknowledge bit.
void refuse(SimSlave *s, uint16_t code, uint8_t from, uint8_t to)
{
    fw_set_error(s, code);
    log_message(LOG_WARNING, LOG_CAT_GENERAL,
                "sim slave %d: state change 0x%02x -> 0x%02x refused, AL status code 0x%04x",
                s->position, from, to, code);
}

// Takes one AL control write through the checks in a fixed order: pending error, no change,
// unknown state, fault switches, the way to INIT, the way out of BOOT, then the rules for each
// target. The order matters, because each later check relies on the cases the earlier ones have
// removed.
void al_request(SimSlave *s)
{
    const uint8_t request = s->mem[REG_AL_CONTROL];
    const uint8_t target = request & AL_STATE_MASK;
    const bool ack = (request & AL_ERROR_FLAG) != 0;
    const uint8_t current = sim_al_state(s);
    if ((s->mem[REG_AL_STATUS] & AL_ERROR_FLAG) != 0) {
        if (!ack) {
            return; // an error indication must be acknowledged first
        }
        // An acknowledging request is not used up here; its target still counts. In SAFEOP with an
        // error, 0x14 clears the error and stays, while 0x12 clears it and goes on to PREOP.
        clear_error(s);
    }
    // Asking for the present state succeeds without doing anything. In particular, INIT requested
    // in INIT does not reset the mailboxes again.
    if (target == current) {
        return;
    }
    if (!known_state(target)) {
        refuse(s, AL_CODE_UNKNOWN_STATE, current, target);
        return;
    }
    if (s->faults.stay_init && current == AL_STATE_INIT) {
        refuse(s, AL_CODE_UNSPECIFIED, current, target);
        return;
    }
    // This stands before the INIT branch, so with the fault set even a request for INIT leaves the
    // slave in SAFEOP, without an error indication.
    if (s->faults.stay_safeop && current == AL_STATE_SAFEOP) {
        if (target == AL_STATE_OP) {
            refuse(s, AL_CODE_UNSPECIFIED, current, target);
        }
        return; // asked down: it simply stays
    }
    // INIT can be reached from every other state, BOOT included, so it is settled before the BOOT
    // rule below refuses everything else.
    if (target == AL_STATE_INIT) {
        enter_init(s);
        return;
    }
    if (current == AL_STATE_BOOT) {
        refuse(s, AL_CODE_INVALID_STATE_CHANGE, current, target);
        return;
    }
    switch (target) {
    case AL_STATE_BOOT:
        if (current != AL_STATE_INIT) {
            refuse(s, AL_CODE_INVALID_STATE_CHANGE, current, target);
        } else if (!mailbox_config_valid(s, true)) {
            refuse(s, AL_CODE_INVALID_BOOT_MBX, current, target);
        } else {
            set_state(s, AL_STATE_BOOT);
        }
        return;
    case AL_STATE_PREOP:
        // The mailbox setup is checked only on the way up from INIT. Coming down from SAFEOP or OP
        // the mailbox is already in use, and the move is granted without another look.
        if (current == AL_STATE_INIT && !mailbox_config_valid(s, false)) {
            refuse(s, AL_CODE_INVALID_MBX, current, target);
        } else {
            set_state(s, AL_STATE_PREOP);
        }
        return;
    case AL_STATE_SAFEOP:
        if (current == AL_STATE_INIT) {
            // Falls to the master to go through PREOP first, since that step is where the standard
            // mailbox setup is checked.
            refuse(s, AL_CODE_INVALID_STATE_CHANGE, current, target);
        } else if (s->faults.refuse_safeop) {
            refuse(s, AL_CODE_INVALID_OUTPUT_CONFIG, current, target);
        } else {
            set_state(s, AL_STATE_SAFEOP);
        }
        return;
    case AL_STATE_OP:
        if (current != AL_STATE_SAFEOP) {
            refuse(s, AL_CODE_INVALID_STATE_CHANGE, current, target);
        } else {
            set_state(s, AL_STATE_OP);
        }
        return;
    default:
        return;
    }
}

bool mailbox_running(const SimSlave *s)
{
    const uint8_t state = sim_al_state(s);
    return state == AL_STATE_PREOP || state == AL_STATE_SAFEOP || state == AL_STATE_OP ||
           state == AL_STATE_BOOT;
}

// Differs from mailbox_running in BOOT: there the mailbox answers, but an EoE message gets an
// unsupported protocol error and frames from the TAP are turned away.
bool eoe_running(const SimSlave *s)
{
    const uint8_t state = sim_al_state(s);
    return state == AL_STATE_PREOP || state == AL_STATE_SAFEOP || state == AL_STATE_OP;
}

// ------------------------------------------------------------- mailbox

void put_mbx_header(uint8_t *m, size_t data_len, uint8_t type)
{
    // The length field counts the data after the header only, so a whole message is MBX_HEADER_LEN
    // longer than the value stored here.
    put_le16(m + MBX_LENGTH_OFFSET, static_cast<uint16_t>(data_len));
    put_le16(m + MBX_ADDRESS_OFFSET, 0); // from the slave to the master
    m[MBX_CHANNEL_OFFSET] = 0;
    // The counter bits sharing this byte stay zero for now; stamp_counter fills them when the
    // message is about to go out.
    m[MBX_TYPE_OFFSET] = type;
}

// Appends a copy to the reply ring, so callers can build the message on their stack. Replies are
// stored without a counter, because other messages may be sent before them and the counters must
// follow the sending order.
void queue_reply(SimSlave *s, const uint8_t *msg, size_t len)
{
    if (s->reply_count >= SIM_MBX_REPLY_QUEUE || len > SIM_MBX_REPLY_MAX) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "sim slave %d: mailbox reply dropped (%d queued)",
                    s->position, s->reply_count);
        return;
    }
    // The free slot lies count places after the head, wrapping at the end: in a ring of 4, head 3
    // with 2 queued gives slot 1.
    const int slot = (s->reply_head + s->reply_count) % SIM_MBX_REPLY_QUEUE;
    std::memcpy(s->replies[slot].data, msg, len);
    s->replies[slot].len = len;
    ++s->reply_count;
}

void reply_mailbox_error(SimSlave *s, uint16_t detail)
{
    uint8_t m[MBX_HEADER_LEN + MBX_ERR_DATA_LEN];
    put_mbx_header(m, MBX_ERR_DATA_LEN, MBX_TYPE_ERROR);
    put_le16(m + MBX_HEADER_LEN, MBX_ERR_SERVICE);
    put_le16(m + MBX_HEADER_LEN + 2, detail);
    queue_reply(s, m, sizeof(m));
}

// word2 is the second EoE header word, and its meaning depends on frame_type: a result code in the
// IP and filter responses, the frame number in a time stamp response. body may be null when
// body_len is 0.
void reply_eoe(SimSlave *s, uint8_t frame_type, uint16_t word2, const uint8_t *body,
               size_t body_len)
{
    uint8_t m[SIM_MBX_REPLY_MAX];
    if (MBX_HEADER_LEN + EOE_HEADER_LEN + body_len > sizeof(m)) {
        return;
    }
    put_mbx_header(m, EOE_HEADER_LEN + body_len, MBX_TYPE_EOE);
    put_le16(m + MBX_HEADER_LEN, frame_type);
    put_le16(m + MBX_HEADER_LEN + 2, word2);
    if (body_len > 0) {
        std::memcpy(m + MBX_HEADER_LEN + EOE_HEADER_LEN, body, body_len);
    }
    queue_reply(s, m, MBX_HEADER_LEN + EOE_HEADER_LEN + body_len);
}

// Puts a message into the read mailbox as the slave's PDI would.
bool place_message(SimSlave *s, const uint8_t *msg, size_t len)
{
    uint32_t start = 0;
    uint32_t window = 0;
    // False means only that the read sync manager offers no window. A message too long for the
    // window is dropped yet reported as true, with the mailbox and s->current left untouched.
    if (!esc_sm_window(s, SM_READ_MBX, &start, &window)) {
        return false;
    }
    if (len > window) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "sim slave %d: %zu-byte reply does not fit the %u-byte read mailbox",
                    s->position, len, window);
        return true; // dropped
    }
    std::memcpy(s->mem + start, msg, len);
    // Zeroing the rest keeps bytes of an earlier, longer message from showing up behind this one.
    std::memset(s->mem + start + len, 0, window - len);
    // The copy in s->current is what fw_poll turns into s->last_read once the master has read the
    // mailbox, which is what makes a later repeat possible. It holds the message with its counter
    // already stamped.
    std::memcpy(s->current.data, msg, len);
    s->current.len = len;
    // Marked full last, when the whole window has its new contents.
    esc_sm_set_full(s, SM_READ_MBX, true);
    return true;
}

// Steps the counter from 1 to MBX_COUNTER_MAX and back to 1, never using 0, which means "no
// counter" to a receiver. With a maximum of 7, 7 % 7 + 1 gives 1, and the 0 left by a reset also
// gives 1. Repeated and deferred messages keep the counter of their first sending, so they must
// not pass through here again.
void stamp_counter(SimSlave *s, uint8_t *msg)
{
    s->tx_counter = static_cast<uint8_t>(s->tx_counter % MBX_COUNTER_MAX + 1);
    msg[MBX_TYPE_OFFSET] = static_cast<uint8_t>((msg[MBX_TYPE_OFFSET] & MBX_TYPE_MASK) |
                                                (s->tx_counter << MBX_COUNTER_SHIFT));
}

// --------------------------------------------------------- EoE, to the master

void next_fragment(SimSlave *s, uint32_t window)
{
    // Sends the next piece of the frame at the head of the queue; tx->offset and tx->fragment_no
    // carry the progress from one call to the next. place_next guarantees a queued frame, an empty
    // mailbox and a window with room for both headers and one unit; with less, the subtraction
    // below could wrap or a fragment could carry no data.
    SimEoeTx *tx = &s->eoe_tx;
    SimEoeFrame *f = &tx->queue[tx->head];
    if (!tx->in_progress) {
        tx->in_progress = true;
        tx->offset = 0;
        tx->fragment_no = 0;
    }
    // A master may set SM1 larger than the SII says; fragments stay within
    // the largest mailbox the slave supports.
    const size_t room =
        std::min<size_t>(window, SIM_MBX_MAX_SIZE) - MBX_HEADER_LEN - EOE_HEADER_LEN;
    const size_t remaining = f->len - tx->offset;
    const bool last = remaining <= room;
    // All fragments but the last carry whole 32-byte units.
    const size_t n = last ? remaining : room / EOE_UNIT * EOE_UNIT;
    const size_t units =
        tx->fragment_no == 0 ? (f->len + EOE_UNIT - 1) / EOE_UNIT : tx->offset / EOE_UNIT;
    uint8_t msg[SIM_MBX_MAX_SIZE];
    put_mbx_header(msg, EOE_HEADER_LEN + n, MBX_TYPE_EOE);
    put_le16(msg + MBX_HEADER_LEN,
             static_cast<uint16_t>(EOE_FRAME_FRAGMENT | (last ? EOE_LAST_FRAGMENT : 0)));
    put_le16(msg + MBX_HEADER_LEN + 2,
             static_cast<uint16_t>((tx->fragment_no & EOE_FRAG_NO_MASK) |
                                   ((units & EOE_OFFSET_MASK) << EOE_OFFSET_SHIFT) |
                                   ((tx->frame_no & EOE_FRAME_NO_MASK) << EOE_FRAME_NO_SHIFT)));
    std::memcpy(msg + MBX_HEADER_LEN + EOE_HEADER_LEN, f->data + tx->offset, n);
    stamp_counter(s, msg);
    place_message(s, msg, MBX_HEADER_LEN + EOE_HEADER_LEN + n);
    tx->offset += n;
    ++tx->fragment_no;
    // The queue slot is given up only after the last fragment. Until then tx->count includes this
    // frame, so a new frame from the TAP cannot overwrite data still being sent.
    if (last) {
        tx->in_progress = false;
        tx->head = (tx->head + 1) % SIM_EOE_TX_QUEUE;
        --tx->count;
        tx->frame_no = static_cast<uint8_t>((tx->frame_no + 1) & EOE_FRAME_NO_MASK);
    }
}

// An injected message goes out exactly as given: no counter, no length
// check. What does not fit the window is cut off, as the slave's PDI can
// write no further; the rest of the window is zeroed as for any message.
void place_injected(SimSlave *s, uint32_t window)
{
    // m stays usable after the head moves on, since nothing is queued before the message has been
    // placed.
    SimMbxMessage *m = &s->inject[s->inject_head];
    s->inject_head = (s->inject_head + 1) % SIM_MBX_INJECT_QUEUE;
    --s->inject_count;
    if (m->len > window) {
        log_message(LOG_INFO, LOG_CAT_GENERAL,
                    "sim slave %d: injected %zu-byte message cut to the %u-byte read mailbox",
                    s->position, m->len, window);
        // Without this cut place_message would drop the message as too long instead of writing its
        // beginning.
        m->len = window;
    }
    place_message(s, m->data, m->len);
    m->len = 0;
}

// The next message for an empty read mailbox: one pushed back by a repeat
// request, an injected one, the rest of a frame being sent, a reply, a new
// frame.
void place_next(SimSlave *s)
{
    uint32_t start = 0;
    uint32_t window = 0;
    // A mailbox the master has not read yet is left alone, so this may be called after any event
    // that could have produced a message.
    if (esc_sm_full(s, SM_READ_MBX) || !esc_sm_window(s, SM_READ_MBX, &start, &window)) {
        return;
    }
    // The deferred message already had its turn and its counter, so it goes ahead of everything
    // else and is not stamped again.
    if (s->deferred.len > 0) {
        SimMbxMessage *d = &s->deferred;
        place_message(s, d->data, d->len);
        d->len = 0;
        return;
    }
    if (s->inject_count > 0) {
        place_injected(s, window);
        return;
    }
    // A frame under way is finished before any reply, so its fragments are not interleaved with
    // replies. Between frames it is the other way round: waiting replies go first, and a new frame
    // starts only when there are none.
    if (s->eoe_tx.in_progress || (s->reply_count == 0 && s->eoe_tx.count > 0)) {
        // Too small for even one unit of data: the frame stays queued, with its progress
        // unchanged, until the window is larger.
        if (window < MBX_HEADER_LEN + EOE_HEADER_LEN + EOE_UNIT) {
            return;
        }
        next_fragment(s, window);
        return;
    }
    if (s->reply_count > 0) {
        SimMbxReply *r = &s->replies[s->reply_head];
        s->reply_head = (s->reply_head + 1) % SIM_MBX_REPLY_QUEUE;
        --s->reply_count;
        stamp_counter(s, r->data);
        place_message(s, r->data, r->len);
    }
}

// The master toggled the repeat request of SM1: offer the last message again.
void repeat_request(SimSlave *s)
{
    uint8_t *sm1 = s->mem + REG_SM_BASE + SM_READ_MBX * SM_REG_SIZE;
    const bool request = (sm1[SM_ACTIVATE] & SM_ACT_REPEAT) != 0;
    const bool acked = (sm1[SM_PDI_CONTROL] & SM_PDI_REPEAT_ACK) != 0;
    // The request is a toggle, not a level: it is open while the master's bit and the slave's
    // acknowledge bit differ. Equal bits mean it has been answered, so polling again does not
    // repeat the message twice.
    if (request == acked) {
        return;
    }
    if (s->last_read.len > 0) {
        // The repeated message takes the place of one the master has not read yet, so that one is
        // kept for place_next. If a second repeat arrives before the read, the mailbox holds the
        // repeated message and s->deferred already the original, which must not be overwritten.
        if (esc_sm_full(s, SM_READ_MBX) && s->current.len > 0 && s->deferred.len == 0) {
            s->deferred = s->current;
        }
        SimMbxMessage again = s->last_read;
        place_message(s, again.data, again.len);
    }
    // The acknowledge follows even if nothing was ever read and there is nothing to repeat;
    // otherwise the request would stay open. It comes after the message is in place.
    sm1[SM_PDI_CONTROL] = static_cast<uint8_t>(sm1[SM_PDI_CONTROL] ^ SM_PDI_REPEAT_ACK);
}

// ------------------------------------------------------- EoE, from the master

void drop_rx(SimSlave *s, const char *why, unsigned fragment)
{
    log_message(LOG_WARNING, LOG_CAT_GENERAL, "sim slave %d: EoE frame dropped at fragment %u: %s",
                s->position, fragment, why);
    // With active cleared, the remaining fragments of this frame are rejected too, until a
    // fragment 0 starts a new one.
    s->eoe_rx.active = false;
    ++s->frames_dropped;
}

// Hands a complete frame to the TAP. The length passed on is the number of bytes received, not the
// announced size, which is rounded up to whole units.
void deliver_rx(SimSegment *seg, int index)
{
    SimSlave *s = &seg->slaves[index];
    SimEoeRx *rx = &s->eoe_rx;
    rx->active = false;
    if (rx->received < ETH_HEADER_LEN) {
        drop_rx(s, "shorter than an Ethernet header", rx->next_fragment);
        return;
    }
    // Rewrites addresses directly in the reassembly buffer, which is free to change because the
    // frame is complete.
    eoe_translate_to_tap(s, rx->data, rx->received);
    if (seg->io.tap_send == nullptr) {
        return;
    }
    const int rc = seg->io.tap_send(seg->io.ctx, index, rx->data, rx->received);
    if (rc < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim slave %d: TAP write failed: %d", s->position,
                    rc);
        ++s->frames_dropped;
        return;
    }
    ++s->frames_to_tap;
}

// Reassembles a frame in s->eoe_rx one fragment at a time and passes it to deliver_rx after the
// last. One frame at a time is accepted, in strict order; the first mismatch discards everything
// collected so far.
void eoe_fragment(SimSegment *seg, int index, uint16_t h1, uint16_t h2, const uint8_t *data,
                  size_t len, int64_t now_ns)
{
    SimSlave *s = &seg->slaves[index];
    SimEoeRx *rx = &s->eoe_rx;
    const unsigned fragment = h2 & EOE_FRAG_NO_MASK;
    const size_t units = (h2 >> EOE_OFFSET_SHIFT) & EOE_OFFSET_MASK;
    const uint8_t frame_no = static_cast<uint8_t>((h2 >> EOE_FRAME_NO_SHIFT) & EOE_FRAME_NO_MASK);
    const bool last = (h1 & EOE_LAST_FRAGMENT) != 0;
    size_t n = len;
    // The time stamp sits behind the data of the last fragment and must be taken off before the
    // length checks, or it would end up in the Ethernet frame.
    if (last && (h1 & EOE_TIME_APPENDED) != 0) {
        if (n < EOE_TIMESTAMP_LEN) {
            drop_rx(s, "time stamp missing", fragment);
            return;
        }
        n -= EOE_TIMESTAMP_LEN;
    }
    if (fragment == 0) {
        // A new fragment 0 costs only the unfinished frame; the new one is started all the same.
        if (rx->active) {
            drop_rx(s, "new frame before the last fragment", rx->next_fragment);
        }
        rx->active = true;
        rx->frame_no = frame_no;
        rx->received = 0;
        // In fragment 0 the offset field announces the frame size in units. As it is rounded up,
        // the limit allows one unit more than the largest frame.
        rx->expected = units * EOE_UNIT;
        if (rx->expected == 0 || rx->expected > SIM_EOE_FRAME_MAX + EOE_UNIT) {
            drop_rx(s, "bad frame size", fragment);
            return;
        }
    } else if (!rx->active) {
        drop_rx(s, "no fragment 0", fragment);
        // Later fragments must continue exactly where the last one ended: next number, same frame,
        // and an offset equal to the bytes received. After 96 bytes only offset 3 fits, as 3 * 32
        // = 96.
        return;
    } else if (fragment != rx->next_fragment || frame_no != rx->frame_no ||
               units * EOE_UNIT != rx->received) {
        drop_rx(s, "out of sequence", fragment);
        return;
    }
    // Offsets can only name whole units, so an odd length in the middle would leave the next
    // fragment without a valid offset.
    if (!last && n % EOE_UNIT != 0) {
        drop_rx(s, "fragment not a multiple of 32 bytes", fragment);
        return;
    }
    // Both limits are needed: the announced size may exceed the buffer because of its rounding,
    // and the buffer check alone would accept more data than was announced.
    if (rx->received + n > rx->expected || rx->received + n > sizeof(rx->data)) {
        drop_rx(s, "longer than announced", fragment);
        return;
    }
    std::memcpy(rx->data + rx->received, data, n);
    rx->received += n;
    rx->next_fragment = static_cast<uint8_t>(fragment + 1);
    if (!last) {
        return;
    }
    deliver_rx(seg, index);
    // Answered even when the frame could not be delivered. The stamp is the low 32 bits of the
    // slave's own clock in nanoseconds, so it wraps about every 4.3 seconds.
    if ((h1 & EOE_TIME_REQUEST) != 0) {
        uint8_t stamp[EOE_TIMESTAMP_LEN];
        put_le32(stamp, static_cast<uint32_t>(now_ns + s->clock_offset_ns));
        reply_eoe(s, EOE_FRAME_TIMESTAMP, static_cast<uint16_t>(frame_no << EOE_FRAME_NO_SHIFT),
                  stamp, sizeof(stamp));
    }
}

// Reads the set-IP body: the full layout (every field at its place) or the
// short one (only the flagged fields, in their fixed order).
bool parse_ip_params(const uint8_t *p, size_t n, SimIpParams *out)
{
    std::memset(out, 0, sizeof(*out));
    if (n < EOE_IP_FLAGS_LEN) {
        return false;
    }
    out->flags = get_le32(p);
    // The length alone tells the layouts apart. In the full one a field without its flag still
    // takes up its space: with only address and gateway flagged, they lie at bytes 10 and 18. In
    // the short one they follow the flags directly, at 4 and 8.
    const bool full = n >= EOE_IP_FULL_LEN;
    size_t pos = EOE_IP_FLAGS_LEN;
    struct Field {
        uint32_t flag;
        size_t size;
    };
    constexpr Field fields[] = {
        {EOE_IP_MAC, ETH_ADDR_LEN},           {EOE_IP_ADDRESS, EOE_IP_ADDR_LEN},
        {EOE_IP_NETMASK, EOE_IP_ADDR_LEN},    {EOE_IP_GATEWAY, EOE_IP_ADDR_LEN},
        {EOE_IP_DNS_SERVER, EOE_IP_ADDR_LEN}, {EOE_IP_DNS_NAME, EOE_DNS_NAME_LEN},
    };
    for (const Field &f : fields) {
        const bool present = (out->flags & f.flag) != 0;
        if (!present && !full) {
            continue;
        }
        size_t size = f.size;
        if (pos + size > n) {
            // Only the DNS name may be cut short, and it needs at least one byte; any other field
            // must be complete. This can happen only in the short layout, since the full length
            // covers every field.
            if (f.flag != EOE_IP_DNS_NAME || pos >= n) {
                return false;
            }
            size = n - pos; // a short DNS name at the end
        }
        const uint8_t *v = p + pos;
        pos += size;
        if (!present) {
            continue;
        }
        switch (f.flag) {
        case EOE_IP_MAC:
            std::memcpy(out->mac, v, ETH_ADDR_LEN);
            break;
        case EOE_IP_ADDRESS:
            out->ip = get_le32(v);
            break;
        case EOE_IP_NETMASK:
            out->netmask = get_le32(v);
            break;
        case EOE_IP_GATEWAY:
            out->gateway = get_le32(v);
            break;
        case EOE_IP_DNS_SERVER:
            out->dns_server = get_le32(v);
            break;
        default:
            std::memcpy(out->dns_name, v, size);
            // The name need not arrive terminated, so a zero is added. At full size it lands at
            // index EOE_DNS_NAME_LEN, so the array needs one byte more than the field on the wire.
            out->dns_name[size] = 0;
            break;
        }
    }
    return true;
}

// Inverted, a valid mask is a run of ones at the low end, and adding 1 clears all of them.
// 0xffffff00 gives 0xff & 0x100 = 0, while 0xff00ff00 gives 0x00ff00ff & 0x00ff0100, which is not
// 0. A mask of 0 passes too, because the addition wraps to 0.
bool netmask_valid(uint32_t mask)
{
    const uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0; // ones, then zeros
}

// Any nonzero result becomes the same unspecified code; the local error number reaches the log at
// most, not the master.
void ip_result(SimSlave *s, int result)
{
    const uint16_t code = result == 0 ? EOE_RESULT_SUCCESS : EOE_RESULT_UNSPECIFIED;
    reply_eoe(s, EOE_FRAME_SET_IP_RES, code, nullptr, 0);
}

// Merges the flagged fields into s->ip, then has the host apply them. Exactly one response belongs
// to each call: sent here, or later by sim_slave_ip_applied when the host reports the change as
// pending.
void apply_ip(SimSegment *seg, int index, const SimIpParams *req)
{
    SimSlave *s = &seg->slaves[index];
    if ((req->flags & EOE_IP_MAC) != 0) {
        // The slave uses the new address on the EtherCAT side whatever the TAP says. If the TAP
        // refuses it, tap_mac keeps the old one, and the translation functions bridge the
        // difference.
        std::memcpy(s->wire_mac, req->mac, ETH_ADDR_LEN);
        const int rc =
            seg->io.set_mac != nullptr ? seg->io.set_mac(seg->io.ctx, index, req->mac) : 0;
        if (rc == 0) {
            std::memcpy(s->tap_mac, req->mac, ETH_ADDR_LEN);
        } else {
            log_message(LOG_INFO, LOG_CAT_GENERAL,
                        "sim slave %d: TAP refuses the MAC (%d), translating at the TAP",
                        s->position, rc);
        }
        std::memcpy(s->ip.mac, req->mac, ETH_ADDR_LEN);
    }
    if ((req->flags & EOE_IP_ADDRESS) != 0) {
        s->ip.ip = req->ip;
    }
    if ((req->flags & EOE_IP_NETMASK) != 0) {
        s->ip.netmask = req->netmask;
    }
    if ((req->flags & EOE_IP_GATEWAY) != 0) {
        s->ip.gateway = req->gateway;
    }
    if ((req->flags & EOE_IP_DNS_SERVER) != 0) {
        s->ip.dns_server = req->dns_server;
    }
    if ((req->flags & EOE_IP_DNS_NAME) != 0) {
        std::memcpy(s->ip.dns_name, req->dns_name, sizeof(s->ip.dns_name));
    }
    s->ip.flags |= req->flags;
    if (seg->io.apply_ip == nullptr) {
        ip_result(s, 0);
        return;
    }
    SimIpParams applied = s->ip;
    // The callback sees the complete, merged settings, but the flags name only what this request
    // changed. s->ip.flags, in contrast, collects everything set so far.
    applied.flags = req->flags;
    const int rc = seg->io.apply_ip(seg->io.ctx, index, &applied);
    if (rc == SIM_APPLY_PENDING) {
        s->ip_pending = true;
        // Remembers which mailbox session asked. A reset raises s->ip_generation, so a result
        // arriving late can be told from that of a newer request.
        s->ip_pending_generation = s->ip_generation;
        return;
    }
    if (rc < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim slave %d: applying IP parameters failed: %d",
                    s->position, rc);
    }
    ip_result(s, rc);
}

void eoe_set_ip(SimSegment *seg, int index, const uint8_t *body, size_t len)
{
    SimSlave *s = &seg->slaves[index];
    // The fault switches come before any parsing, so they decide the outcome for malformed
    // requests as well.
    if (s->faults.eoe_silent) {
        log_message(LOG_INFO, LOG_CAT_GENERAL, "sim slave %d: set-IP request left unanswered",
                    s->position);
        return;
    }
    if (s->faults.eoe_refuse != 0) {
        reply_eoe(s, EOE_FRAME_SET_IP_RES, s->faults.eoe_refuse, nullptr, 0);
        return;
    }
    SimIpParams req;
    if (!parse_ip_params(body, len, &req)) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "sim slave %d: set-IP request too short: %zu",
                    s->position, len);
        ip_result(s, -EINVAL);
        return;
    }
    // Checked before anything is stored, so a refused request changes neither the settings nor the
    // MAC.
    if ((req.flags & EOE_IP_NETMASK) != 0 && !netmask_valid(req.netmask)) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "sim slave %d: netmask 0x%08x not contiguous",
                    s->position, req.netmask);
        ip_result(s, -EINVAL);
        return;
    }
    if (s->ip_pending) {
        // One change at a time: this one follows when the first is done.
        s->ip_queued = true;
        // Kept by value, because the request body lies in a stack buffer that is gone when the
        // change is finally made.
        s->ip_queued_params = req;
        return;
    }
    apply_ip(seg, index, &req);
}

// Writes the full layout; b must have room for EOE_IP_FULL_LEN bytes. The MAC reported is
// wire_mac, the address the slave's frames carry, which is there even if no set-IP request has
// ever arrived.
void put_ip_body(const SimSlave *s, uint8_t *b)
{
    std::memset(b, 0, EOE_IP_FULL_LEN);
    put_le32(b, EOE_IP_MAC | EOE_IP_ADDRESS | EOE_IP_NETMASK | EOE_IP_GATEWAY);
    std::memcpy(b + EOE_IP_FLAGS_LEN, s->wire_mac, ETH_ADDR_LEN);
    uint8_t *a = b + EOE_IP_FLAGS_LEN + ETH_ADDR_LEN;
    put_le32(a, s->ip.ip);
    put_le32(a + 4, s->ip.netmask);
    put_le32(a + 8, s->ip.gateway);
    put_le32(a + 12, s->ip.dns_server);
    std::memcpy(a + 16, s->ip.dns_name, EOE_DNS_NAME_LEN);
}

void handle_eoe(SimSegment *seg, int index, const uint8_t *d, size_t len, int64_t now_ns)
{
    SimSlave *s = &seg->slaves[index];
    if (len < EOE_HEADER_LEN) {
        reply_mailbox_error(s, MBX_ERR_SIZE_TOO_SHORT);
        return;
    }
    const uint16_t h1 = get_le16(d);
    const uint16_t h2 = get_le16(d + 2);
    const uint8_t type = h1 & EOE_TYPE_MASK;
    const uint8_t *body = d + EOE_HEADER_LEN;
    const size_t body_len = len - EOE_HEADER_LEN;
    switch (type) {
    case EOE_FRAME_FRAGMENT:
        eoe_fragment(seg, index, h1, h2, body, body_len, now_ns);
        break;
    case EOE_FRAME_SET_IP_REQ:
        eoe_set_ip(seg, index, body, body_len);
        break;
    case EOE_FRAME_GET_IP_REQ: {
        uint8_t b[EOE_IP_FULL_LEN];
        put_ip_body(s, b);
        reply_eoe(s, EOE_FRAME_GET_IP_RES, EOE_RESULT_SUCCESS, b, sizeof(b));
        break;
    }
    case EOE_FRAME_SET_FILTER_REQ:
        reply_eoe(s, EOE_FRAME_SET_FILTER_RES, EOE_RESULT_SUCCESS, nullptr, 0);
        break;
    default:
        // An unknown type is answered with a set-IP response, whose result field carries the
        // unsupported code.
        reply_eoe(s, EOE_FRAME_SET_IP_RES, EOE_RESULT_UNSUPPORTED_TYPE, nullptr, 0);
        break;
    }
}

// Checks and takes the message in the write mailbox. It does not release the mailbox: fw_poll does
// that afterwards, whichever way this returns.
void handle_write_mailbox(SimSegment *seg, int index, int64_t now_ns)
{
    SimSlave *s = &seg->slaves[index];
    uint32_t start = 0;
    uint32_t window = 0;
    if (!esc_sm_window(s, SM_WRITE_MBX, &start, &window) || window < MBX_HEADER_LEN) {
        return;
    }
    const uint8_t *m = s->mem + start;
    const size_t len = get_le16(m + MBX_LENGTH_OFFSET);
    const uint8_t type = m[MBX_TYPE_OFFSET] & MBX_TYPE_MASK;
    const uint8_t counter = (m[MBX_TYPE_OFFSET] >> MBX_COUNTER_SHIFT) & MBX_COUNTER_MASK;
    // The length comes from the master and is checked twice: here against the sync manager window,
    // so that no byte beyond it is read, and below against the size of the local copy, as the
    // window may be larger than that. Neither error touches rx_counter.
    if (MBX_HEADER_LEN + len > window) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "sim slave %d: mailbox length %zu beyond the %u-byte sync manager", s->position,
                    len, window);
        reply_mailbox_error(s, MBX_ERR_INVALID_SIZE);
        return;
    }
    if (len > SIM_MBX_MAX_SIZE - MBX_HEADER_LEN) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "sim slave %d: mailbox length %zu beyond the largest mailbox", s->position,
                    len);
        reply_mailbox_error(s, MBX_ERR_INVALID_SIZE);
        return;
    }
    // A master that got no confirmation may write the same message again with the same counter;
    // acting on it twice would, for example, deliver a fragment twice. Counter 0 turns this check
    // off.
    if (counter != 0 && counter == s->rx_counter) {
        return; // the master repeated a mailbox already taken
    }
    s->rx_counter = counter;
    if (type != MBX_TYPE_EOE || !eoe_running(s)) {
        reply_mailbox_error(s, MBX_ERR_UNSUPPORTED_PROTOCOL);
        return;
    }
    // The handlers work on a copy, so nothing they write to the slave's memory can change the
    // message under them.
    uint8_t copy[SIM_MBX_MAX_SIZE];
    std::memcpy(copy, m + MBX_HEADER_LEN, len);
    handle_eoe(seg, index, copy, len, now_ns);
}

} // namespace

uint8_t sim_al_state(const SimSlave *slave)
{
    return slave->mem[REG_AL_STATUS] & AL_STATE_MASK;
}

uint16_t sim_al_code(const SimSlave *slave)
{
    return get_le16(slave->mem + REG_AL_STATUS_CODE);
}

// Leaves the state bits alone, so the slave stays where it was, with the error shown on top.
void fw_set_error(SimSlave *s, uint16_t code)
{
    s->mem[REG_AL_STATUS] = static_cast<uint8_t>(s->mem[REG_AL_STATUS] | AL_ERROR_FLAG);
    put_le16(s->mem + REG_AL_STATUS_CODE, code);
}

// Starts a new mailbox session. Messages waiting for injection, the IP settings and the number of
// the next outgoing EoE frame are kept.
void fw_reset_mailboxes(SimSlave *s)
{
    for (int sm : {SM_WRITE_MBX, SM_READ_MBX}) {
        // Zeroing the status register also takes away the full flag, so both mailboxes start out
        // empty.
        s->mem[REG_SM_BASE + static_cast<size_t>(sm) * SM_REG_SIZE + SM_STATUS] = 0;
    }
    s->mbx_written = false;
    s->mbx_read = false;
    s->rx_counter = 0;
    s->tx_counter = 0;
    s->reply_head = 0;
    s->reply_count = 0;
    s->current.len = 0;
    s->last_read.len = 0;
    s->deferred.len = 0;
    s->eoe_rx.active = false;
    s->eoe_tx.head = 0;
    s->eoe_tx.count = 0;
    s->eoe_tx.in_progress = false;
    s->ip_pending = false;
    s->ip_queued = false;
    // Makes a result still on its way from the host stale: sim_slave_ip_applied compares
    // generations and ignores it, so no response from the old session turns up in the new one.
    ++s->ip_generation;
}

// Queues a copy and returns 0, -EINVAL for an empty or oversized message, or -ENOBUFS when the
// ring is full. Nothing is written to the mailbox here; place_next picks the message up.
int fw_inject(SimSlave *s, const uint8_t *msg, size_t len)
{
    if (len == 0 || len > SIM_MBX_MAX_SIZE) {
        return -EINVAL;
    }
    if (s->inject_count >= SIM_MBX_INJECT_QUEUE) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "sim slave %d: %d injections queued already: %d",
                    s->position, s->inject_count, -ENOBUFS);
        return -ENOBUFS;
    }
    SimMbxMessage *m = &s->inject[(s->inject_head + s->inject_count) % SIM_MBX_INJECT_QUEUE];
    std::memcpy(m->data, msg, len);
    m->len = len;
    ++s->inject_count;
    return 0;
}

void fw_clear_injections(SimSlave *s)
{
    s->inject_head = 0;
    s->inject_count = 0;
}

bool fw_busy(const SimSlave *s)
{
    return s->ip_pending;
}

// One step of the firmware. State changes come first, so that the mailbox work below already
// follows the new state and a return to INIT ends it at once.
void fw_poll(SimSegment *seg, int index, int64_t now_ns)
{
    SimSlave *s = &seg->slaves[index];
    if (s->al_request_pending) {
        s->al_request_pending = false;
        al_request(s);
    }
    if (s->mbx_read) {
        s->mbx_read = false;
        // Must run before repeat_request, which offers s->last_read, and before place_next, which
        // overwrites s->current. The length check keeps the last real message if there is no
        // current one.
        if (s->current.len > 0) {
            s->last_read = s->current;
            s->current.len = 0;
        }
    }
    if (!mailbox_running(s)) {
        return;
    }
    repeat_request(s);
    // With mbx_stuck set the write mailbox simply stays full, as if the slave never came to read
    // it. Replies and frames to the master still go out.
    if (esc_sm_full(s, SM_WRITE_MBX) && !s->faults.mbx_stuck) {
        handle_write_mailbox(seg, index, now_ns);
        // Released only after the message has been handled, so the master cannot write the next
        // one over it.
        esc_sm_set_full(s, SM_WRITE_MBX, false);
    }
    s->mbx_written = false;
    place_next(s);
}

// Finishes a change that apply_ip left pending: answers the master, starts the queued request if
// there is one, and tries to send at once rather than at the next poll.
void sim_slave_ip_applied(SimSegment *seg, int index, uint32_t generation, int result)
{
    if (index < 0 || index >= seg->count) {
        return;
    }
    SimSlave *s = &seg->slaves[index];
    if (!s->ip_pending || generation != s->ip_pending_generation) {
        return; // the slave went through INIT meanwhile
    }
    // Cleared before the queued request is started, because apply_ip may set it again for that
    // one.
    s->ip_pending = false;
    if (result < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim slave %d: applying IP parameters failed: %d",
                    s->position, result);
    }
    // The response to the finished change is queued before the next change begins, so the master
    // gets the answers in the order of its requests.
    ip_result(s, result);
    if (s->ip_queued) {
        s->ip_queued = false;
        SimIpParams next = s->ip_queued_params;
        apply_ip(seg, index, &next);
    }
    place_next(s);
}

// Takes a copy of the frame and returns 0, or a negative errno if EoE is not running or the slave
// is unreachable, the size is out of range, or the queue is full. On failure nothing is changed.
int sim_slave_frame_from_tap(SimSegment *seg, int index, const uint8_t *frame, size_t len)
{
    if (index < 0 || index >= seg->count) {
        return -EINVAL;
    }
    SimSlave *s = &seg->slaves[index];
    if (!eoe_running(s) || s->faults.offline || s->faults.cut) {
        return -ENETDOWN;
    }
    if (len < ETH_HEADER_LEN || len > SIM_EOE_FRAME_MAX) {
        return -EMSGSIZE;
    }
    SimEoeTx *tx = &s->eoe_tx;
    if (tx->count >= SIM_EOE_TX_QUEUE) {
        return -ENOBUFS;
    }
    SimEoeFrame *f = &tx->queue[(tx->head + tx->count) % SIM_EOE_TX_QUEUE];
    std::memcpy(f->data, frame, len);
    f->len = len;
    // Works on the queued copy; the caller's frame stays as it was.
    eoe_translate_from_tap(s, f->data, len);
    ++tx->count;
    ++s->frames_from_tap;
    // If the mailbox is empty the first fragment leaves right away; otherwise the frame waits for
    // a later poll.
    place_next(s);
    return 0;
}

// Tells only whether a queue slot is free. A frame may still be refused because of the slave's
// state or its size.
bool sim_slave_tap_room(const SimSegment *seg, int index)
{
    return index >= 0 && index < seg->count && seg->slaves[index].eoe_tx.count < SIM_EOE_TX_QUEUE;
}

namespace
{

void swap_mac(uint8_t *field, const uint8_t *from, const uint8_t *to)
{
    // Only an exact match is replaced, so broadcast addresses and those of other stations pass
    // unchanged.
    if (std::memcmp(field, from, ETH_ADDR_LEN) == 0) {
        std::memcpy(field, to, ETH_ADDR_LEN);
    }
}

void translate(uint8_t *frame, size_t len, const uint8_t *from, const uint8_t *to, bool inbound)
{
    // Equal addresses, the usual case when the TAP took the assigned MAC, need no work.
    if (std::memcmp(from, to, ETH_ADDR_LEN) == 0 || len < ETH_HEADER_LEN) {
        return;
    }
    swap_mac(frame + (inbound ? ETH_DST_OFFSET : ETH_SRC_OFFSET), from, to);
    // ARP repeats the hardware addresses in its payload. If only the Ethernet header were changed,
    // the other side would learn an address that does not match the frames. The length check keeps
    // both fields inside the frame.
    if (get_be16(frame + ETH_TYPE_OFFSET) == ETHERTYPE_ARP && len >= ARP_FRAME_MIN) {
        swap_mac(frame + ARP_SENDER_HW_OFFSET, from, to);
        swap_mac(frame + ARP_TARGET_HW_OFFSET, from, to);
    }
}

} // namespace

// The slave's Ethernet side is a station whose address is the one it was
// assigned: frames reach its stack exactly as the master addressed them
// (broadcast stays broadcast, another station's address stays foreign, and
// Linux then treats them as a real station would). Only a group address,
// which Linux refuses on a TAP, is mapped to the TAP's own address and back.
void eoe_translate_to_tap(const SimSlave *s, uint8_t *frame, size_t len)
{
    // Towards the TAP the destination is the slave's own address, so that field is mapped, from
    // wire to TAP.
    translate(frame, len, s->wire_mac, s->tap_mac, true);
}

void eoe_translate_from_tap(const SimSlave *s, uint8_t *frame, size_t len)
{
    // The reverse: frames leaving the TAP carry its address as the source, and the master must see
    // the assigned one.
    translate(frame, len, s->tap_mac, s->wire_mac, false);
}
