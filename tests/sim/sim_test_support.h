// A scripted master for in-process tests: builds EtherCAT frames, passes
// them through the segment core and reads the returned datagrams, plus a
// recording SimIo (TAP frames, MAC and IP changes, a settable clock).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/sim/sim.h"
#include "tools/sim/wire.h"

namespace simtest
{

using Bytes = std::vector<uint8_t>;

struct Datagram {
    uint8_t cmd = CMD_NOP;
    uint16_t adp = 0;
    uint16_t ado = 0;
    Bytes data;
    uint16_t wkc = 0;
    uint32_t logical() const
    {
        return static_cast<uint32_t>(adp) | (static_cast<uint32_t>(ado) << 16);
    }
};

inline Datagram dg(uint8_t cmd, uint16_t adp, uint16_t ado, Bytes data)
{
    Datagram d;
    d.cmd = cmd;
    d.adp = adp;
    d.ado = ado;
    d.data = std::move(data);
    return d;
}

inline Datagram dg_len(uint8_t cmd, uint16_t adp, uint16_t ado, size_t len)
{
    return dg(cmd, adp, ado, Bytes(len, 0));
}

inline Datagram dg_logical(uint8_t cmd, uint32_t address, Bytes data)
{
    return dg(cmd, static_cast<uint16_t>(address), static_cast<uint16_t>(address >> 16),
              std::move(data));
}

inline Bytes le16(uint16_t v)
{
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

inline Bytes le32(uint32_t v)
{
    Bytes b(4);
    put_le32(b.data(), v);
    return b;
}

constexpr uint8_t MASTER_MAC[ETH_ADDR_LEN] = {0x04, 0x00, 0x00, 0x00, 0x00, 0x01};

inline Bytes build_frame(const std::vector<Datagram> &dgs)
{
    Bytes f(ETH_HEADER_LEN + ECAT_HEADER_LEN, 0);
    std::memset(f.data(), 0xFF, ETH_ADDR_LEN);
    std::memcpy(f.data() + ETH_SRC_OFFSET, MASTER_MAC, ETH_ADDR_LEN);
    put_be16(f.data() + ETH_TYPE_OFFSET, ETHERTYPE_ECAT);
    uint8_t index = 0;
    for (size_t i = 0; i < dgs.size(); ++i) {
        const Datagram &d = dgs[i];
        const size_t at = f.size();
        f.resize(at + DG_HEADER_LEN + d.data.size() + DG_WKC_LEN, 0);
        uint8_t *p = f.data() + at;
        p[0] = d.cmd;
        p[1] = index++;
        put_le16(p + DG_ADP_OFFSET, d.adp);
        put_le16(p + DG_ADO_OFFSET, d.ado);
        uint16_t lenflags = static_cast<uint16_t>(d.data.size());
        if (i + 1 < dgs.size()) {
            lenflags |= DG_MORE_FOLLOWS;
        }
        put_le16(p + DG_LEN_OFFSET, lenflags);
        if (!d.data.empty()) {
            std::memcpy(p + DG_HEADER_LEN, d.data.data(), d.data.size());
        }
        put_le16(p + DG_HEADER_LEN + d.data.size(), d.wkc);
    }
    const size_t ecat_len = f.size() - ETH_HEADER_LEN - ECAT_HEADER_LEN;
    put_le16(f.data() + ETH_HEADER_LEN,
             static_cast<uint16_t>(ecat_len | (ECAT_TYPE_DATAGRAMS << ECAT_HEADER_TYPE_SHIFT)));
    if (f.size() < 60) {
        f.resize(60, 0); // Ethernet minimum, as a NIC pads it
    }
    return f;
}

inline std::vector<Datagram> parse_frame(const Bytes &f)
{
    std::vector<Datagram> out;
    size_t pos = ETH_HEADER_LEN + ECAT_HEADER_LEN;
    for (;;) {
        Datagram d;
        const uint8_t *p = f.data() + pos;
        d.cmd = p[0];
        d.adp = get_le16(p + DG_ADP_OFFSET);
        d.ado = get_le16(p + DG_ADO_OFFSET);
        const uint16_t lenflags = get_le16(p + DG_LEN_OFFSET);
        const size_t len = lenflags & DG_LEN_MASK;
        d.data.assign(p + DG_HEADER_LEN, p + DG_HEADER_LEN + len);
        d.wkc = get_le16(p + DG_HEADER_LEN + len);
        out.push_back(d);
        pos += DG_HEADER_LEN + len + DG_WKC_LEN;
        if ((lenflags & DG_MORE_FOLLOWS) == 0) {
            return out;
        }
    }
}

// Sends datagrams through the line; an empty result means no frame returned.
inline std::vector<Datagram> exchange(SimSegment *seg, const std::vector<Datagram> &dgs)
{
    Bytes f = build_frame(dgs);
    const size_t n = sim_segment_process_frame(seg, f.data(), f.size());
    if (n == 0) {
        return {};
    }
    f.resize(n);
    return parse_frame(f);
}

inline Datagram one(SimSegment *seg, const Datagram &d)
{
    std::vector<Datagram> r = exchange(seg, {d});
    return r.empty() ? Datagram{} : r[0];
}

// Recording surroundings of the segment.
struct TestIo {
    std::vector<Bytes> tap_frames[SIM_MAX_SLAVES];
    int set_mac_result = 0; // e.g. -EADDRNOTAVAIL for group addresses
    std::vector<SimIpParams> applied;
    int apply_result = 0; // 0, SIM_APPLY_PENDING or -errno
    int64_t now = 1000000000;
};

inline int io_tap_send(void *ctx, int index, const uint8_t *frame, size_t len)
{
    static_cast<TestIo *>(ctx)->tap_frames[index].emplace_back(frame, frame + len);
    return static_cast<int>(len);
}

inline int io_set_mac(void *ctx, int, const uint8_t *mac)
{
    const TestIo *io = static_cast<TestIo *>(ctx);
    if ((mac[0] & ETH_GROUP_BIT) != 0) {
        return -99; // refused as Linux refuses a group address
    }
    return io->set_mac_result;
}

inline int io_apply_ip(void *ctx, int, const SimIpParams *p)
{
    TestIo *io = static_cast<TestIo *>(ctx);
    io->applied.push_back(*p);
    return io->apply_result;
}

inline int64_t io_clock(void *ctx)
{
    return static_cast<TestIo *>(ctx)->now;
}

inline SimIo make_io(TestIo *io)
{
    SimIo s{};
    s.ctx = io;
    s.tap_send = io_tap_send;
    s.set_mac = io_set_mac;
    s.apply_ip = io_apply_ip;
    s.clock_ns = io_clock;
    return s;
}

// ------------------------------------------------------- master steps

inline uint16_t station(int position)
{
    return static_cast<uint16_t>(0x1000 + position);
}

inline uint16_t auto_inc(int position) // 1-based position to ADP
{
    return static_cast<uint16_t>(-(position - 1));
}

// Reads SII words through the EEPROM interface, polling busy.
inline Bytes sii_read(SimSegment *seg, TestIo *io, uint16_t st, uint32_t word, int *busy_polls)
{
    Bytes cmd = le16(EEP_CMD_READ);
    Bytes addr = le32(word);
    cmd.insert(cmd.end(), addr.begin(), addr.end());
    one(seg, dg(CMD_FPWR, st, REG_EEPROM_CONTROL, cmd));
    int polls = 0;
    for (int i = 0; i < 10; ++i) {
        io->now += 10000;
        Datagram r = one(seg, dg_len(CMD_FPRD, st, REG_EEPROM_CONTROL, 2));
        if ((get_le16(r.data.data()) & EEP_BUSY) == 0) {
            break;
        }
        ++polls;
    }
    if (busy_polls != nullptr) {
        *busy_polls = polls;
    }
    Datagram d = one(seg, dg_len(CMD_FPRD, st, REG_EEPROM_DATA, 8));
    return d.data;
}

inline uint16_t sii_word(SimSegment *seg, TestIo *io, uint16_t st, uint32_t word)
{
    Bytes b = sii_read(seg, io, st, word, nullptr);
    return get_le16(b.data());
}

// SM0/SM1 as the SII announces them, written in one datagram.
inline Datagram setup_mailboxes(SimSegment *seg, uint16_t st, uint16_t out_start, uint16_t out_len,
                                uint16_t in_start, uint16_t in_len)
{
    Bytes sm(16, 0);
    put_le16(&sm[0], out_start);
    put_le16(&sm[2], out_len);
    sm[4] = SM_CONTROL_WRITE_MBX;
    sm[6] = SM_ACT_ENABLE;
    put_le16(&sm[8], in_start);
    put_le16(&sm[10], in_len);
    sm[12] = SM_CONTROL_READ_MBX;
    sm[14] = SM_ACT_ENABLE;
    return one(seg, dg(CMD_FPWR, st, REG_SM_BASE, sm));
}

inline Datagram request_state(SimSegment *seg, uint16_t st, uint8_t state)
{
    one(seg, dg(CMD_FPWR, st, REG_AL_CONTROL, le16(state)));
    return one(seg, dg_len(CMD_FPRD, st, REG_AL_STATUS, 6));
}

struct Mailbox {
    uint16_t out_start;
    uint16_t out_len;
    uint16_t in_start;
    uint16_t in_len;
    uint8_t counter = 0;
};

// Writes one mailbox message, filling the whole write window.
inline uint16_t mbx_write(SimSegment *seg, uint16_t st, Mailbox *m, uint8_t type,
                          const Bytes &payload)
{
    Bytes w(m->out_len, 0);
    put_le16(&w[0], static_cast<uint16_t>(payload.size()));
    m->counter = static_cast<uint8_t>(m->counter % 7 + 1);
    w[5] = static_cast<uint8_t>(type | (m->counter << 4));
    std::memcpy(&w[MBX_HEADER_LEN], payload.data(), std::min(payload.size(), w.size() - 6));
    return one(seg, dg(CMD_FPWR, st, m->out_start, w)).wkc;
}

// Reads the read mailbox if it is full; returns the message (header
// included) or an empty vector.
inline Bytes mbx_read(SimSegment *seg, uint16_t st, const Mailbox *m)
{
    Datagram s =
        one(seg, dg_len(CMD_FPRD, st,
                        static_cast<uint16_t>(REG_SM_BASE + SM_READ_MBX * 8 + SM_STATUS), 1));
    if ((s.data[0] & SM_STATUS_MBX_FULL) == 0) {
        return {};
    }
    Datagram d = one(seg, dg_len(CMD_FPRD, st, m->in_start, m->in_len));
    if (d.wkc != 1) {
        return {};
    }
    const size_t len = get_le16(d.data.data());
    return Bytes(d.data.begin(), d.data.begin() + static_cast<long>(MBX_HEADER_LEN + len));
}

inline Bytes eoe_header(uint8_t type, bool last, uint8_t frag, uint8_t units, uint8_t frame_no)
{
    Bytes h(4);
    put_le16(&h[0], static_cast<uint16_t>(type | (last ? EOE_LAST_FRAGMENT : 0)));
    put_le16(&h[2], static_cast<uint16_t>(frag | (units << EOE_OFFSET_SHIFT) |
                                          (frame_no << EOE_FRAME_NO_SHIFT)));
    return h;
}

// Sends an Ethernet frame in EoE fragments of at most `chunk` bytes (a
// multiple of 32 except the last).
inline void eoe_send(SimSegment *seg, uint16_t st, Mailbox *m, const Bytes &frame, size_t chunk,
                     uint8_t frame_no)
{
    size_t off = 0;
    uint8_t frag = 0;
    while (off < frame.size()) {
        const size_t n = std::min(chunk, frame.size() - off);
        const bool last = off + n == frame.size();
        const uint8_t units = static_cast<uint8_t>(frag == 0 ? (frame.size() + 31) / 32 : off / 32);
        Bytes p = eoe_header(EOE_FRAME_FRAGMENT, last, frag, units, frame_no);
        p.insert(p.end(), frame.begin() + static_cast<long>(off),
                 frame.begin() + static_cast<long>(off + n));
        mbx_write(seg, st, m, MBX_TYPE_EOE, p);
        off += n;
        ++frag;
    }
}

struct Fragment {
    uint16_t h1;
    uint16_t h2;
    Bytes data;
    unsigned number() const
    {
        return h2 & EOE_FRAG_NO_MASK;
    }
    unsigned units() const
    {
        return (h2 >> EOE_OFFSET_SHIFT) & EOE_OFFSET_MASK;
    }
    unsigned frame_no() const
    {
        return (h2 >> EOE_FRAME_NO_SHIFT) & EOE_FRAME_NO_MASK;
    }
    bool last() const
    {
        return (h1 & EOE_LAST_FRAGMENT) != 0;
    }
};

// Reads EoE fragments until a last fragment; returns them (empty if none).
inline std::vector<Fragment> eoe_receive(SimSegment *seg, uint16_t st, const Mailbox *m,
                                         int max_reads = 100)
{
    std::vector<Fragment> frags;
    for (int i = 0; i < max_reads; ++i) {
        Bytes msg = mbx_read(seg, st, m);
        if (msg.empty()) {
            continue;
        }
        if ((msg[5] & MBX_TYPE_MASK) != MBX_TYPE_EOE) {
            continue;
        }
        Fragment f;
        f.h1 = get_le16(&msg[6]);
        f.h2 = get_le16(&msg[8]);
        if ((f.h1 & EOE_TYPE_MASK) != EOE_FRAME_FRAGMENT) {
            continue;
        }
        f.data.assign(msg.begin() + 10, msg.end());
        frags.push_back(f);
        if (f.last()) {
            break;
        }
    }
    return frags;
}

} // namespace simtest
