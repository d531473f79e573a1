// The line of slaves: a frame passes every slave in turn, each one
// processing every datagram (ETG.1000.4 datagram addressing and working
// counters), and returns to the master. Also the fault switches.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diag/log.h"
#include "tools/sim/sim_internal.h"
#include "tools/sim/wire.h"

namespace
{

// Upper bound of datagrams in one frame (each takes at least 12 bytes).
constexpr int MAX_DATAGRAMS = static_cast<int>(SIM_FRAME_BUFFER / (DG_HEADER_LEN + DG_WKC_LEN));

int64_t now_ns(const SimSegment *seg)
{
    return seg->io.clock_ns != nullptr ? seg->io.clock_ns(seg->io.ctx) : 0;
}

bool active(const SimSlave *s)
{
    return !s->faults.offline;
}

// Number of slaves that answer: up to the first cut, skipping those off the line.
int line_length(const SimSegment *seg)
{
    int n = 0;
    for (int i = 0; i < seg->count; ++i) {
        const SimSlave *s = &seg->slaves[i];
        if (s->faults.cut) {
            break;
        }
        if (active(s)) {
            ++n;
        }
    }
    return n;
}

void update_links(SimSegment *seg)
{
    const int n = line_length(seg);
    int j = 0;
    for (int i = 0; i < seg->count; ++i) {
        SimSlave *s = &seg->slaves[i];
        bool cut_before = false;
        for (int k = 0; k <= i; ++k) {
            cut_before = cut_before || seg->slaves[k].faults.cut;
        }
        if (cut_before || !active(s)) {
            continue;
        }
        ++j;
        esc_set_links(s, j < n);
    }
}

// Physical (register) access of one addressed slave; returns the WKC increment.
uint16_t physical(SimSlave *s, uint8_t kind, uint16_t ado, uint8_t *data, size_t len)
{
    uint8_t incoming[SIM_FRAME_BUFFER];
    switch (kind) {
    case CMD_APRD:
        return esc_read(s, ado, data, len) ? WKC_READ : 0;
    case CMD_APWR:
        return esc_write(s, ado, data, len) ? WKC_WRITE : 0;
    case CMD_APRW: {
        // The slave reads into the datagram and stores what arrived.
        std::memcpy(incoming, data, len);
        uint16_t add = esc_read(s, ado, data, len) ? WKC_READ : 0;
        if (esc_write(s, ado, incoming, len)) {
            add = static_cast<uint16_t>(add + WKC_RW_WRITE);
        }
        return add;
    }
    default:
        return 0;
    }
}

uint16_t broadcast(SimSlave *s, uint8_t cmd, uint16_t ado, uint8_t *data, size_t len)
{
    uint8_t value[SIM_FRAME_BUFFER];
    uint16_t add = 0;
    if (cmd == CMD_BWR) {
        return esc_write(s, ado, data, len) ? WKC_WRITE : 0;
    }
    const bool read_ok = esc_read(s, ado, value, len);
    if (cmd == CMD_BRW && esc_write(s, ado, data, len)) {
        add = WKC_RW_WRITE;
    }
    if (read_ok) {
        // Broadcast reads OR every slave's data into the datagram.
        for (size_t i = 0; i < len; ++i) {
            data[i] = static_cast<uint8_t>(data[i] | value[i]);
        }
        add = static_cast<uint16_t>(add + WKC_READ);
    }
    return add;
}

void process_datagram(SimSlave *s, uint8_t *dg)
{
    const uint8_t cmd = dg[DG_CMD_OFFSET];
    const uint16_t adp = get_le16(dg + DG_ADP_OFFSET);
    const uint16_t ado = get_le16(dg + DG_ADO_OFFSET);
    const size_t len = get_le16(dg + DG_LEN_OFFSET) & DG_LEN_MASK;
    uint8_t *data = dg + DG_HEADER_LEN;
    uint8_t *wkc = data + len;
    uint16_t add = 0;
    switch (cmd) {
    case CMD_APRD:
    case CMD_APWR:
    case CMD_APRW:
        // Position addressing: every slave increments the address, the one
        // that sees zero is addressed.
        put_le16(dg + DG_ADP_OFFSET, static_cast<uint16_t>(adp + 1));
        if (adp == 0) {
            add = physical(s, cmd, ado, data, len);
        }
        break;
    case CMD_FPRD:
    case CMD_FPWR:
    case CMD_FPRW:
        if (esc_address_matches(s, adp)) {
            add = physical(s, static_cast<uint8_t>(cmd - CMD_FPRD + CMD_APRD), ado, data, len);
        }
        break;
    case CMD_BRD:
    case CMD_BWR:
    case CMD_BRW:
        put_le16(dg + DG_ADP_OFFSET, static_cast<uint16_t>(adp + 1));
        add = broadcast(s, cmd, ado, data, len);
        break;
    case CMD_LRD:
    case CMD_LWR:
    case CMD_LRW:
        add = esc_logical(s, cmd, get_le32(dg + DG_ADP_OFFSET), data, len);
        break;
    case CMD_ARMW:
        put_le16(dg + DG_ADP_OFFSET, static_cast<uint16_t>(adp + 1));
        if (adp == 0) {
            add = esc_read(s, ado, data, len) ? WKC_READ : 0;
        } else {
            add = esc_write(s, ado, data, len) ? WKC_WRITE : 0;
        }
        break;
    case CMD_FRMW:
        if (esc_address_matches(s, adp)) {
            add = esc_read(s, ado, data, len) ? WKC_READ : 0;
        } else {
            add = esc_write(s, ado, data, len) ? WKC_WRITE : 0;
        }
        break;
    default:
        break; // NOP and unknown commands pass untouched
    }
    if (add != 0) {
        put_le16(wkc, static_cast<uint16_t>(get_le16(wkc) + add));
    }
}

// Walks the datagram chain; false when a header or datagram runs past the
// EtherCAT length or the frame.
int find_datagrams(const uint8_t *frame, size_t len, size_t *offsets)
{
    const uint16_t header = get_le16(frame + ETH_HEADER_LEN);
    const size_t ecat_len = header & ECAT_HEADER_LENGTH_MASK;
    const size_t begin = ETH_HEADER_LEN + ECAT_HEADER_LEN;
    if (begin + ecat_len > len) {
        return -1;
    }
    const size_t end = begin + ecat_len;
    size_t pos = begin;
    int n = 0;
    while (n < MAX_DATAGRAMS) {
        if (pos + DG_HEADER_LEN + DG_WKC_LEN > end) {
            return -1;
        }
        const uint16_t lenflags = get_le16(frame + pos + DG_LEN_OFFSET);
        const size_t dlen = lenflags & DG_LEN_MASK;
        if (pos + DG_HEADER_LEN + dlen + DG_WKC_LEN > end) {
            return -1;
        }
        offsets[n++] = pos;
        pos += DG_HEADER_LEN + dlen + DG_WKC_LEN;
        if ((lenflags & DG_MORE_FOLLOWS) == 0) {
            return n;
        }
    }
    return -1;
}

// ------------------------------------------------------------ damage

// splitmix64: small, seedable, and the same sequence on every platform.
constexpr uint64_t RNG_GAMMA = 0x9E3779B97F4A7C15ull;
constexpr uint64_t RNG_MIX1 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t RNG_MIX2 = 0x94D049BB133111EBull;

uint64_t rng_next(uint64_t *state)
{
    uint64_t z = (*state += RNG_GAMMA);
    z = (z ^ (z >> 30)) * RNG_MIX1;
    z = (z ^ (z >> 27)) * RNG_MIX2;
    return z ^ (z >> 31);
}

uint32_t rng_below(SimSegment *seg, uint32_t n)
{
    return static_cast<uint32_t>(rng_next(&seg->damage_rng) % n);
}

// A non-zero XOR mask: the byte always changes.
uint8_t rng_flip(SimSegment *seg)
{
    return static_cast<uint8_t>(1 + rng_below(seg, 0xFF));
}

// What a bad cable or a man in the middle does to a returned frame. Each
// kind changes the frame for certain.
enum DamageKind { DAMAGE_DATA, DAMAGE_WKC, DAMAGE_HEADER, DAMAGE_TRUNCATE, DAMAGE_KINDS };

void damage_frame(SimSegment *seg, uint8_t *frame, size_t *len, const size_t *offsets, int n)
{
    const size_t d = offsets[rng_below(seg, static_cast<uint32_t>(n))];
    const size_t data_len = get_le16(frame + d + DG_LEN_OFFSET) & DG_LEN_MASK;
    int kind = static_cast<int>(rng_below(seg, DAMAGE_KINDS));
    if (kind == DAMAGE_DATA && data_len == 0) {
        kind = DAMAGE_WKC;
    }
    switch (kind) {
    case DAMAGE_DATA: {
        const uint32_t flips = 1 + rng_below(seg, SIM_DAMAGE_MAX_FLIPS);
        for (uint32_t i = 0; i < flips; ++i) {
            const size_t at = d + DG_HEADER_LEN + rng_below(seg, static_cast<uint32_t>(data_len));
            frame[at] = static_cast<uint8_t>(frame[at] ^ rng_flip(seg));
        }
        break;
    }
    case DAMAGE_WKC: {
        uint8_t *wkc = frame + d + DG_HEADER_LEN + data_len;
        put_le16(wkc, static_cast<uint16_t>(get_le16(wkc) + 1 + rng_below(seg, 0xFFFE)));
        break;
    }
    case DAMAGE_HEADER: {
        const size_t at = d + rng_below(seg, DG_HEADER_LEN);
        frame[at] = static_cast<uint8_t>(frame[at] ^ rng_flip(seg));
        break;
    }
    default:
        // Cut anywhere after the Ethernet header.
        *len = ETH_HEADER_LEN + rng_below(seg, static_cast<uint32_t>(*len - ETH_HEADER_LEN));
        break;
    }
    ++seg->frames_damaged;
}

void maybe_damage(SimSegment *seg, uint8_t *frame, size_t *len, const size_t *offsets, int n)
{
    if (seg->damage_percent <= 0 || n <= 0 ||
        rng_below(seg, SIM_DAMAGE_MAX_PERCENT) >= static_cast<uint32_t>(seg->damage_percent)) {
        return;
    }
    damage_frame(seg, frame, len, offsets, n);
}

void count_frame_error(SimSegment *seg)
{
    ++seg->frames_dropped;
    SimSlave *first = &seg->slaves[0];
    // The first slave's port 0 invalid-frame counter, saturating as an ESC's does.
    if (first->mem[REG_RX_ERROR] < 0xFF) {
        ++first->mem[REG_RX_ERROR];
    }
}

} // namespace

