// The simulated segment's frame handling: arbitrary frames into the core of
// ecat_sim (a line of up to 8 slaves), mixed with the other ways the core
// is driven: frames from a slave's Ethernet side, polls, fault commands,
// late results of applied IP parameters, mailbox size changes.
//
// Input: byte 0 sets up the segment: bits 0-2 slaves - 1; bit 3 4-byte
// EEPROM reads; bit 4 source addresses left unmarked; bit 5 IP parameters
// are applied later (the result comes with a record of kind 6); bit 6 the
// Ethernet side refuses hardware addresses; bit 7 even slaves have 64-byte
// mailboxes. Then records, each a kind byte (kinds 0-2: an EtherCAT-side
// frame, 3 a frame from a slave's Ethernet side, 4 a poll, 5 a fault
// command, 6 an IP result, 7 a mailbox size) and its fields.
//
// Frames go in heap buffers of exactly their size, so that the address
// sanitizer sees any access past them. Checked: a frame returns whole or
// not at all; the slaves change no datagram header (but the position
// address they count up) and add at most 3 per slave to a working counter;
// a frame of another kind returns unchanged but for the source mark;
// frames handed to a slave's Ethernet side are 14..1536 bytes; command
// replies are terminated inside their buffer.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/log.h"
#include "fuzz_config.h"
#include "fuzz_support.h"
#include "tools/sim/sim.h"
#include "tools/sim/wire.h"

