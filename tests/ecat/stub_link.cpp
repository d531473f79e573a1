#include "stub_link.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ecat/ec_wire.h"
#include "ecat/ecat.h"
#include "platform/os_time.h"

namespace
{

constexpr uint16_t REG_SM1 = EC_REG_SM0 + EC_SM_SIZE;
constexpr uint16_t ESC_BUSY = 0x8000;
constexpr uint16_t ESC_READ8 = 0x0040;
constexpr uint16_t AL_CODE_INVALID_MBX = 0x0016;
constexpr uint16_t AL_CODE_FAULT = 0x0001;

enum Access { READ, WRITE, READ_WRITE };

struct SmWindow {
    uint16_t start;
    uint16_t len;
    bool enabled;
};

SmWindow sm_window(const FakeSlave &s, uint16_t reg)
{
    return SmWindow{ec_get16(s.mem + reg), ec_get16(s.mem + reg + 2),
                    (s.mem[reg + 6] & EC_SM_ENABLE) != 0};
}

bool overlaps(uint16_t ado, uint16_t len, uint16_t start, uint16_t wlen)
{
    return wlen > 0 && ado < start + wlen && start < ado + len;
}

bool covers_last(uint16_t ado, uint16_t len, uint16_t start, uint16_t wlen)
{
    return ado <= start + wlen - 1 && start + wlen - 1 < ado + len;
}

void set_al(FakeSlave &s, uint16_t state, uint16_t code)
{
    ec_put16(s.mem + EC_REG_ALSTAT, state);
    ec_put16(s.mem + EC_REG_ALSTAT + EC_ALSTAT_CODE_OFFSET, code);
}

bool mailbox_ok(const FakeSlave &s)
{
    uint16_t size = s.sii[0x19];
    if (size == 0) {
        return true;
    }
    SmWindow w = sm_window(s, EC_REG_SM0);
    SmWindow r = sm_window(s, REG_SM1);
    return w.enabled && r.enabled && w.start == s.sii[0x18] && w.len == s.sii[0x19] &&
           r.start == s.sii[0x1A] && r.len == s.sii[0x1B] &&
           s.mem[EC_REG_SM0 + 4] == EC_SM_CTRL_MBX_WRITE &&
           s.mem[REG_SM1 + 4] == EC_SM_CTRL_MBX_READ;
}

void al_control(FakeSlave &s, uint16_t value)
{
    uint16_t status = ec_get16(s.mem + EC_REG_ALSTAT);
    uint16_t cur = status & EC_STATE_MASK;
    bool err = (status & EC_STATE_ERROR) != 0;
    bool ack = (value & EC_STATE_ACK) != 0;
    uint16_t req = value & EC_STATE_MASK;
    if (err && !ack) {
        return; // an error must be acknowledged first
    }
    uint16_t code = 0;
    if (s.stuck_state != 0 && cur == s.stuck_state) {
        set_al(s, cur, 0);
        return;
    }
    if (req >= EC_STATE_PRE_OP && !mailbox_ok(s)) {
        set_al(s, cur | EC_STATE_ERROR, AL_CODE_INVALID_MBX);
        return;
    }
    if (s.error_on != 0 && req == s.error_on && !s.error_shown) {
        s.error_shown = true;
        set_al(s, req | EC_STATE_ERROR, AL_CODE_FAULT);
        return;
    }
    set_al(s, req, code);
}

void eeprom_command(FakeSlave &s)
{
    uint16_t ctl = ec_get16(s.mem + EC_REG_EEPCTL);
    if ((ctl & 0x0700) != EC_EEP_CMD_READ) {
        return;
    }
    uint32_t word = ec_get32(s.mem + EC_REG_EEPCTL + 2);
    int words = s.read8 ? 4 : 2;
    for (int i = 0; i < words; ++i) {
        uint32_t w = word + i;
        ec_put16(s.mem + 0x0508 + 2 * i, w < FAKE_SII_WORDS ? s.sii[w] : 0xFFFF);
    }
    s.eep_busy_left = s.eep_busy_polls;
    uint16_t status =
        static_cast<uint16_t>((s.read8 ? ESC_READ8 : 0) | (s.eep_busy_left > 0 ? ESC_BUSY : 0));
    ec_put16(s.mem + EC_REG_EEPCTL, status);
}

// The slave application takes the mailbox written into SM0 and answers
// what it understands.
void take_mailbox(FakeSlave &s)
{
    s.mbx_in_full = false;
    s.received.push_back(s.mbx_in);
    const Bytes &m = s.mbx_in;
    if ((m[5] & EC_MBX_TYPE_MASK) == EC_MBX_TYPE_EOE &&
        (ec_get16(m.data() + EC_MBX_HEADER) & EC_EOE_TYPE_MASK) == EC_EOE_SET_IP_REQ &&
        s.setip_answer) {
        if (s.setip_answer_error_reply) {
            s.outbox.push_back(mbx_error_reply(0x0002));
        } else {
            s.outbox.push_back(mbx_eoe(EC_EOE_SET_IP_RESP, s.setip_result, {}));
        }
    }
}

void refresh_status(FakeSlave &s, uint16_t ado, uint16_t len)
{
    // The slave application takes a written mailbox at the next access,
    // or after mbx_busy_polls looks at the SM0 status.
    uint16_t sm0_status = EC_REG_SM0 + EC_SM_STATUS_OFFSET;
    if (s.mbx_in_full) {
        if (overlaps(ado, len, sm0_status, 1) && s.mbx_busy_left > 0) {
            s.mbx_busy_left--;
        } else if (s.mbx_busy_left == 0) {
            take_mailbox(s);
        }
    }
    s.mem[sm0_status] = s.mbx_in_full ? EC_SM_STATUS_MBX_FULL : 0;
    s.mem[REG_SM1 + EC_SM_STATUS_OFFSET] = s.outbox.empty() ? 0 : EC_SM_STATUS_MBX_FULL;
    if (overlaps(ado, len, EC_REG_EEPCTL, 2) && s.eep_busy_left > 0) {
        s.eep_busy_left--;
        uint16_t status = ec_get16(s.mem + EC_REG_EEPCTL);
        if (s.eep_busy_left == 0) {
            ec_put16(s.mem + EC_REG_EEPCTL, status & ~ESC_BUSY);
        }
    }
}

// One slave's part of one datagram; true when it counts.
bool slave_read(FakeSlave &s, uint16_t ado, uint8_t *data, uint16_t len, bool do_or)
{
    refresh_status(s, ado, len);
    SmWindow r = sm_window(s, REG_SM1);
    if (r.enabled && overlaps(ado, len, r.start, r.len)) {
        if (s.outbox.empty()) {
            return false;
        }
        Bytes window(r.len, 0);
        size_t count = std::min<size_t>(window.size(), s.outbox.front().size());
        if (count > 0) {
            memcpy(window.data(), s.outbox.front().data(), count);
        }
        for (uint16_t i = 0; i < len; ++i) {
            int at = ado + i - r.start;
            uint8_t v = at >= 0 && at < r.len ? window[at] : 0;
            data[i] = do_or ? (data[i] | v) : v;
        }
        if (covers_last(ado, len, r.start, r.len)) {
            s.last_read = s.outbox.front();
            s.outbox.pop_front();
            s.mem[REG_SM1 + EC_SM_STATUS_OFFSET] = s.outbox.empty() ? 0 : EC_SM_STATUS_MBX_FULL;
        }
        return true;
    }
    for (uint16_t i = 0; i < len; ++i) {
        uint8_t v = ado + i < FAKE_MEM ? s.mem[ado + i] : 0;
        data[i] = do_or ? (data[i] | v) : v;
    }
    return true;
}

bool slave_write(FakeSlave &s, uint16_t ado, const uint8_t *data, uint16_t len)
{
    SmWindow w = sm_window(s, EC_REG_SM0);
    if (w.enabled && overlaps(ado, len, w.start, w.len)) {
        // A write is an access too: the slave may have taken the last one.
        refresh_status(s, ado, len);
        if (s.mbx_in_full) {
            return false; // a full mailbox takes nothing
        }
        if (s.mbx_in.size() != w.len) {
            s.mbx_in.assign(w.len, 0);
        }
        for (uint16_t i = 0; i < len; ++i) {
            int at = ado + i - w.start;
            if (at >= 0 && at < w.len) {
                s.mbx_in[at] = data[i];
            }
        }
        if (covers_last(ado, len, w.start, w.len)) {
            s.mbx_in_full = true;
            s.mbx_busy_left = s.mbx_busy_polls;
        }
        return true;
    }
    if (overlaps(ado, len, EC_REG_EEPCTL, 2) && s.eep_ignore > 0) {
        s.eep_ignore--;
        return true; // taken by the ESC's memory, not by its EEPROM interface
    }
    constexpr uint16_t sm1_activate = REG_SM1 + EC_SM_ACTIVATE_OFFSET;
    uint8_t activate_before = s.mem[sm1_activate];
    for (uint16_t i = 0; i < len && ado + i < FAKE_MEM; ++i) {
        // AL status and the EEPROM status are the slave's, not the master's.
        uint16_t a = ado + i;
        if (a >= EC_REG_ALSTAT && a < EC_REG_ALSTAT + EC_ALSTAT_READ_LEN) {
            continue;
        }
        s.mem[a] = data[i];
    }
    if (overlaps(ado, len, EC_REG_ALCTL, 2)) {
        al_control(s, ec_get16(s.mem + EC_REG_ALCTL));
    }
    // A toggled repeat request puts the last read mailbox back.
    if (((s.mem[sm1_activate] ^ activate_before) & EC_SM_REPEAT) != 0) {
        if (!s.last_read.empty()) {
            s.outbox.push_front(s.last_read);
        }
        uint8_t &pdi = s.mem[REG_SM1 + EC_SM_PDI_CONTROL_OFFSET];
        pdi = static_cast<uint8_t>((pdi & ~EC_SM_REPEAT) | (s.mem[sm1_activate] & EC_SM_REPEAT));
    }
    if (overlaps(ado, len, EC_REG_EEPCTL, 2)) {
        eeprom_command(s);
    }
    return true;
}

// A logical read through the slave's FMMUs, byte-wise mappings only (what
// the master sets up); true when one of them mapped a byte.
bool slave_logical_read(FakeSlave &s, uint32_t logical, uint8_t *data, uint16_t len)
{
    bool mapped = false;
    for (int i = 0; i < s.mem[EC_REG_FMMU_COUNT] && i < EC_FMMU_CLEAR_COUNT; ++i) {
        const uint8_t *f = s.mem + EC_REG_FMMU0 + i * EC_FMMU_SIZE;
        if ((f[12] & EC_FMMU_ACTIVE) == 0 || (f[11] & EC_FMMU_TYPE_READ) == 0) {
            continue;
        }
        uint32_t start = ec_get32(f);
        uint32_t size = ec_get16(f + 4);
        uint16_t phys = ec_get16(f + 8);
        for (uint32_t b = 0; b < size; ++b) {
            if (start + b >= logical && start + b < logical + len) {
                uint8_t byte = 0;
                if (slave_read(s, static_cast<uint16_t>(phys + b), &byte, 1, false)) {
                    data[start + b - logical] = byte;
                    mapped = true;
                }
            }
        }
    }
    return mapped;
}

// Processes one frame as the line would: each slave in turn handles every
// datagram. Returns false when the frame is not an EtherCAT frame.
bool process(StubLink *link, Bytes &f)
{
    if (f.size() < EC_ETH_HEADER + EC_ECAT_HEADER || f[12] != 0x88 || f[13] != 0xA4) {
        return false;
    }
    uint16_t hdr = ec_get16(&f[EC_ETH_HEADER]);
    size_t end = EC_ETH_HEADER + EC_ECAT_HEADER + (hdr & EC_ECAT_LEN_MASK);
    if (end > f.size()) {
        return false;
    }
    for (size_t pos_slave = 0; pos_slave < link->slaves.size(); ++pos_slave) {
        FakeSlave &s = link->slaves[pos_slave];
        size_t pos = EC_ETH_HEADER + EC_ECAT_HEADER;
        while (pos + EC_DGRAM_HEADER <= end) {
            uint8_t *d = &f[pos];
            uint8_t cmd = d[0];
            uint16_t adp = ec_get16(d + 2);
            uint16_t ado = ec_get16(d + 4);
            uint16_t lenf = ec_get16(d + 6);
            uint16_t len = lenf & EC_DGRAM_LEN_MASK;
            uint8_t *data = d + EC_DGRAM_HEADER;
            uint8_t *wkcp = data + len;
            bool mine = false;
            Access acc = READ;
            switch (cmd) {
            case EC_CMD_APRD:
            case EC_CMD_APWR:
            case EC_CMD_APRW:
                mine = adp == 0;
                ec_put16(d + 2, static_cast<uint16_t>(adp + 1));
                acc = cmd == EC_CMD_APRD ? READ : cmd == EC_CMD_APWR ? WRITE : READ_WRITE;
                break;
            case EC_CMD_FPRD:
            case EC_CMD_FPWR:
            case EC_CMD_FPRW:
                mine = adp == ec_get16(s.mem + EC_REG_STADR);
                acc = cmd == EC_CMD_FPRD ? READ : cmd == EC_CMD_FPWR ? WRITE : READ_WRITE;
                break;
            case EC_CMD_BRD:
            case EC_CMD_BWR:
                mine = true;
                ec_put16(d + 2, static_cast<uint16_t>(adp + 1));
                acc = cmd == EC_CMD_BRD ? READ : WRITE;
                break;
            case EC_CMD_LRD:
                if (slave_logical_read(s, adp | (static_cast<uint32_t>(ado) << 16), data, len)) {
                    ec_put16(wkcp, static_cast<uint16_t>(ec_get16(wkcp) + 1));
                }
                break;
            default:
                break;
            }
            if (mine) {
                uint16_t wkc = ec_get16(wkcp);
                if (acc == READ && slave_read(s, ado, data, len, cmd == EC_CMD_BRD)) {
                    wkc++;
                } else if (acc == WRITE && slave_write(s, ado, data, len)) {
                    wkc++;
                } else if (acc == READ_WRITE) {
                    Bytes in(data, data + len);
                    if (slave_read(s, ado, data, len, false)) {
                        wkc++;
                    }
                    if (slave_write(s, ado, in.data(), len)) {
                        wkc = static_cast<uint16_t>(wkc + 2);
                    }
                }
                ec_put16(wkcp, wkc);
            }
            pos += EC_DGRAM_HEADER + len + EC_WKC_SIZE;
            if ((lenf & EC_DGRAM_MORE) == 0) {
                break;
            }
        }
    }
    return true;
}

StubLink *installed = nullptr;

int stub_open(void *ctx, const char *ifname, uint8_t mac[6])
{
    auto *link = static_cast<StubLink *>(ctx);
    std::lock_guard<std::mutex> guard(link->lock);
    if (link->open_error != 0) {
        return link->open_error;
    }
    link->opened_name = ifname;
    const uint8_t station[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(mac, station, 6);
    return 7;
}

int stub_send(void *ctx, int, const uint8_t *frame, int len)
{
    auto *link = static_cast<StubLink *>(ctx);
    std::lock_guard<std::mutex> guard(link->lock);
    if (link->send_error != 0) {
        return link->send_error;
    }
    Bytes f(frame, frame + len);
    link->sent.push_back(f);
    link->wire.push_back(f);
    if (!link->answer) {
        return len;
    }
    if (!process(link, f)) {
        return len;
    }
    if (link->drop_next > 0) {
        link->drop_next--;
        return len;
    }
    if (link->tamper) {
        link->tamper(f);
    }
    if (!f.empty()) {
        link->pending.push_back(f);
        link->wire.push_back(f);
    }
    return len;
}

int stub_recv(void *ctx, int, uint8_t *buf, int cap, int timeout_us)
{
    auto *link = static_cast<StubLink *>(ctx);
    {
        std::lock_guard<std::mutex> guard(link->lock);
        std::deque<Bytes> *q = !link->forged.empty() ? &link->forged : &link->pending;
        if (!q->empty()) {
            Bytes f = q->front();
            q->pop_front();
            int n = static_cast<int>(std::min<size_t>(f.size(), static_cast<size_t>(cap)));
            memcpy(buf, f.data(), static_cast<size_t>(n));
            return n;
        }
    }
    if (link->real_time) {
        std::this_thread::sleep_for(std::chrono::microseconds(timeout_us));
    } else {
        link->now += timeout_us;
    }
    return 0;
}

void stub_close(void *, int) {}

// The service's clock while a link is installed: the link's virtual time,
// moved by the receive time-outs and the sleeps, or the system's for a
// threaded test that runs in real time.
bool virtual_time()
{
    return installed != nullptr && !installed->real_time;
}

int64_t stub_now()
{
    return virtual_time() ? installed->now.load() : os_system_clock.monotonic_us();
}

void stub_sleep_until(int64_t deadline_us)
{
    if (!virtual_time()) {
        os_system_clock.sleep_until_us(deadline_us);
        return;
    }
    int64_t now = installed->now.load();
    if (deadline_us > now) {
        installed->now += deadline_us - now;
    }
}

void stub_sleep_ms(uint32_t milliseconds)
{
    if (!virtual_time()) {
        os_system_clock.sleep_ms(milliseconds);
        return;
    }
    installed->now += static_cast<int64_t>(milliseconds) * 1000;
}

const EcNic stub_nic = {stub_open, stub_send, stub_recv, stub_close};
const OsClock stub_clock = {stub_now, os_system_clock.wall_us, stub_sleep_ms, stub_sleep_until};

void put_sii32(uint16_t *sii, int word, uint32_t v)
{
    sii[word] = static_cast<uint16_t>(v & 0xFFFF);
    sii[word + 1] = static_cast<uint16_t>(v >> 16);
}

} // namespace

void stub_install(StubLink *link)
{
    installed = link;
    EcBackend b{&stub_nic, link};
    ec_set_backend(&b);
    os_clock_set(&stub_clock);
}

void stub_uninstall()
{
    os_clock_set(nullptr);
    installed = nullptr;
    ec_set_backend(nullptr);
}

FakeSlave fake_slave(uint16_t mbx_size, uint32_t vendor, uint32_t product)
{
    FakeSlave s;
    uint16_t *sii = s.sii;
    sii[0x04] = 0;
    put_sii32(sii, 0x08, vendor);
    put_sii32(sii, 0x0A, product);
    put_sii32(sii, 0x0C, 0x00010000);
    put_sii32(sii, 0x0E, 0x00000042);
    sii[0x18] = 0x1000;
    sii[0x19] = mbx_size;
    sii[0x1A] = static_cast<uint16_t>(0x1000 + mbx_size);
    sii[0x1B] = mbx_size;
    sii[0x1C] = EC_MBXPROT_EOE;
    sii[0x3E] = 0x0007;
    sii[0x3F] = 1;
    // A category to step over, then SyncM with the two mailbox SMs.
    int w = 0x40;
    sii[w++] = 30; // General
    sii[w++] = 2;
    sii[w++] = 0x0101;
    sii[w++] = 0x0000;
    sii[w++] = EC_SII_CAT_SYNCM;
    sii[w++] = 8;
    sii[w++] = 0x1000;
    sii[w++] = mbx_size;
    sii[w++] = EC_SM_CTRL_MBX_WRITE; // control, status
    sii[w++] = 0x0101;               // enable, type mailbox out
    sii[w++] = static_cast<uint16_t>(0x1000 + mbx_size);
    sii[w++] = mbx_size;
    sii[w++] = EC_SM_CTRL_MBX_READ;
    sii[w++] = 0x0201; // enable, type mailbox in
    sii[w++] = EC_SII_CAT_END;
    for (; w < FAKE_SII_WORDS; ++w) {
        sii[w] = 0xFFFF;
    }
    set_al(s, EC_STATE_INIT, 0);
    return s;
}

void stub_line(StubLink *link, int n, uint16_t mbx_size)
{
    link->slaves.clear();
    for (int i = 0; i < n; ++i) {
        link->slaves.push_back(fake_slave(mbx_size, 0xABC, 0x1000u + static_cast<uint32_t>(i)));
    }
}

bool stub_write_pcap(StubLink *link, const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        return false;
    }
    uint8_t global[24] = {};
    ec_put32(global, 0xA1B2C3D4);
    ec_put16(global + 4, 2);
    ec_put16(global + 6, 4);
    ec_put32(global + 16, 65535);
    ec_put32(global + 20, 1); // Ethernet
    fwrite(global, 1, sizeof(global), fp);
    std::lock_guard<std::mutex> guard(link->lock);
    uint32_t n = 0;
    for (const Bytes &f : link->wire) {
        uint8_t rec[16];
        ec_put32(rec, 1000 + n / 1000);
        ec_put32(rec + 4, (n % 1000) * 1000);
        ec_put32(rec + 8, static_cast<uint32_t>(f.size()));
        ec_put32(rec + 12, static_cast<uint32_t>(f.size()));
        fwrite(rec, 1, sizeof(rec), fp);
        fwrite(f.data(), 1, f.size(), fp);
        n++;
    }
    return fclose(fp) == 0;
}

