// The master layer against a hostile or broken segment: the ecat calls the
// gateway makes, over the stub link of tests/ecat (a small model of a line
// of ESCs), with the link's answers and the slaves' mailboxes spoilt as the
// fuzz input says: wrong working counters, short or long datagrams, wrong
// indexes and commands, lost and repeated answers, garbage frames and
// garbage mailboxes, set-IP answers of the wrong kind.
//
// Input:
//   byte 0  bits 0-1 slaves - 1; bits 2-3 mailbox size (1486, 256, 64, 40);
//           bit 4 the ESCs return 4 bytes per EEPROM read; bit 5 the EoE
//           hook consumes what it gets; bit 6 no set-IP answer; bit 7 the
//           set-IP answer is a mailbox error reply
//   byte 1  bits 0-1 EEPROM busy polls; bits 2-3 mailbox busy polls;
//           bits 4-5 the slave (1-3, 0: none) with the fault of bits 6-7:
//           error flag on PRE-OP, stuck in INIT, stuck in PRE-OP, error
//           flag on SAFE-OP
//   bytes 2-3  the set-IP result the slaves answer (0: success)
//   byte 4  ecat_long_line only: slaves more, the value modulo 121
//   byte 5  bits 0-3 process-data sync managers in each slave's SII SyncM
//           category (at most 8, outputs and inputs in turn; more than 6
//           leave the mailbox ones out of the category)
//   a record (16-bit length, bytes): the calls after ecx_init and
//           ecx_config_init, two bytes each (call, argument)
//   byte    garbage mailboxes offered (at most 8), each a slave byte and
//           a record with the mailbox
//   the rest: one edit per answer frame, in order (see tamper_answer);
//           when it runs out, answers pass unchanged.
//
// Time is virtual: a wait for an answer that never comes ends at once, and
// the master's sleeps count FUZZ_ECAT_SLEEP_STRETCH times, so that even its
// fixed 2-second configuration waits end after twenty polls.
//
// Checked: every frame the master sends is a well-formed EtherCAT frame;
// every mailbox it writes fits the slave's mailbox; results stay in their
// documented ranges; the slave list stays consistent; the EoE hook gets
// only EoE fragment-data mailboxes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "ecat/ec_wire.h"
#include "ecat/ecat.h"
#include "fuzz_config.h"
#include "fuzz_support.h"
#include "platform/os_time.h"
#include "stub_link.h"

