// Writes the seed corpora of the fuzz targets: `fuzz_seeds DIR` writes
// DIR/<target>/seed-<name> for every target, in each target's own input
// format (see the comment at the top of each fuzz_<target>.cpp), and the
// hand-made reproducers of bugs found as DIR/<target>/regression-<name>.
// The seeds of sim_frames are the frames the project's master layer sends
// while it configures a simulated segment in-process and talks EoE to it.
//
// Regenerating overwrites these files only; inputs that a fuzzing run found
// and that were added by hand stay as they are.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag/log.h"
#include "ecat/ec_nic.h"
#include "ecat/ecat.h"
#include "platform/os_time.h"
#include "tools/sim/sim.h"

namespace
{

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

void put_be16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void append(Bytes &b, const Bytes &more)
{
    b.insert(b.end(), more.begin(), more.end());
}

// A 16-bit length, then the bytes.
void record(Bytes &b, const Bytes &bytes)
{
    put16(b, static_cast<uint16_t>(bytes.size()));
    append(b, bytes);
}

struct Corpus {
    std::filesystem::path dir;
    int written;
};

bool write_input(Corpus *corpus, const char *target, const std::string &file_name,
                 const Bytes &bytes)
{
    std::filesystem::path dir = corpus->dir / target;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::ofstream file(dir / file_name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), file_name.c_str());
        return false;
    }
    corpus->written++;
    return true;
}

bool write_seed(Corpus *corpus, const char *target, const std::string &name, const Bytes &bytes)
{
    return write_input(corpus, target, "seed-" + name, bytes);
}

bool write_regression(Corpus *corpus, const char *target, const std::string &name,
                      const Bytes &bytes)
{
    return write_input(corpus, target, "regression-" + name, bytes);
}

// --- Ethernet frames ----------------------------------------------------

const Bytes BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes SLAVE_MAC = {0x02, 0x5E, 0xC0, 0x00, 0x00, 0x01};
const Bytes GATEWAY_MAC = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
const Bytes ZERO_MAC = {0, 0, 0, 0, 0, 0};
constexpr uint32_t GATEWAY_IP = 0xC0A80301;
constexpr uint32_t SLAVE_IP = 0xC0A8030A;

Bytes arp(const Bytes &destination, const Bytes &sender_mac, uint16_t operation, uint32_t sender_ip,
          const Bytes &target_mac, uint32_t target_ip)
{
    Bytes f = destination;
    append(f, sender_mac);
    put_be16(f, 0x0806);
    put_be16(f, 1);
    put_be16(f, 0x0800);
    f.push_back(6);
    f.push_back(4);
    put_be16(f, operation);
    append(f, sender_mac);
    put_be16(f, static_cast<uint16_t>(sender_ip >> 16));
    put_be16(f, static_cast<uint16_t>(sender_ip));
    append(f, target_mac);
    put_be16(f, static_cast<uint16_t>(target_ip >> 16));
    put_be16(f, static_cast<uint16_t>(target_ip));
    return f;
}

Bytes arp_request(uint32_t target)
{
    return arp(BROADCAST, SLAVE_MAC, 1, SLAVE_IP, ZERO_MAC, target);
}