std::vector<SeenDgram> parse_frame(const Bytes &f)
{
    std::vector<SeenDgram> out;
    if (f.size() < EC_ETH_HEADER + EC_ECAT_HEADER) {
        return out;
    }
    size_t pos = EC_ETH_HEADER + EC_ECAT_HEADER;
    size_t end = pos + (ec_get16(&f[EC_ETH_HEADER]) & EC_ECAT_LEN_MASK);
    while (pos + EC_DGRAM_HEADER + EC_WKC_SIZE <= end && end <= f.size()) {
        const uint8_t *d = &f[pos];
        uint16_t lenf = ec_get16(d + 6);
        uint16_t len = lenf & EC_DGRAM_LEN_MASK;
        if (pos + EC_DGRAM_HEADER + len + EC_WKC_SIZE > end) {
            break;
        }
        out.push_back(SeenDgram{d[0], d[1], ec_get16(d + 2), ec_get16(d + 4),
                                Bytes(d + EC_DGRAM_HEADER, d + EC_DGRAM_HEADER + len),
                                ec_get16(d + EC_DGRAM_HEADER + len)});
        pos += EC_DGRAM_HEADER + len + EC_WKC_SIZE;
        if ((lenf & EC_DGRAM_MORE) == 0) {
            break;
        }
    }
    return out;
}