namespace
{

constexpr uint8_t SETUP_SLAVES_MASK = 0x03;
constexpr int SETUP_MBX_SHIFT = 2;
constexpr uint8_t SETUP_MBX_MASK = 0x03;
constexpr uint8_t SETUP_READ4 = 0x10;
constexpr uint8_t SETUP_HOOK_CONSUMES = 0x20;
constexpr uint8_t SETUP_SETIP_SILENT = 0x40;
constexpr uint8_t SETUP_SETIP_ERROR_REPLY = 0x80;
constexpr uint8_t FAULT_EEP_BUSY_MASK = 0x03;
constexpr int FAULT_MBX_BUSY_SHIFT = 2;
constexpr uint8_t FAULT_MBX_BUSY_MASK = 0x03;
constexpr int FAULT_SLAVE_SHIFT = 4;
constexpr uint8_t FAULT_SLAVE_MASK = 0x03;
constexpr int FAULT_KIND_SHIFT = 6;
constexpr uint16_t MAILBOX_SIZES[] = {1486, 256, 64, 40};
// Built twice: ecat_master on lines of 1..4 slaves, ecat_long_line (with
// FUZZ_ECAT_LONG_LINE) on lines of up to 124, whose runs take a hundred
// times longer and would otherwise take most of ecat_master's time.
#if defined(FUZZ_ECAT_LONG_LINE)
constexpr bool LONG_LINES = true;
#else
constexpr bool LONG_LINES = false;
#endif
constexpr uint8_t PD_SM_MASK = 0x0F;
constexpr int SII_MAX_SYNCM = 8;     // entries the master keeps per slave
constexpr int SII_MAILBOX_SYNCM = 2; // the write and the read mailbox
// SII words of the stub's slaves: the SyncM category follows a General one.
constexpr int SII_SYNCM_CATEGORY = 0x44;
constexpr int SII_WORDS_PER_SYNCM = 4;
constexpr uint16_t PD_SM_START = 0x2000; // behind the largest mailboxes
constexpr uint16_t PD_SM_SPACING = 0x10;
constexpr uint16_t PD_SM_LENGTH = 4;
constexpr uint8_t PD_SM_CTRL_OUT = 0x64;
constexpr uint8_t PD_SM_CTRL_IN = 0x20;

// Edits of one answer frame (the first byte of each edit).
enum : uint8_t {
    EDIT_DROP = 0x80,        // the answer is lost
    EDIT_WKC = 0x81,         // datagram k gets working counter v
    EDIT_BYTE = 0x82,        // byte p becomes v
    EDIT_TRUNCATE = 0x83,    // cut to length l
    EDIT_INDEX = 0x84,       // datagram k's index moves by d
    EDIT_REPLACE = 0x85,     // a record from the input instead
    EDIT_REPEAT = 0x86,      // delivered twice
    EDIT_LENGTH = 0x87,      // datagram k's length field becomes v
    EDIT_COMMAND = 0x88,     // datagram k's command changes
    EDIT_STALE_FIRST = 0x89, // a record from the input arrives before it
    EDIT_APPEND = 0x8A,      // garbage behind the frame
};
// Below EDIT_DROP, and above the last edit, an answer passes unchanged, so
// that even random input lets most exchanges through.

enum : uint8_t {
    CALL_READSTATE,
    CALL_STATECHECK,
    CALL_SETIP,
    CALL_MBXRECEIVE,
    CALL_EOESEND,
    CALL_WRITESTATE,
    CALL_MAP_GROUP,
    CALL_REOPEN,
    CALL_KINDS,
};
constexpr uint16_t STATES[] = {EC_STATE_INIT, EC_STATE_PRE_OP, EC_STATE_SAFE_OP,
                               EC_STATE_OPERATIONAL};
constexpr int SEND_SIZE_STEP = 9; // EoE send sizes 1..2296: past the largest frame too
constexpr uint8_t HOOK_CONSUMED = 1;

// The slave's SII SyncM category (ETG.2010, SyncM: start, length,
// control/status, enable/type per entry), rewritten with `pd` process-data
// sync managers behind the mailbox ones.
void describe_sync_managers(FakeSlave *slave, int pd, uint16_t mbx)
{
    uint16_t *sii = slave->sii;
    bool mailboxes = pd + SII_MAILBOX_SYNCM <= SII_MAX_SYNCM;
    int entries = pd + (mailboxes ? SII_MAILBOX_SYNCM : 0);
    int w = SII_SYNCM_CATEGORY;
    sii[w++] = EC_SII_CAT_SYNCM;
    sii[w++] = static_cast<uint16_t>(entries * SII_WORDS_PER_SYNCM);
    if (mailboxes) {
        uint16_t starts[] = {0x1000, static_cast<uint16_t>(0x1000 + mbx)};
        uint8_t ctrls[] = {EC_SM_CTRL_MBX_WRITE, EC_SM_CTRL_MBX_READ};
        uint8_t types[] = {EC_SII_SM_MBX_OUT, EC_SII_SM_MBX_IN};
        for (int i = 0; i < SII_MAILBOX_SYNCM; ++i) {
            sii[w++] = starts[i];
            sii[w++] = mbx;
            sii[w++] = ctrls[i];
            sii[w++] = static_cast<uint16_t>(EC_SM_ENABLE | (types[i] << 8));
        }
    }
    for (int i = 0; i < pd; ++i) {
        bool out = i % 2 == 0;
        sii[w++] = static_cast<uint16_t>(PD_SM_START + i * PD_SM_SPACING);
        sii[w++] = PD_SM_LENGTH;
        sii[w++] = out ? PD_SM_CTRL_OUT : PD_SM_CTRL_IN;
        sii[w++] =
            static_cast<uint16_t>(EC_SM_ENABLE | ((out ? EC_SII_SM_PD_OUT : EC_SII_SM_PD_IN) << 8));
    }
    sii[w++] = EC_SII_CAT_END;
}

struct EcatFuzz {
    std::unique_ptr<StubLink> link;
    FuzzReader edits; // the tamper stream
    int slaves;
    bool hook_consumes;
    uint8_t iomap[4096];
    uint8_t frame[2400]; // EoE frame to send
};

EcatFuzz ecat_fuzz;

// The link's virtual clock, with every sleep stretched: the master's
// polling loops reach their time-outs in few turns.
int64_t stretched_now()
{
    return ecat_fuzz.link->now.load();
}

void stretched_sleep_until(int64_t deadline_us)
{
    int64_t us = deadline_us - ecat_fuzz.link->now.load();
    if (us > 0) {
        ecat_fuzz.link->now += us * FUZZ_ECAT_SLEEP_STRETCH;
    }
}

void stretched_sleep_ms(uint32_t milliseconds)
{
    ecat_fuzz.link->now += static_cast<int64_t>(milliseconds) * 1000 * FUZZ_ECAT_SLEEP_STRETCH;
}

const OsClock stretched_clock = {stretched_now, os_system_clock.wall_us, stretched_sleep_ms,
                                 stretched_sleep_until};

// Offset of datagram k in an EtherCAT frame, or -1.
FUZZ_HARNESS int dgram_offset(const Bytes &f, int k)
{
    size_t pos = EC_ETH_HEADER + EC_ECAT_HEADER;
    for (int i = 0; pos + EC_DGRAM_HEADER + EC_WKC_SIZE <= f.size(); ++i) {
        uint16_t lenf = ec_get16(&f[pos + 6]);
        size_t next = pos + EC_DGRAM_HEADER + (lenf & EC_DGRAM_LEN_MASK) + EC_WKC_SIZE;
        if (next > f.size()) {
            return -1;
        }
        if (i == k) {
            return static_cast<int>(pos);
        }
        if ((lenf & EC_DGRAM_MORE) == 0) {
            return -1;
        }
        pos = next;
    }
    return -1;
}

Bytes edit_record(FuzzReader *edits)
{
    const uint8_t *bytes = nullptr;
    size_t length = fuzz_record(edits, &bytes);
    length = std::min(length, FUZZ_ECAT_MAX_FORGED);
    return Bytes(bytes, bytes + length);
}

// Called by the stub link, its lock held, for every answer before it is
// delivered.
void tamper_answer(Bytes &f)
{
    FuzzReader *edits = &ecat_fuzz.edits;
    StubLink *link = ecat_fuzz.link.get();
    if (fuzz_left(edits) == 0) {
        return;
    }
    uint8_t edit = fuzz_u8(edits);
    switch (edit) {
    case EDIT_DROP:
        f.clear();
        break;
    case EDIT_WKC: {
        int at = dgram_offset(f, fuzz_u8(edits));
        uint16_t wkc = fuzz_le16(edits);
        if (at >= 0) {
            ec_put16(&f[at + EC_DGRAM_HEADER + (ec_get16(&f[at + 6]) & EC_DGRAM_LEN_MASK)], wkc);
        }
        break;
    }
    case EDIT_BYTE: {
        uint16_t at = fuzz_le16(edits);
        uint8_t value = fuzz_u8(edits);
        if (!f.empty()) {
            f[at % f.size()] = value;
        }
        break;
    }
    case EDIT_TRUNCATE:
        f.resize(fuzz_le16(edits) % (f.size() + 1));
        break;
    case EDIT_INDEX: {
        int at = dgram_offset(f, fuzz_u8(edits));
        uint8_t delta = fuzz_u8(edits);
        if (at >= 0) {
            f[at + 1] = static_cast<uint8_t>(f[at + 1] + delta);
        }
        break;
    }
    case EDIT_REPLACE:
        f = edit_record(edits);
        break;
    case EDIT_REPEAT:
        link->forged.push_back(f);
        break;
    case EDIT_LENGTH: {
        int at = dgram_offset(f, fuzz_u8(edits));
        uint16_t value = fuzz_le16(edits);
        if (at >= 0) {
            ec_put16(&f[at + 6], value);
        }
        break;
    }
    case EDIT_COMMAND: {
        int at = dgram_offset(f, fuzz_u8(edits));
        uint8_t value = fuzz_u8(edits);
        if (at >= 0) {
            f[at] = static_cast<uint8_t>(f[at] ^ value);
        }
        break;
    }
    case EDIT_STALE_FIRST: {
        Bytes stale = edit_record(edits);
        if (!stale.empty()) {
            link->forged.push_back(stale);
        }
        break;
    }
    case EDIT_APPEND: {
        Bytes tail = edit_record(edits);
        f.insert(f.end(), tail.begin(), tail.end());
        break;
    }
    default:
        break;
    }
}

// Every frame the master sent since the last look: an Ethernet II frame of
// 60..1514 bytes, EtherType 0x88A4, one EtherCAT header whose length the
// datagram chain fills exactly.
FUZZ_HARNESS void check_sent_frames()
{
    StubLink *link = ecat_fuzz.link.get();
    std::lock_guard<std::mutex> guard(link->lock);
    for (const Bytes &f : link->sent) {
        FUZZ_CHECK(f.size() >= EC_FRAME_MIN && f.size() <= EC_FRAME_MAX, "frame of %zu bytes",
                   f.size());
        FUZZ_CHECK(f[12] == 0x88 && f[13] == 0xA4, "EtherType %02x%02x", f[12], f[13]);
        uint16_t header = ec_get16(&f[EC_ETH_HEADER]);
        FUZZ_CHECK((header >> EC_ECAT_TYPE_SHIFT) == EC_ECAT_TYPE_DLPDU, "frame type %d",
                   header >> EC_ECAT_TYPE_SHIFT);
        size_t end = EC_ETH_HEADER + EC_ECAT_HEADER + (header & EC_ECAT_LEN_MASK);
        FUZZ_CHECK(end <= f.size(), "EtherCAT length past the frame");
        size_t pos = EC_ETH_HEADER + EC_ECAT_HEADER;
        int count = 0;
        for (;;) {
            FUZZ_CHECK(pos + EC_DGRAM_HEADER + EC_WKC_SIZE <= end, "datagram header past the end");
            uint16_t lenf = ec_get16(&f[pos + 6]);
            pos += EC_DGRAM_HEADER + (lenf & EC_DGRAM_LEN_MASK) + EC_WKC_SIZE;
            FUZZ_CHECK(pos <= end, "datagram past the EtherCAT length");
            FUZZ_CHECK(++count <= EC_MAX_DGRAMS_PER_FRAME, "more than %d datagrams",
                       EC_MAX_DGRAMS_PER_FRAME);
            if ((lenf & EC_DGRAM_MORE) == 0) {
                break;
            }
        }
        FUZZ_CHECK(pos == end, "datagrams leave %zu bytes of the EtherCAT length", end - pos);
    }
    link->sent.clear();
    for (FakeSlave &slave : link->slaves) {
        for (const Bytes &m : slave.received) {
            FUZZ_CHECK(m.size() >= EC_MBX_HEADER &&
                           ec_get16(m.data()) + static_cast<size_t>(EC_MBX_HEADER) <= m.size(),
                       "mailbox of %d bytes in a window of %zu",
                       m.size() >= 2 ? ec_get16(m.data()) : -1, m.size());
        }
        slave.received.clear();
    }
}

FUZZ_HARNESS void check_slave_list(int found)
{
    const ecx_contextt &context = ecx_context;
    FUZZ_CHECK(found >= 0 && found <= EC_MAX_SLAVES, "ecx_config_init found %d", found);
    FUZZ_CHECK(context.slavecount == found, "slave count %d, found %d", context.slavecount, found);
    for (int i = 1; i <= found; ++i) {
        const ec_slavet &s = context.slavelist[i];
        FUZZ_CHECK(s.configadr == EC_NODE_OFFSET + i, "slave %d at station 0x%04x", i, s.configadr);
        FUZZ_CHECK(s.mbx_l <= EC_MAXMBX && s.mbx_rl <= EC_MAXMBX, "slave %d mailboxes %d/%d", i,
                   s.mbx_l, s.mbx_rl);
        FUZZ_CHECK((s.mbx_l == 0) == (s.mbx_rl == 0), "slave %d has one mailbox only", i);
    }
}

int checking_hook(ecx_contextt *context, uint16_t slave, void *mailbox, int length)
{
    FUZZ_CHECK(context == &ecx_context, "hook for another context");
    FUZZ_CHECK(slave >= 1 && slave <= context->slavecount, "hook for slave %d", slave);
    FUZZ_CHECK(length >= EC_MBX_HEADER + EC_EOE_HEADER && length <= EC_MAXMBX &&
                   length <= context->slavelist[slave].mbx_rl,
               "hook given %d bytes read from a read mailbox of %d", length,
               context->slavelist[slave].mbx_rl);
    const auto *m = static_cast<const uint8_t *>(mailbox);
    FUZZ_CHECK((m[5] & EC_MBX_TYPE_MASK) == EC_MBX_TYPE_EOE, "hook given mailbox type %d",
               m[5] & EC_MBX_TYPE_MASK);
    FUZZ_CHECK((ec_get16(m + EC_MBX_HEADER) & EC_EOE_TYPE_MASK) == EC_EOE_FRAG_DATA,
               "hook given EoE frame type %d", ec_get16(m + EC_MBX_HEADER) & EC_EOE_TYPE_MASK);
    return ecat_fuzz.hook_consumes ? HOOK_CONSUMED : 0;
}

// A fresh line as the set-up bytes describe it.
void build_line(FuzzReader *reader)
{
    uint8_t setup = fuzz_u8(reader);
    uint8_t faults = fuzz_u8(reader);
    uint16_t setip_result = fuzz_le16(reader);
    uint8_t line = fuzz_u8(reader);
    int pd = std::min(fuzz_u8(reader) & PD_SM_MASK, SII_MAX_SYNCM);
    ecat_fuzz.slaves = (setup & SETUP_SLAVES_MASK) + 1;
    if (LONG_LINES) {
        ecat_fuzz.slaves += line % (FUZZ_ECAT_LONG_LINE_EXTRA + 1);
    }
    ecat_fuzz.slaves = std::min(ecat_fuzz.slaves, EC_MAX_SLAVES);
    ecat_fuzz.hook_consumes = (setup & SETUP_HOOK_CONSUMES) != 0;
    uint16_t mbx = MAILBOX_SIZES[(setup >> SETUP_MBX_SHIFT) & SETUP_MBX_MASK];
    StubLink *link = ecat_fuzz.link.get();
    stub_line(link, ecat_fuzz.slaves, mbx);
    int faulty = (faults >> FAULT_SLAVE_SHIFT) & FAULT_SLAVE_MASK;
    for (int i = 0; i < ecat_fuzz.slaves; ++i) {
        FakeSlave &s = link->slaves[i];
        s.read8 = (setup & SETUP_READ4) == 0;
        s.eep_busy_polls = faults & FAULT_EEP_BUSY_MASK;
        s.mbx_busy_polls = (faults >> FAULT_MBX_BUSY_SHIFT) & FAULT_MBX_BUSY_MASK;
        s.setip_answer = (setup & SETUP_SETIP_SILENT) == 0;
        s.setip_answer_error_reply = (setup & SETUP_SETIP_ERROR_REPLY) != 0;
        s.setip_result = setip_result;
        if (pd > 0) {
            describe_sync_managers(&s, pd, mbx);
        }
        if (i + 1 == faulty) {
            switch (faults >> FAULT_KIND_SHIFT) {
            case 0:
                s.error_on = EC_STATE_PRE_OP;
                break;
            case 1:
                s.stuck_state = EC_STATE_INIT;
                break;
            case 2:
                s.stuck_state = EC_STATE_PRE_OP;
                break;
            default:
                s.error_on = EC_STATE_SAFE_OP;
                break;
            }
        }
    }
}

void offer_garbage_mailboxes(FuzzReader *reader)
{
    int count = std::min<int>(fuzz_u8(reader), FUZZ_ECAT_MAX_MAILBOXES);
    StubLink *link = ecat_fuzz.link.get();
    for (int i = 0; i < count; ++i) {
        int slave = fuzz_u8(reader) % std::min(ecat_fuzz.slaves, FUZZ_ECAT_MAILBOX_SLAVES);
        const uint8_t *bytes = nullptr;
        size_t length = std::min(fuzz_record(reader, &bytes), FUZZ_ECAT_MAX_FORGED);
        // The stub offers a mailbox by copying it: an empty one has nothing
        // to copy (and would pass a null pointer to memcpy).
        if (length > 0) {
            link->slaves[slave].outbox.push_back(Bytes(bytes, bytes + length));
        }
    }
}

// The context and the layer's record of it as a first opening leaves them.
void reset_master()
{
    ecx_close(&ecx_context);
    ecx_EOEdefinehook(&ecx_context, nullptr);
    std::memset(ecx_context.slavelist, 0, sizeof ecx_context.slavelist);
    std::memset(ecx_context.grouplist, 0, sizeof ecx_context.grouplist);
    ecx_context.slavecount = 0;
    ecx_context.manualstatechange = 0;
    EcMbxErrorEntry entry;
    while (ec_mbx_error_pop(&ecx_context, &entry)) {
    }
    EcPort *port = ec_port_of(&ecx_context);
    if (port != nullptr) {
        std::lock_guard<std::mutex> guard(port->lock);
        port->next_index = 0;
        std::memset(port->extra, 0, sizeof port->extra);
    }
}

int open_and_configure()
{
    FUZZ_CHECK(ecx_init(&ecx_context, "fuzz0") > 0, "ecx_init on the stub");
    ecx_context.manualstatechange = 0;
    int found = ecx_config_init(&ecx_context, 0);
    check_slave_list(found);
    return found;
}

uint16_t pick_slave(uint8_t argument)
{
    // Slave 0 and one past the last are asked for too.
    return static_cast<uint16_t>(argument % (ecx_context.slavecount + 2));
}

void one_call(uint8_t call, uint8_t argument)
{
    uint16_t slave = pick_slave(argument);
    switch (call % CALL_KINDS) {
    case CALL_READSTATE: {
        int lowest = ecx_readstate(&ecx_context);
        FUZZ_CHECK(lowest >= 0 && lowest <= EC_STATE_OPERATIONAL, "ecx_readstate %d", lowest);
        break;
    }
    case CALL_STATECHECK: {
        uint16_t target = STATES[(argument >> 4) % 4];
        uint16_t shown = ecx_statecheck(&ecx_context, slave, target, FUZZ_ECAT_STATECHECK_US);
        FUZZ_CHECK(shown <= EC_STATE_WITH_ERROR_MASK, "ecx_statecheck %d", shown);
        break;
    }
    case CALL_SETIP: {
        eoe_param_t parameters{};
        parameters.mac_set = 1;
        parameters.ip_set = 1;
        parameters.subnet_set = 1;
        parameters.default_gateway_set = (argument & 0x80) != 0;
        parameters.dns_name_set = (argument & 0x40) != 0;
        std::memset(parameters.dns_name, 'n', sizeof parameters.dns_name); // not terminated
        parameters.ip.addr = 0x0A03A8C0;
        parameters.subnet.addr = 0x00FFFFFF;
        int result = ecx_EOEsetIp(&ecx_context, slave, 0, &parameters, FUZZ_ECAT_SETIP_US);
        FUZZ_CHECK(result <= 1, "ecx_EOEsetIp %d", result);
        break;
    }
    case CALL_MBXRECEIVE: {
        ec_mbxbuft mailbox;
        int timeout = (argument & 0x80) != 0 ? FUZZ_ECAT_RECEIVE_US : 0;
        int result = ecx_mbxreceive(&ecx_context, slave, &mailbox, timeout);
        FUZZ_CHECK(result <= EC_MAXMBX, "ecx_mbxreceive %d", result);
        break;
    }
    case CALL_EOESEND: {
        int size = 1 + argument * SEND_SIZE_STEP;
        int result = ecx_EOEsend(&ecx_context, slave, 0, size, ecat_fuzz.frame, FUZZ_ECAT_SEND_US);
        FUZZ_CHECK(result <= EC_EOE_MAX_FRAGMENTS, "ecx_EOEsend %d", result);
        break;
    }
    case CALL_WRITESTATE:
        if (slave < EC_MAXSLAVE) {
            ecx_context.slavelist[slave].state = STATES[(argument >> 4) % 4];
        }
        ecx_writestate(&ecx_context, slave);
        break;
    case CALL_MAP_GROUP:
        ecx_config_map_group(&ecx_context, ecat_fuzz.iomap, static_cast<uint8_t>(argument % 3));
        break;
    default:
        ecx_close(&ecx_context);
        open_and_configure();
        break;
    }
    check_sent_frames();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log_time_source_init();
    for (size_t i = 0; i < sizeof ecat_fuzz.frame; ++i) {
        ecat_fuzz.frame[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader reader = fuzz_reader(data, size);
    reset_master();
    ecat_fuzz.link = std::make_unique<StubLink>();
    build_line(&reader);
    const uint8_t *calls = nullptr;
    size_t call_bytes = fuzz_record(&reader, &calls);
    offer_garbage_mailboxes(&reader);
    ecat_fuzz.edits = fuzz_reader(data + reader.pos, size - reader.pos);

    StubLink *link = ecat_fuzz.link.get();
    link->tamper = tamper_answer;
    stub_install(link);
    os_clock_set(&stretched_clock);
    ecx_EOEdefinehook(&ecx_context, checking_hook);

    open_and_configure();
    check_sent_frames();
    for (size_t i = 0; i + 1 < call_bytes && i / 2 < FUZZ_ECAT_MAX_CALLS; i += 2) {
        one_call(calls[i], calls[i + 1]);
    }
    ecx_close(&ecx_context);
    stub_uninstall();
    // Freed within the run, so that libFuzzer's leak check sees every
    // allocation of the run given back.
    ecat_fuzz.link.reset();
    return 0;
}