void sim_segment_config_default(SimSegmentConfig *config, int count)
{
    std::memset(config, 0, sizeof(*config));
    config->count = count;
    config->eeprom_read8 = true;
    config->mark_source_mac = true;
}

int sim_segment_create(SimSegment *seg, const SimSegmentConfig *config, const SimIo *io)
{
    std::memset(seg, 0, sizeof(*seg));
    if (config->count < SIM_MIN_SLAVES || config->count > SIM_MAX_SLAVES) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: slave count %d out of range", config->count);
        return -EINVAL;
    }
    seg->slaves = new (std::nothrow) SimSlave[static_cast<size_t>(config->count)]();
    if (seg->slaves == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: no memory for %d slaves: %d", config->count,
                    -ENOMEM);
        return -ENOMEM;
    }
    seg->count = config->count;
    seg->io = *io;
    seg->mark_source_mac = config->mark_source_mac;
    seg->damage_seed = SIM_DAMAGE_SEED_DEFAULT;
    seg->damage_rng = SIM_DAMAGE_SEED_DEFAULT;
    for (int i = 0; i < seg->count; ++i) {
        SimSlave *s = &seg->slaves[i];
        s->position = i + 1;
        const size_t size = config->mbx_size[i] != 0 ? config->mbx_size[i] : SIM_MBX_DEFAULT_SIZE;
        if (size < SIM_MBX_MIN_SIZE || size > SIM_MBX_MAX_SIZE) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: slave %d mailbox size %zu out of range",
                        i + 1, size);
            sim_segment_destroy(seg);
            return -EINVAL;
        }
        s->mbx_size = size;
        s->eeprom_read8 = config->eeprom_read8;
        s->clock_offset_ns = static_cast<int64_t>(i) * SIM_DC_CLOCK_SPREAD_NS;
        std::memcpy(s->tap_mac, SIM_TAP_MAC_PREFIX, sizeof(SIM_TAP_MAC_PREFIX));
        s->tap_mac[ETH_ADDR_LEN - 1] = static_cast<uint8_t>(i + 1);
        std::memcpy(s->wire_mac, s->tap_mac, ETH_ADDR_LEN);
        std::memcpy(s->ip.mac, s->tap_mac, ETH_ADDR_LEN);
        s->ip.ip = SIM_IP_NET + SIM_IP_FIRST_HOST + static_cast<uint32_t>(i + 1);
        s->ip.netmask = ~((1u << (32 - SIM_IP_PREFIX)) - 1);
        s->ip.gateway = SIM_IP_GATEWAY;
        s->ip.flags = EOE_IP_MAC | EOE_IP_ADDRESS | EOE_IP_NETMASK | EOE_IP_GATEWAY;
        sim_sii_build(s);
        esc_power_on(s);
    }
    update_links(seg);
    return 0;
}