std::vector<SeenDgram> sent_dgrams(StubLink *link)
{
    std::lock_guard<std::mutex> guard(link->lock);
    std::vector<SeenDgram> all;
    for (const Bytes &f : link->sent) {
        for (SeenDgram &d : parse_frame(f)) {
            all.push_back(std::move(d));
        }
    }
    return all;
}

Bytes mbx_eoe(uint16_t frame_type, uint16_t info2, const Bytes &data, uint8_t counter, bool last)
{
    Bytes m(EC_MBX_HEADER + EC_EOE_HEADER + data.size(), 0);
    ec_put16(m.data(), static_cast<uint16_t>(EC_EOE_HEADER + data.size()));
    m[5] = static_cast<uint8_t>(EC_MBX_TYPE_EOE | (counter << EC_MBX_CNT_SHIFT));
    ec_put16(m.data() + 6, static_cast<uint16_t>(frame_type | (last ? EC_EOE_LAST_FRAGMENT : 0)));
    ec_put16(m.data() + 8, info2);
    std::copy(data.begin(), data.end(), m.begin() + EC_MBX_HEADER + EC_EOE_HEADER);
    return m;
}

Bytes mbx_error_reply(uint16_t code)
{
    Bytes m(EC_MBX_HEADER + 4, 0);
    ec_put16(m.data(), 4);
    m[5] = static_cast<uint8_t>(EC_MBX_TYPE_ERROR | (1 << EC_MBX_CNT_SHIFT));
    ec_put16(m.data() + 6, 0x0001); // service: mailbox error
    ec_put16(m.data() + 8, code);
    return m;
}

Bytes mbx_coe_emergency(uint16_t code)
{
    Bytes m(EC_MBX_HEADER + 10, 0);
    ec_put16(m.data(), 10);
    m[5] = static_cast<uint8_t>(EC_MBX_TYPE_COE | (1 << EC_MBX_CNT_SHIFT));
    ec_put16(m.data() + 6, static_cast<uint16_t>(EC_COE_EMERGENCY << EC_COE_SERVICE_SHIFT));
    ec_put16(m.data() + 8, code);
    return m;
}