// An Ethernet frame of the given length and type with a byte pattern.
Bytes pattern_frame(size_t length, uint16_t type)
{
    Bytes f(length);
    for (size_t i = 0; i < length; ++i) {
        f[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    if (length >= 14) {
        f[12] = static_cast<uint8_t>(type >> 8);
        f[13] = static_cast<uint8_t>(type);
    }
    return f;
}

// --- command datagrams --------------------------------------------------

Bytes datagram(uint16_t code, const Bytes &body = {})
{
    Bytes d;
    put16(d, code);
    append(d, body);
    d.resize(55, 0);
    return d;
}

Bytes init_request(const char *name)
{
    return datagram(0, Bytes(name, name + std::strlen(name) + 1));
}

Bytes set_slave(uint16_t slave, uint32_t address, uint32_t value)
{
    Bytes body;
    put16(body, slave);
    put32(body, address);
    put32(body, value);
    return datagram(3, body);
}

Bytes command_input(uint8_t setup, bool direct, const std::vector<Bytes> &datagrams)
{
    Bytes in = {setup, static_cast<uint8_t>(direct ? 1 : 0)};
    for (const Bytes &d : datagrams) {
        record(in, d);
    }
    return in;
}

bool command_seeds(Corpus *c)
{
    const char *t = "command";
    const std::vector<Bytes> spine = {init_request("eth0"),
                                      datagram(2),
                                      set_slave(1, 0xC0A8030A, 0),
                                      set_slave(2, 0xC0A8030B, 7),
                                      datagram(5),
                                      datagram(7),
                                      datagram(6),
                                      datagram(4),
                                      datagram(1),
                                      datagram(7)};
    Bytes unterminated = datagram(0);
    std::fill(unterminated.begin() + 2, unterminated.end(), 'e');
    Bytes code256 = datagram(0);
    code256[1] = 0x01;
    return write_seed(c, t, "spine", command_input(0x03, false, spine)) &&
           write_seed(c, t, "spine-direct", command_input(0x03, true, spine)) &&
           write_seed(c, t, "lengths",
                      command_input(0x01, false,
                                    {Bytes(), Bytes(54, 0), Bytes(56, 0), Bytes(1024, 7),
                                     Bytes(1025, 7), Bytes(55, 0)})) &&
           write_seed(c, t, "unknown-codes",
                      command_input(0x00, false, {datagram(8), code256, datagram(0xFFFF)})) &&
           write_seed(c, t, "name-unterminated",
                      command_input(0x02, true, {unterminated, init_request(""), datagram(7)})) &&
           write_seed(
               c, t, "init-fails",
               command_input(0x0B, false, {init_request("eth1"), datagram(2), datagram(1)})) &&
           write_seed(c, t, "slave-not-preop",
                      command_input(0x13, false,
                                    {init_request("eth0"), set_slave(1, 1, 1), datagram(5)})) &&
           write_seed(c, t, "setip-refused",
                      command_input(
                          0x22, false,
                          {init_request("eth0"), set_slave(2, 2, 2), datagram(5), datagram(7)})) &&
           write_seed(
               c, t, "worker-fails",
               command_input(0x41, false,
                             {init_request("eth0"), datagram(5), datagram(7), datagram(5)})) &&
           write_seed(
               c, t, "error-flag",
               command_input(0x82, false, {init_request("eth0"), datagram(7), datagram(1)})) &&
           write_seed(c, t, "table",
                      command_input(0x03, false,
                                    {set_slave(0, 1, 1), init_request("eth0"), set_slave(5, 5, 5),
                                     set_slave(5, 5, 5), set_slave(128, 1, 1),
                                     set_slave(0xFFFF, 1, 1), datagram(4), set_slave(5, 5, 5)}));
}

// --- EoE fragments --------------------------------------------------------

struct Fragment {
    uint16_t number;
    uint16_t offset_field;
    uint16_t frame;
    bool last;
    bool time_appended;
    Bytes data;
    uint8_t type;
    int length_field;  // -1: data length + 4
    uint8_t slave = 1; // the target's choice: 0, 1, 2, 3, 127, 128
    int read = 1487;   // bytes the master read
};

Bytes mailbox(const Fragment &f)
{
    Bytes m;
    m.push_back(f.slave);
    put16(m, static_cast<uint16_t>(f.read));
    put16(m, static_cast<uint16_t>(f.length_field >= 0 ? f.length_field : f.data.size() + 4));
    put16(m, 0);
    m.push_back(0);
    m.push_back(f.type);
    put16(m, static_cast<uint16_t>((f.last ? 0x100 : 0) | (f.time_appended ? 0x200 : 0)));
    put16(m, static_cast<uint16_t>(f.number | (f.offset_field << 6) | (f.frame << 12)));
    append(m, f.data);
    return m;
}

Bytes slice(const Bytes &b, size_t from, size_t count)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

uint16_t units(size_t bytes)
{
    return static_cast<uint16_t>((bytes + 31) / 32);
}

bool eoe_fragment_seeds(Corpus *c)
{
    const char *t = "eoe_fragment";
    Bytes ip = pattern_frame(100, 0x0800);
    Bytes big = pattern_frame(1514, 0x0800);
    Bytes request = arp_request(GATEWAY_IP);
    Bytes stamped = pattern_frame(64, 0x0806);
    Bytes both;
    append(both, mailbox({0, units(1514), 3, false, false, slice(big, 0, 1472), 2, -1}));
    append(both, mailbox({1, 1472 / 32, 3, true, false, slice(big, 1472, 42), 2, -1}));
    Bytes out_of_sequence;
    append(out_of_sequence, mailbox({0, units(1514), 1, false, false, slice(big, 0, 1472), 2, -1}));
    append(out_of_sequence, mailbox({2, 46, 1, true, false, slice(big, 1472, 42), 2, -1}));
    append(out_of_sequence, mailbox({1, 46, 1, true, false, slice(big, 1472, 42), 2, -1}));
    append(out_of_sequence, mailbox({0, units(42), 2, true, false, request, 2, -1}));
    Bytes restart;
    append(restart, mailbox({0, units(1514), 4, false, false, slice(big, 0, 1472), 2, -1}));
    append(restart, mailbox({0, units(100), 5, true, false, ip, 2, -1}));
    append(restart, mailbox({1, 46, 5, true, false, slice(big, 1472, 42), 2, -1}));
    Bytes odd;
    append(odd, mailbox({0, 1, 0, true, false, ip, 2, -1}));                           // too big
    append(odd, mailbox({0, units(100), 0, true, false, ip, 3, -1}));                  // not EoE
    append(odd, mailbox({0, units(100), 0, true, false, ip, 2, 2}));                   // length < 4
    append(odd, mailbox({0, units(10), 0, true, false, pattern_frame(10, 0), 2, -1})); // short
    append(odd, mailbox({0, units(3), 0, true, true, Bytes(3, 1), 2, -1}));            // < 4 bytes
    append(odd, mailbox({0, units(100), 0, true, false, pattern_frame(100, 0x86DD), 2, -1}));
    // Slave 1's fragments with slave 2's between them, and a fragment 1
    // of slave 2 that must not continue slave 1's frame.
    Bytes interleaved;
    append(interleaved, mailbox({0, units(1514), 3, false, false, slice(big, 0, 1472), 2, -1, 1}));
    append(interleaved, mailbox({0, units(100), 1, true, false, ip, 2, -1, 2}));
    append(interleaved, mailbox({0, units(1514), 7, false, false, slice(big, 0, 1472), 2, -1, 2}));
    append(interleaved, mailbox({1, 1472 / 32, 3, true, false, slice(big, 1472, 42), 2, -1, 1}));
    append(interleaved, mailbox({1, 1472 / 32, 3, true, false, slice(big, 1472, 42), 2, -1, 3}));
    append(interleaved, mailbox({0, units(100), 0, true, false, ip, 2, -1, 5}));
    // A 128-byte mailbox whose length field claims 1481 bytes, a mailbox
    // read shorter than its header, and a last fragment that leaves a
    // whole unit of its frame missing.
    Bytes claims;
    append(claims, mailbox({0, units(1477), 0, true, false, Bytes(118, 0x42), 2, 1485, 1, 128}));
    append(claims, mailbox({0, units(100), 0, true, false, {}, 2, -1, 1, 6}));
    append(claims, mailbox({0, units(1514), 2, false, false, slice(big, 0, 1472), 2, -1, 1}));
    append(claims, mailbox({1, 1472 / 32, 2, true, false, slice(big, 1472, 10), 2, -1, 1}));
    return write_seed(c, t, "interleaved-slaves", interleaved) &&
           write_seed(c, t, "claims-beyond-read", claims) &&
           write_seed(c, t, "one-fragment-ipv4",
                      mailbox({0, units(100), 0, true, false, ip, 2, -1})) &&
           write_seed(c, t, "time-appended-arp",
                      mailbox({0, units(68), 1, true, true, stamped, 2, -1})) &&
           write_seed(c, t, "two-fragments-1514", both) &&
           write_seed(c, t, "out-of-sequence", out_of_sequence) &&
           write_seed(c, t, "restart-mid-frame", restart) && write_seed(c, t, "odd-mailboxes", odd);
}

// --- frames into the gateway stack ------------------------------------

bool stack_input_seeds(Corpus *c)
{
    const char *t = "stack_input";
    Bytes request = arp_request(GATEWAY_IP);
    Bytes bad_type = request;
    bad_type[15] = 6; // hardware type 6
    Bytes padded = request;
    padded.resize(60, 0);
    Bytes mixed;
    record(mixed, arp_request(0xC0A80302));
    record(mixed, arp(GATEWAY_MAC, SLAVE_MAC, 2, SLAVE_IP, GATEWAY_MAC, GATEWAY_IP));
    record(mixed, arp(BROADCAST, SLAVE_MAC, 1, GATEWAY_IP, ZERO_MAC, GATEWAY_IP));
    record(mixed, arp(BROADCAST, SLAVE_MAC, 3, SLAVE_IP, ZERO_MAC, GATEWAY_IP));
    record(mixed, bad_type);
    Bytes short_frames;
    for (size_t length : {0, 13, 14, 15, 28, 41}) {
        record(short_frames, slice(request, 0, length));
    }
    Bytes others;
    record(others, pattern_frame(100, 0x0800));
    record(others, pattern_frame(1536, 0x0806));
    record(others, pattern_frame(1600, 0x0806));
    Bytes one;
    record(one, request);
    Bytes two;
    record(two, padded);
    record(two, arp(BROADCAST, SLAVE_MAC, 1, 0, ZERO_MAC, GATEWAY_IP)); // a probe
    return write_seed(c, t, "request-for-gateway", one) &&
           write_seed(c, t, "padded-and-probe", two) && write_seed(c, t, "no-answer", mixed) &&
           write_seed(c, t, "short-frames", short_frames) &&
           write_seed(c, t, "other-frames", others);
}

// --- master layer over the stub link -----------------------------------

Bytes mbx_eoe(uint16_t frame_type, uint16_t info2, const Bytes &data, bool last = true)
{
    Bytes m;
    put16(m, static_cast<uint16_t>(4 + data.size()));
    put16(m, 0);
    m.push_back(0);
    m.push_back(0x12); // EoE, counter 1
    put16(m, static_cast<uint16_t>(frame_type | (last ? 0x100 : 0)));
    put16(m, info2);
    append(m, data);
    return m;
}

Bytes mbx_typed(uint8_t type, uint16_t service, uint16_t code)
{
    Bytes m;
    put16(m, 4);
    put16(m, 0);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(type | 0x10));
    put16(m, service);
    put16(m, code);
    return m;
}

struct GarbageMailbox {
    uint8_t slave;
    Bytes mailbox;
};

struct Line {
    uint8_t setup;
    uint8_t faults;
    uint16_t setip_result;
    uint8_t long_line;
    uint8_t process_data;
};

Bytes ecat_input(const Line &line, const Bytes &calls, const std::vector<GarbageMailbox> &mailboxes,
                 const Bytes &edits)
{
    Bytes in = {line.setup, line.faults};
    put16(in, line.setip_result);
    in.push_back(line.long_line);
    in.push_back(line.process_data);
    record(in, calls);
    in.push_back(static_cast<uint8_t>(mailboxes.size()));
    for (const GarbageMailbox &m : mailboxes) {
        in.push_back(m.slave);
        record(in, m.mailbox);
    }
    append(in, edits);
    return in;
}

bool ecat_long_line_seeds(Corpus *c, const Bytes &calls)
{
    const char *t = "ecat_long_line";
    const Bytes map_calls = {6, 0, 1, 0x21, 0, 0};
    Bytes edits(40, 0x00); // answers pass, then one lost in the middle of the SII reads
    edits.push_back(0x80);
    return write_seed(c, t, "process-data-17-slaves",
                      ecat_input({0x00, 0x01, 0, 16, 0x04}, map_calls, {}, {})) &&
           write_seed(c, t, "hundred-slaves", ecat_input({0x03, 0x01, 0, 96, 0}, calls, {}, {})) &&
           write_seed(c, t, "sixty-slaves-stuck-one-lost-answer",
                      ecat_input({0x00, 0x61, 0, 60, 0x02}, map_calls, {}, edits)) &&
           // 100 slaves with 4 output and 4 input sync managers each: 800
           // process-data sync managers to map.
           write_regression(c, t, "map-group-800-process-data-sync-managers",
                            ecat_input({0x03, 0x01, 0, 96, 0x08}, map_calls, {}, {}));
}

bool ecat_master_seeds(Corpus *c)
{
    const char *t = "ecat_master";
    // Calls: readstate, statecheck PRE-OP, set-IP slave 1, receive slave 1
    // (once and with a time-out), EoE send to slave 1 (ARP size and 1514
    // bytes), writestate, map, state check, reopen.
    const Bytes calls = {0, 0,    1, 0x11, 2, 1, 3, 1,    3, 0x81, 4, 0x05,
                         4, 0xA9, 5, 0x11, 6, 0, 1, 0x21, 7, 0,    0, 0};
    const Bytes two_slaves_calls = {2, 2, 2, 0xC1, 3, 2, 4, 2, 0, 0};
    const std::vector<GarbageMailbox> garbage = {
        {0, mbx_eoe(0, 0x0042, Bytes(64, 0x5A))}, // an EoE fragment
        {0, mbx_eoe(3, 0x0000, {})},              // set-IP response, success
        {1, mbx_eoe(3, 0x0002, {})},              // set-IP response, refusal
        {0, mbx_typed(0x00, 0x0001, 0x0005)},     // mailbox error reply
        {1, mbx_typed(0x03, 0x1000, 0x8130)},     // CoE emergency
        {0, mbx_eoe(5, 0, Bytes(8, 1))},          // another EoE service
        {1, Bytes{2, 0, 0, 0, 0, 0x0F}},          // unknown type
        {0, Bytes{1, 0}},                         // shorter than a header
    };
    // One edit per answer frame: pass, pass, drop, wrong counter, pass,
    // cut, wrong index, repeated, replaced by garbage, wrong length, wrong
    // command, stale frame first, trailing bytes.
    Bytes edits = {0x00, 0x00, 0x80, 0x81, 0x00, 0x05, 0x00, 0x00,
                   0x83, 0x20, 0x00, 0x84, 0x00, 0x01, 0x86, 0x85};
    record(edits, Bytes(40, 0x88));
    append(edits, {0x87, 0x00, 0xFF, 0x07, 0x88, 0x00, 0x01});
    edits.push_back(0x89);
    record(edits, Bytes(60, 0xA4));
    edits.push_back(0x8A);
    record(edits, Bytes(20, 0x01));
    const Bytes map_calls = {6, 0, 1, 0x21, 0, 0};
    return write_seed(c, t, "clean-one-slave", ecat_input({0x00, 0x01, 0, 0, 0}, calls, {}, {})) &&
           write_seed(c, t, "clean-four-slaves",
                      ecat_input({0x03, 0x01, 0, 0, 0}, calls, {}, {})) &&
           write_seed(c, t, "garbage-mailboxes",
                      ecat_input({0x01, 0x01, 0, 0, 0}, two_slaves_calls, garbage, {})) &&
           write_seed(c, t, "edited-answers",
                      ecat_input({0x01, 0x01, 0, 0, 0}, calls, {}, edits)) &&
           write_seed(c, t, "setip-refused",
                      ecat_input({0x00, 0x01, 0x0004, 0, 0}, calls, {}, {})) &&
           write_seed(c, t, "setip-silent-small-mailbox",
                      ecat_input({0x44, 0x01, 0, 0, 0}, calls, {}, {})) &&
           write_seed(c, t, "setip-error-reply-40-byte-mailbox",
                      ecat_input({0x8D, 0x05, 0, 0, 0}, calls, {}, {})) &&
           write_seed(c, t, "error-flag-on-preop",
                      ecat_input({0x01, 0x11, 0, 0, 0}, two_slaves_calls, {}, {})) &&
           write_seed(c, t, "stuck-in-init-eeprom-slow",
                      ecat_input({0x12, 0x63, 0, 0, 0}, two_slaves_calls, {}, {})) &&
           write_seed(c, t, "hook-consumes",
                      ecat_input({0x21, 0x01, 0, 0, 0}, two_slaves_calls, garbage, {})) &&
           write_seed(c, t, "process-data-four-slaves",
                      ecat_input({0x03, 0x01, 0, 0, 0x04}, map_calls, {}, {})) &&
           ecat_long_line_seeds(c, calls);
}

// --- the simulated segment, driven by the master layer ----------------

// A backend of the master layer that hands every frame to the segment's
// core and records it as a sim_frames record; virtual time.
struct SimLink {
    SimSegment segment;
    std::deque<Bytes> answers;
    int64_t now_us;
    Bytes stream; // the sim_frames input being written
};

SimLink sim_link;

int sim_open(void *, const char *, uint8_t mac[6])
{
    const uint8_t station[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(mac, station, 6);
    return 1;
}

int sim_send(void *, int, const uint8_t *frame, int len)
{
    Bytes f(frame, frame + len);
    sim_link.stream.push_back(0); // kind: an EtherCAT-side frame
    record(sim_link.stream, f);
    f.resize(SIM_FRAME_BUFFER);
    size_t back = sim_segment_process_frame(&sim_link.segment, f.data(), static_cast<size_t>(len));
    if (back > 0) {
        f.resize(back);
        sim_link.answers.push_back(f);
    }
    return len;
}

int sim_recv(void *, int, uint8_t *buf, int cap, int timeout_us)
{
    if (sim_link.answers.empty()) {
        sim_link.now_us += timeout_us;
        return 0;
    }
    Bytes f = sim_link.answers.front();
    sim_link.answers.pop_front();
    int n = static_cast<int>(f.size()) < cap ? static_cast<int>(f.size()) : cap;
    std::memcpy(buf, f.data(), static_cast<size_t>(n));
    return n;
}

void sim_close(void *, int) {}

int64_t sim_now()
{
    return sim_link.now_us;
}

void sim_sleep_until(int64_t deadline_us)
{
    if (deadline_us > sim_link.now_us) {
        sim_link.now_us = deadline_us;
    }
}

void sim_sleep_ms(uint32_t milliseconds)
{
    sim_link.now_us += static_cast<int64_t>(milliseconds) * 1000;
}

int64_t sim_clock_ns(void *)
{
    return sim_link.now_us * 1000;
}

int sim_apply_ip(void *, int, const SimIpParams *)
{
    return 0;
}

const EcNic sim_nic = {sim_open, sim_send, sim_recv, sim_close};
const OsClock sim_clock = {sim_now, os_system_clock.wall_us, sim_sleep_ms, sim_sleep_until};

bool open_segment(uint8_t setup)
{
    SimSegmentConfig config;
    sim_segment_config_default(&config, (setup & 0x07) + 1);
    if ((setup & 0x80) != 0) {
        for (int i = 1; i < config.count; i += 2) {
            config.mbx_size[i] = 64;
        }
    }
    SimIo io{nullptr, nullptr, nullptr, sim_apply_ip, sim_clock_ns};
    if (sim_segment_create(&sim_link.segment, &config, &io) != 0) {
        return false;
    }
    sim_link.answers.clear();
    sim_link.now_us = 1000000;
    sim_link.stream = Bytes{setup};
    EcBackend backend{&sim_nic, nullptr};
    ec_set_backend(&backend);
    os_clock_set(&sim_clock);
    return ecx_init(&ecx_context, "sim0") > 0;
}

void close_segment()
{
    ecx_close(&ecx_context);
    ec_set_backend(nullptr);
    os_clock_set(nullptr);
    sim_segment_destroy(&sim_link.segment);
}

void tap_record(uint8_t slave_index, const Bytes &frame)
{
    sim_link.stream.push_back(3); // kind: a frame from the Ethernet side
    sim_link.stream.push_back(static_cast<uint8_t>(slave_index + 1));
    record(sim_link.stream, frame);
    sim_slave_frame_from_tap(&sim_link.segment, slave_index, frame.data(), frame.size());
}

void command_record(const char *command)
{
    sim_link.stream.push_back(5); // kind: a fault command
    record(sim_link.stream, Bytes(command, command + std::strlen(command)));
    sim_link.stream.push_back(200); // reply buffer size
    char reply[256];
    sim_segment_command(&sim_link.segment, command, reply, sizeof reply);
}

// --- hand-made EtherCAT frames for the simulated segment ---------------

struct Dgram {
    uint8_t cmd;
    uint16_t adp;
    uint16_t ado;
    Bytes data;
};

constexpr uint8_t CMD_APWR = 2;
constexpr uint16_t SIM_MBX = 1486; // the simulated slaves' mailbox size
constexpr uint16_t SIM_MBX_OUT = 0x1000;
constexpr uint16_t SIM_MBX_IN = SIM_MBX_OUT + SIM_MBX;

// An EtherCAT frame (ETG.1000.4: Ethernet header, EtherCAT header,
// datagrams), at least 60 bytes long.
Bytes ecat_frame(const std::vector<Dgram> &dgrams)
{
    Bytes body;
    for (size_t i = 0; i < dgrams.size(); ++i) {
        const Dgram &d = dgrams[i];
        body.push_back(d.cmd);
        body.push_back(static_cast<uint8_t>(i));
        put16(body, d.adp);
        put16(body, d.ado);
        put16(body, static_cast<uint16_t>(d.data.size() | (i + 1 < dgrams.size() ? 0x8000 : 0)));
        put16(body, 0);
        append(body, d.data);
        put16(body, 0);
    }
    Bytes f = BROADCAST;
    append(f, {0x02, 0, 0, 0, 0, 0x01});
    put_be16(f, 0x88A4);
    put16(f, static_cast<uint16_t>(body.size() | 0x1000));
    append(f, body);
    if (f.size() < 60) {
        f.resize(60, 0);
    }
    return f;
}

Bytes sync_manager(uint16_t start, uint16_t length, uint8_t control, uint8_t activate)
{
    Bytes sm;
    put16(sm, start);
    put16(sm, length);
    sm.push_back(control);
    sm.push_back(0);
    sm.push_back(activate);
    sm.push_back(0);
    return sm;
}

// The first slave (position 0) given its two mailbox sync managers as its
// SII describes them, and asked for PRE-OP.
Bytes first_slave_to_preop()
{
    Bytes sms = sync_manager(SIM_MBX_OUT, SIM_MBX, 0x26, 1);
    append(sms, sync_manager(SIM_MBX_IN, SIM_MBX, 0x22, 1));
    return ecat_frame({{CMD_APWR, 0, 0x0800, sms}, {CMD_APWR, 0, 0x0120, {0x02, 0x00}}});
}

// Sync manager `sm` switched off, given a new length, switched on again:
// the ESC takes a new length only while the sync manager is off.
Bytes resize_sync_manager(int sm, uint16_t length)
{
    auto base = static_cast<uint16_t>(0x0800 + 8 * sm);
    Bytes le;
    put16(le, length);
    return ecat_frame({{CMD_APWR, 0, static_cast<uint16_t>(base + 6), {0x00}},
                       {CMD_APWR, 0, static_cast<uint16_t>(base + 2), le},
                       {CMD_APWR, 0, static_cast<uint16_t>(base + 6), {0x01}}});
}

void sim_frame_record(Bytes &stream, const Bytes &frame)
{
    stream.push_back(0); // kind: an EtherCAT-side frame
    record(stream, frame);
}

bool sim_frames_regressions(Corpus *c)
{
    const char *t = "sim_frames";
    // A read mailbox made 2000 bytes long in PRE-OP, then a 1536-byte frame
    // from the slave's Ethernet side: its single fragment is larger than the
    // firmware's mailbox buffer.
    Bytes read_window = {0x00};
    sim_frame_record(read_window, first_slave_to_preop());
    sim_frame_record(read_window, resize_sync_manager(1, 2000));
    read_window.push_back(3); // kind: a frame from the Ethernet side
    read_window.push_back(1); // of the first slave
    record(read_window, pattern_frame(1536, 0x0800));
    // A write mailbox made 1600 bytes long in PRE-OP, then filled with an
    // EoE fragment that announces 1590 bytes.
    Bytes write_window = {0x00};
    sim_frame_record(write_window, first_slave_to_preop());
    sim_frame_record(write_window, resize_sync_manager(0, 1600));
    Bytes mailbox;
    put16(mailbox, 1590);
    put16(mailbox, 0);
    mailbox.push_back(0);
    mailbox.push_back(0x12); // EoE, counter 1
    put16(mailbox, 0x0100);  // fragment data, last fragment
    put16(mailbox, 0);
    mailbox.resize(1600, 0x5A);
    sim_frame_record(write_window,
                     ecat_frame({{CMD_APWR, 0, SIM_MBX_OUT, slice(mailbox, 0, 800)}}));
    sim_frame_record(write_window,
                     ecat_frame({{CMD_APWR, 0, SIM_MBX_OUT + 800, slice(mailbox, 800, 800)}}));
    return write_regression(c, t, "read-mailbox-resized-to-2000", read_window) &&
           write_regression(c, t, "write-mailbox-resized-to-1600", write_window);
}

bool sim_frames_seeds(Corpus *c)
{
    const char *t = "sim_frames";
    // Configuration only: two slaves to PRE-OP.
    if (!open_segment(0x01)) {
        return false;
    }
    ecx_config_init(&ecx_context, 0);
    ecx_readstate(&ecx_context);
    Bytes config = sim_link.stream;
    close_segment();

    // Configuration, EoE parameters, frames both ways, small mailboxes
    // (slave 2 with 64 bytes: many fragments), back to INIT.
    if (!open_segment(0x81)) {
        return false;
    }
    ecx_config_init(&ecx_context, 0);
    eoe_param_t parameters{};
    parameters.mac_set = 1;
    parameters.ip_set = 1;
    parameters.subnet_set = 1;
    parameters.default_gateway_set = 1;
    parameters.ip.addr = 0x0A03A8C0;
    parameters.subnet.addr = 0x00FFFFFF;
    parameters.default_gateway.addr = 0x0103A8C0;
    ecx_EOEsetIp(&ecx_context, 1, 0, &parameters, 100000);
    ecx_EOEsetIp(&ecx_context, 2, 0, &parameters, 100000);
    Bytes reply = arp(GATEWAY_MAC, SLAVE_MAC, 2, SLAVE_IP, GATEWAY_MAC, GATEWAY_IP);
    Bytes big = pattern_frame(300, 0x0800);
    ecx_EOEsend(&ecx_context, 1, 0, static_cast<int>(big.size()), big.data(), 100000);
    ecx_EOEsend(&ecx_context, 2, 0, static_cast<int>(big.size()), big.data(), 100000);
    tap_record(0, reply);
    tap_record(1, big);
    ec_mbxbuft mbx;
    for (int i = 0; i < 12; ++i) {
        ecx_mbxreceive(&ecx_context, static_cast<uint16_t>(1 + i % 2), &mbx, 0);
    }
    command_record("2:error=0x1b,1:eoe-refuse=4,status");
    ecx_readstate(&ecx_context);
    ecx_context.slavelist[2].state = EC_STATE_INIT | EC_STATE_ACK;
    ecx_writestate(&ecx_context, 2);
    ecx_readstate(&ecx_context);
    Bytes eoe = sim_link.stream;
    close_segment();

    // Process data: mapping and SAFE-OP with a stuck slave.
    if (!open_segment(0x02)) {
        return false;
    }
    command_record("3:stay-safeop,2:mbx-stuck");
    ecx_config_init(&ecx_context, 0);
    uint8_t iomap[4096];
    ecx_config_map_group(&ecx_context, iomap, 0);
    ecx_statecheck(&ecx_context, 0, EC_STATE_SAFE_OP, 10000);
    Bytes mapping = sim_link.stream;
    close_segment();
    return write_seed(c, t, "master-config", config) && write_seed(c, t, "master-eoe", eoe) &&
           write_seed(c, t, "master-mapping", mapping) && sim_frames_regressions(c);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR (the repository's fuzz/corpus)\n", argv[0]);
        return 2;
    }
    log_time_source_init();
    Corpus corpus{argv[1], 0};
    bool ok = command_seeds(&corpus) && eoe_fragment_seeds(&corpus) && stack_input_seeds(&corpus) &&
              ecat_master_seeds(&corpus) && sim_frames_seeds(&corpus);
    std::printf("%d seeds written to %s\n", corpus.written, argv[1]);
    return ok ? 0 : 1;
}