void sim_segment_destroy(SimSegment *seg)
{
    delete[] seg->slaves;
    seg->slaves = nullptr;
    seg->count = 0;
}

size_t sim_segment_process_frame(SimSegment *seg, uint8_t *frame, size_t len)
{
    if (len < ETH_HEADER_LEN + ECAT_HEADER_LEN || len > SIM_FRAME_BUFFER ||
        get_be16(frame + ETH_TYPE_OFFSET) != ETHERTYPE_ECAT) {
        return 0;
    }
    const int n_line = line_length(seg);
    if (n_line == 0) {
        return 0; // nothing on the line: the frame does not return
    }
    ++seg->frames;
    const uint16_t type = get_le16(frame + ETH_HEADER_LEN) >> ECAT_HEADER_TYPE_SHIFT;
    if (type == ECAT_TYPE_DATAGRAMS) {
        size_t offsets[MAX_DATAGRAMS];
        const int n = find_datagrams(frame, len, offsets);
        if (n < 0) {
            // An ESC discards a frame it cannot parse (it spoils the FCS).
            count_frame_error(seg);
            return 0;
        }
        const int64_t t = now_ns(seg);
        int j = 0;
        for (int i = 0; i < seg->count; ++i) {
            SimSlave *s = &seg->slaves[i];
            if (s->faults.cut) {
                break;
            }
            if (!active(s)) {
                continue;
            }
            s->frame_time_ns = t + j * SIM_DC_HOP_NS;
            s->return_time_ns = s->frame_time_ns + 2 * (n_line - 1 - j) * SIM_DC_HOP_NS;
            esc_frame_start(s);
            for (int d = 0; d < n; ++d) {
                process_datagram(s, frame + offsets[d]);
            }
            ++j;
        }
        sim_segment_poll(seg);
        if (seg->mark_source_mac) {
            frame[ETH_SRC_OFFSET] =
                static_cast<uint8_t>(frame[ETH_SRC_OFFSET] | ESC_SOURCE_MAC_MARK);
        }
        // On the way back: the slaves have done their work with the frame
        // as it was sent; only the master sees the damage.
        maybe_damage(seg, frame, &len, offsets, n);
        return len;
    }
    // Other EtherCAT frame types pass the slaves unchanged.
    if (seg->mark_source_mac) {
        frame[ETH_SRC_OFFSET] = static_cast<uint8_t>(frame[ETH_SRC_OFFSET] | ESC_SOURCE_MAC_MARK);
    }
    return len;
}