namespace
{

constexpr uint8_t SETUP_SLAVES_MASK = 0x07;
constexpr uint8_t SETUP_READ4 = 0x08;
constexpr uint8_t SETUP_UNMARKED = 0x10;
constexpr uint8_t SETUP_IP_LATER = 0x20;
constexpr uint8_t SETUP_MAC_REFUSED = 0x40;
constexpr uint8_t SETUP_SMALL_MAILBOXES = 0x80;
constexpr size_t SMALL_MAILBOX = 64;
constexpr int KINDS = 8;
constexpr int KIND_TAP = 3;
constexpr int KIND_POLL = 4;
constexpr int KIND_COMMAND = 5;
constexpr int KIND_IP_RESULT = 6;
constexpr int KIND_MAILBOX_SIZE = 7;
constexpr int MAX_POLL_TICKS = 16;
// Working counter increments of one slave: a read-write counts 1 + 2.
constexpr int MAX_WKC_PER_SLAVE = WKC_READ + WKC_RW_WRITE;

struct SimFuzz {
    SimSegment segment;
    int64_t now_ns;
    bool ip_later;
    bool mac_refused;
    char reply[SIM_CONTROL_REPLY];
};

SimFuzz sim_fuzz;

int record_tap_send(void *, int index, const uint8_t *frame, size_t len)
{
    FUZZ_CHECK(index >= 0 && index < sim_fuzz.segment.count, "frame for slave index %d", index);
    FUZZ_CHECK(frame != nullptr && len >= ETH_HEADER_LEN && len <= SIM_EOE_FRAME_MAX,
               "frame of %zu bytes to the Ethernet side", len);
    return static_cast<int>(len);
}

int record_set_mac(void *, int index, const uint8_t *mac)
{
    FUZZ_CHECK(index >= 0 && index < sim_fuzz.segment.count && mac != nullptr, "set_mac %d", index);
    return sim_fuzz.mac_refused ? -EADDRNOTAVAIL : 0;
}

int record_apply_ip(void *, int index, const SimIpParams *params)
{
    FUZZ_CHECK(index >= 0 && index < sim_fuzz.segment.count && params != nullptr, "apply_ip %d",
               index);
    FUZZ_CHECK(std::memchr(params->dns_name, 0, sizeof params->dns_name) != nullptr,
               "DNS name not terminated");
    return sim_fuzz.ip_later ? SIM_APPLY_PENDING : 0;
}

int64_t virtual_clock(void *)
{
    return sim_fuzz.now_ns;
}

struct DgramHeader {
    size_t offset;
    uint8_t cmd;
    uint8_t idx;
    uint16_t adp;
    uint16_t lenflags;
    uint16_t irq;
    uint16_t wkc;
};

// The datagrams of a well-formed EtherCAT frame (empty when it is not one).
FUZZ_HARNESS std::vector<DgramHeader> datagrams_of(const uint8_t *f, size_t len)
{
    std::vector<DgramHeader> out;
    if (len < ETH_HEADER_LEN + ECAT_HEADER_LEN || get_be16(f + ETH_TYPE_OFFSET) != ETHERTYPE_ECAT) {
        return out;
    }
    uint16_t header = get_le16(f + ETH_HEADER_LEN);
    if ((header >> ECAT_HEADER_TYPE_SHIFT) != ECAT_TYPE_DATAGRAMS) {
        return out;
    }
    size_t end = ETH_HEADER_LEN + ECAT_HEADER_LEN + (header & ECAT_HEADER_LENGTH_MASK);
    size_t pos = ETH_HEADER_LEN + ECAT_HEADER_LEN;
    while (end <= len && pos + DG_HEADER_LEN + DG_WKC_LEN <= end) {
        const uint8_t *d = f + pos;
        uint16_t lenflags = get_le16(d + DG_LEN_OFFSET);
        size_t dlen = lenflags & DG_LEN_MASK;
        if (pos + DG_HEADER_LEN + dlen + DG_WKC_LEN > end) {
            break;
        }
        out.push_back(DgramHeader{pos, d[0], d[1], get_le16(d + DG_ADP_OFFSET), lenflags,
                                  get_le16(d + 8), get_le16(d + DG_HEADER_LEN + dlen)});
        pos += DG_HEADER_LEN + dlen + DG_WKC_LEN;
        if ((lenflags & DG_MORE_FOLLOWS) == 0) {
            return out;
        }
    }
    out.clear(); // malformed: the segment drops it
    return out;
}

FUZZ_HARNESS void check_returned(const uint8_t *sent, const uint8_t *back, size_t len,
                                 size_t returned)
{
    FUZZ_CHECK(returned == 0 || returned == len, "%zu bytes back for a frame of %zu", returned,
               len);
    if (returned == 0) {
        return;
    }
    FUZZ_CHECK(len <= SIM_FRAME_BUFFER, "a frame of %zu bytes came back", len);
    FUZZ_CHECK(std::memcmp(sent, back, ETH_SRC_OFFSET) == 0 &&
                   (sent[ETH_SRC_OFFSET] & ~ESC_SOURCE_MAC_MARK) ==
                       (back[ETH_SRC_OFFSET] & ~ESC_SOURCE_MAC_MARK) &&
                   std::memcmp(sent + ETH_SRC_OFFSET + 1, back + ETH_SRC_OFFSET + 1,
                               ETH_HEADER_LEN + ECAT_HEADER_LEN - ETH_SRC_OFFSET - 1) == 0,
               "Ethernet or EtherCAT header changed");
    std::vector<DgramHeader> before = datagrams_of(sent, len);
    if (before.empty()) {
        // Not datagrams: passes unchanged.
        FUZZ_CHECK(
            std::memcmp(sent + ETH_HEADER_LEN, back + ETH_HEADER_LEN, len - ETH_HEADER_LEN) == 0,
            "a frame of another type was changed");
        return;
    }
    std::vector<DgramHeader> after = datagrams_of(back, len);
    FUZZ_CHECK(after.size() == before.size(), "%zu datagrams became %zu", before.size(),
               after.size());
    int line = 0;
    for (int i = 0; i < sim_fuzz.segment.count; ++i) {
        line += sim_fuzz.segment.slaves[i].faults.offline ? 0 : 1;
    }
    for (size_t i = 0; i < before.size(); ++i) {
        const DgramHeader &a = before[i];
        const DgramHeader &b = after[i];
        FUZZ_CHECK(a.offset == b.offset && a.cmd == b.cmd && a.idx == b.idx &&
                       a.lenflags == b.lenflags && a.irq == b.irq,
                   "datagram %zu header changed", i);
        auto added = static_cast<uint16_t>(b.wkc - a.wkc);
        FUZZ_CHECK(added <= MAX_WKC_PER_SLAVE * line, "datagram %zu: %d added to the counter", i,
                   added);
        bool counts_position = a.cmd == CMD_APRD || a.cmd == CMD_APWR || a.cmd == CMD_APRW ||
                               a.cmd == CMD_BRD || a.cmd == CMD_BWR || a.cmd == CMD_BRW ||
                               a.cmd == CMD_ARMW;
        if (!counts_position) {
            FUZZ_CHECK(a.adp == b.adp, "datagram %zu address changed", i);
        }
    }
}

void ethercat_frame(FuzzReader *reader)
{
    const uint8_t *bytes = nullptr;
    size_t len = fuzz_record(reader, &bytes);
    auto *frame = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    auto *sent = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    FUZZ_CHECK(frame != nullptr && sent != nullptr, "no memory");
    std::memcpy(frame, bytes, len);
    std::memcpy(sent, bytes, len);
    size_t returned = sim_segment_process_frame(&sim_fuzz.segment, frame, len);
    check_returned(sent, frame, len, returned);
    std::free(sent);
    std::free(frame);
}

int pick_slave(FuzzReader *reader)
{
    // One index past the line, and a negative one, are asked for too.
    return static_cast<int>(fuzz_u8(reader) % (sim_fuzz.segment.count + 2)) - 1;
}

void tap_frame(FuzzReader *reader)
{
    int index = pick_slave(reader);
    const uint8_t *bytes = nullptr;
    size_t len = fuzz_record(reader, &bytes);
    auto *frame = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
    FUZZ_CHECK(frame != nullptr, "no memory");
    std::memcpy(frame, bytes, len);
    int rc = sim_slave_frame_from_tap(&sim_fuzz.segment, index, frame, len);
    FUZZ_CHECK(rc == 0 || rc == -EINVAL || rc == -ENETDOWN || rc == -EMSGSIZE || rc == -ENOBUFS,
               "frame from the Ethernet side: %d", rc);
    std::free(frame);
}

void fault_command(FuzzReader *reader)
{
    const uint8_t *bytes = nullptr;
    size_t len = std::min(fuzz_record(reader, &bytes), FUZZ_SIM_MAX_COMMAND);
    char command[FUZZ_SIM_MAX_COMMAND + 1];
    std::memcpy(command, bytes, len);
    command[len] = '\0';
    size_t cap = 1 + fuzz_u8(reader) % sizeof sim_fuzz.reply;
    std::memset(sim_fuzz.reply, 'x', sizeof sim_fuzz.reply);
    int rc = sim_segment_command(&sim_fuzz.segment, command, sim_fuzz.reply, cap);
    FUZZ_CHECK(rc == 0 || rc == -EINVAL, "command result %d", rc);
    FUZZ_CHECK(std::memchr(sim_fuzz.reply, 0, cap) != nullptr, "reply not terminated");
}

void ip_result(FuzzReader *reader)
{
    int index = pick_slave(reader);
    uint8_t how = fuzz_u8(reader);
    uint32_t generation = 0;
    if (index >= 0 && index < sim_fuzz.segment.count && (how & 1) == 0) {
        generation = sim_fuzz.segment.slaves[index].ip_pending_generation;
    }
    int result = (how & 2) != 0 ? -EPERM : 0;
    sim_slave_ip_applied(&sim_fuzz.segment, index, generation, result);
}

void mailbox_size(FuzzReader *reader)
{
    int index = pick_slave(reader);
    uint16_t size = fuzz_le16(reader);
    int rc = sim_slave_set_mailbox_size(&sim_fuzz.segment, index, size);
    FUZZ_CHECK(rc == 0 || rc == -EINVAL, "mailbox size result %d", rc);
}

void create_segment(uint8_t setup)
{
    SimSegmentConfig config;
    sim_segment_config_default(&config, (setup & SETUP_SLAVES_MASK) + 1);
    config.eeprom_read8 = (setup & SETUP_READ4) == 0;
    config.mark_source_mac = (setup & SETUP_UNMARKED) == 0;
    if ((setup & SETUP_SMALL_MAILBOXES) != 0) {
        for (int i = 1; i < config.count; i += 2) {
            config.mbx_size[i] = SMALL_MAILBOX;
        }
    }
    sim_fuzz.ip_later = (setup & SETUP_IP_LATER) != 0;
    sim_fuzz.mac_refused = (setup & SETUP_MAC_REFUSED) != 0;
    sim_fuzz.now_ns = 0;
    SimIo io{nullptr, record_tap_send, record_set_mac, record_apply_ip, virtual_clock};
    FUZZ_CHECK(sim_segment_create(&sim_fuzz.segment, &config, &io) == 0, "segment not created");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_time_source_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader reader = fuzz_reader(data, size);
    create_segment(fuzz_u8(&reader));
    for (int i = 0; i < FUZZ_SIM_MAX_RECORDS && fuzz_left(&reader) > 0; ++i) {
        sim_fuzz.now_ns += FUZZ_SIM_TICK_NS;
        int kind = fuzz_u8(&reader) % KINDS;
        switch (kind) {
        case KIND_TAP:
            tap_frame(&reader);
            break;
        case KIND_POLL:
            sim_fuzz.now_ns += FUZZ_SIM_TICK_NS * (fuzz_u8(&reader) % MAX_POLL_TICKS);
            sim_segment_poll(&sim_fuzz.segment);
            break;
        case KIND_COMMAND:
            fault_command(&reader);
            break;
        case KIND_IP_RESULT:
            ip_result(&reader);
            break;
        case KIND_MAILBOX_SIZE:
            mailbox_size(&reader);
            break;
        default:
            ethercat_frame(&reader);
            break;
        }
    }
    sim_segment_destroy(&sim_fuzz.segment);
    return 0;
}