void sim_segment_poll(SimSegment *seg)
{
    const int64_t t = now_ns(seg);
    for (int i = 0; i < seg->count; ++i) {
        fw_poll(seg, i, t);
    }
}

bool sim_segment_busy(const SimSegment *seg)
{
    for (int i = 0; i < seg->count; ++i) {
        if (fw_busy(&seg->slaves[i])) {
            return true;
        }
    }
    return false;
}

void sim_slave_power_on(SimSegment *seg, int index)
{
    if (index < 0 || index >= seg->count) {
        return;
    }
    esc_power_on(&seg->slaves[index]);
    update_links(seg);
}

int sim_slave_set_mailbox_size(SimSegment *seg, int index, size_t size)
{
    if (index < 0 || index >= seg->count || size < SIM_MBX_MIN_SIZE || size > SIM_MBX_MAX_SIZE) {
        return -EINVAL;
    }
    SimSlave *s = &seg->slaves[index];
    s->mbx_size = size;
    const uint16_t alias = s->sii[SII_STATION_ALIAS];
    sim_sii_build(s);
    s->sii[SII_STATION_ALIAS] = alias;
    s->sii[SII_CHECKSUM] = sim_sii_crc(s->sii);
    return 0;
}

// ------------------------------------------------------------- commands

namespace
{

struct Reply {
    char *buf;
    size_t cap;
    size_t len;
};

void reply_add(Reply *r, const char *format, ...) __attribute__((format(printf, 2, 3)));

void reply_add(Reply *r, const char *format, ...)
{
    if (r->buf == nullptr || r->len + 1 >= r->cap) {
        return;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(r->buf + r->len, r->cap - r->len, format, args);
    va_end(args);
    if (n > 0) {
        r->len = std::min(r->cap - 1, r->len + static_cast<size_t>(n));
    }
}

bool parse_number(const char *text, long min, long max, long *out)
{
    if (text == nullptr || *text == 0) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != 0 || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Pairs of hex digits into bytes; returns the byte count or -EINVAL.
long parse_hex(const char *text, uint8_t *out, size_t cap)
{
    if (text == nullptr) {
        return -EINVAL;
    }
    const size_t digits = std::strlen(text);
    if (digits == 0 || digits % 2 != 0 || digits / 2 > cap) {
        return -EINVAL;
    }
    for (size_t i = 0; i < digits / 2; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return -EINVAL;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<long>(digits / 2);
}

// Segment-wide switches (no slave position): damage=P, damage-seed=N.
int apply_segment(SimSegment *seg, const char *name, const char *value)
{
    long v = 0;
    if (std::strcmp(name, "damage") == 0) {
        if (!parse_number(value, 0, SIM_DAMAGE_MAX_PERCENT, &v)) {
            return -EINVAL;
        }
        seg->damage_percent = static_cast<int>(v);
        return 0;
    }
    if (std::strcmp(name, "damage-seed") == 0) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long seed = value != nullptr ? std::strtoull(value, &end, 0) : 0;
        if (value == nullptr || *value == 0 || *value == '-' || errno != 0 || *end != 0) {
            return -EINVAL;
        }
        seg->damage_seed = seed;
        seg->damage_rng = seed;
        return 0;
    }
    return -EINVAL;
}

// Applies one action to one slave; returns 0, -EINVAL or -ENOBUFS.
int apply_action(SimSegment *seg, int index, const char *action, const char *value)
{
    SimSlave *s = &seg->slaves[index];
    SimFaults *f = &s->faults;
    const bool clear = std::strncmp(action, "no-", 3) == 0;
    const char *name = clear ? action + 3 : action;
    long v = 0;
    if (std::strcmp(name, "stay-init") == 0) {
        f->stay_init = !clear;
    } else if (std::strcmp(name, "stay-safeop") == 0) {
        f->stay_safeop = !clear;
    } else if (std::strcmp(name, "refuse-safeop") == 0) {
        f->refuse_safeop = !clear;
    } else if (std::strcmp(name, "eoe-silent") == 0) {
        f->eoe_silent = !clear;
    } else if (std::strcmp(name, "mbx-stuck") == 0) {
        f->mbx_stuck = !clear;
    } else if (std::strcmp(name, "eoe-refuse") == 0) {
        if (value != nullptr && !parse_number(value, 1, 0xFFFF, &v)) {
            return -EINVAL;
        }
        f->eoe_refuse =
            clear ? 0 : static_cast<uint16_t>(value != nullptr ? v : EOE_RESULT_UNSPECIFIED);
    } else if (std::strcmp(name, "error") == 0) {
        if (value != nullptr && !parse_number(value, 1, 0xFFFF, &v)) {
            return -EINVAL;
        }
        fw_set_error(s, static_cast<uint16_t>(value != nullptr ? v : AL_CODE_UNSPECIFIED));
    } else if (std::strcmp(name, "off") == 0 && !clear) {
        f->offline = true;
    } else if (std::strcmp(name, "on") == 0 && !clear) {
        f->offline = false;
        f->cut = false;
    } else if (std::strcmp(name, "cut") == 0) {
        f->cut = !clear;
    } else if (std::strcmp(name, "mbx") == 0 && !clear) {
        if (!parse_number(value, static_cast<long>(SIM_MBX_MIN_SIZE),
                          static_cast<long>(SIM_MBX_MAX_SIZE), &v)) {
            return -EINVAL;
        }
        return sim_slave_set_mailbox_size(seg, index, static_cast<size_t>(v));
    } else if (std::strcmp(name, "reset") == 0 && !clear) {
        sim_slave_power_on(seg, index);
    } else if (std::strcmp(name, "mbx-inject") == 0) {
        if (clear) {
            fw_clear_injections(s);
            return 0;
        }
        uint8_t msg[SIM_MBX_MAX_SIZE];
        const long n = parse_hex(value, msg, sizeof(msg));
        return n < 0 ? static_cast<int>(n) : fw_inject(s, msg, static_cast<size_t>(n));
    } else if (std::strcmp(name, "clear") == 0 && !clear) {
        *f = SimFaults{};
        fw_clear_injections(s);
    } else {
        return -EINVAL;
    }
    return 0;
}

int apply_token(SimSegment *seg, char *token)
{
    char *colon = std::strchr(token, ':');
    if (colon == nullptr) {
        char *value = std::strchr(token, '=');
        if (value != nullptr) {
            *value++ = 0;
        }
        return apply_segment(seg, token, value);
    }
    *colon = 0;
    char *action = colon + 1;
    char *value = std::strchr(action, '=');
    if (value != nullptr) {
        *value++ = 0;
    }
    int first = 0;
    int last = seg->count - 1;
    if (std::strcmp(token, "*") != 0) {
        long k = 0;
        if (!parse_number(token, 1, seg->count, &k)) {
            return -EINVAL;
        }
        first = last = static_cast<int>(k - 1);
    }
    for (int i = first; i <= last; ++i) {
        const int rc = apply_action(seg, i, action, value);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

void format_ip(char *out, size_t cap, uint32_t ip)
{
    snprintf(out, cap, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

void report_status(const SimSegment *seg, Reply *r)
{
    for (int i = 0; i < seg->count; ++i) {
        const SimSlave *s = &seg->slaves[i];
        const SimFaults *f = &s->faults;
        char ip[16];
        format_ip(ip, sizeof(ip), s->ip.ip);
        const uint8_t *m = s->wire_mac;
        reply_add(r,
                  "%d state=0x%02x code=0x%04x station=0x%04x mbx=%zu ip=%s "
                  "mac=%02x:%02x:%02x:%02x:%02x:%02x online=%d to_tap=%" PRIu64 " from_tap=%" PRIu64
                  " dropped=%" PRIu64 " faults=%s%s%s%s%s%s%s",
                  s->position, s->mem[REG_AL_STATUS], sim_al_code(s), esc_station_address(s),
                  s->mbx_size, ip, m[0], m[1], m[2], m[3], m[4], m[5],
                  (f->offline || f->cut) ? 0 : 1, s->frames_to_tap, s->frames_from_tap,
                  s->frames_dropped, f->stay_init ? "stay-init," : "",
                  f->stay_safeop ? "stay-safeop," : "", f->refuse_safeop ? "refuse-safeop," : "",
                  f->eoe_silent ? "eoe-silent," : "", f->mbx_stuck ? "mbx-stuck," : "",
                  f->eoe_refuse ? "eoe-refuse," : "", f->cut ? "cut," : "");
        if (s->inject_count > 0) {
            reply_add(r, " injected=%d", s->inject_count);
        }
        reply_add(r, "\n");
    }
    reply_add(r, "segment damage=%d seed=%" PRIu64 " damaged=%" PRIu64 " frames=%" PRIu64 "\n",
              seg->damage_percent, seg->damage_seed, seg->frames_damaged, seg->frames);
}

} // namespace

int sim_segment_command(SimSegment *seg, const char *command, char *reply, size_t reply_cap)
{
    Reply r{reply, reply_cap, 0};
    if (reply != nullptr && reply_cap > 0) {
        reply[0] = 0;
    }
    char text[SIM_CONTROL_BUFFER];
    const size_t n = std::strlen(command);
    if (n >= sizeof(text)) {
        reply_add(&r, "error: command too long\n");
        return -EINVAL;
    }
    std::memcpy(text, command, n + 1);
    int rc = 0;
    bool any = false;
    char *save = nullptr;
    for (char *tok = strtok_r(text, " \t\r\n,", &save); tok != nullptr;
         tok = strtok_r(nullptr, " \t\r\n,", &save)) {
        any = true;
        if (std::strcmp(tok, "status") == 0) {
            report_status(seg, &r);
            continue;
        }
        char copy[SIM_CONTROL_BUFFER];
        std::snprintf(copy, sizeof(copy), "%s", tok);
        const int applied = apply_token(seg, tok);
        if (applied < 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "sim: bad fault command '%.80s': %d", copy,
                        applied);
            reply_add(&r, "error: %s '%.80s'\n",
                      applied == -ENOBUFS ? "injection queue full" : "bad command", copy);
            rc = applied;
            break;
        }
    }
    if (!any) {
        reply_add(&r, "error: empty command\n");
        return -EINVAL;
    }
    update_links(seg);
    sim_segment_poll(seg);
    if (rc == 0) {
        reply_add(&r, "ok\n");
    }
    return rc;
}
