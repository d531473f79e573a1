// The ESC as the EtherCAT side sees it: register space with its write
// rules, process RAM behind the sync managers, FMMUs, the EEPROM interface
// and the distributed-clock latches (ESC datasheet section II).
#include <algorithm>
#include <cstring>

#include "tools/sim/sim_internal.h"
#include "tools/sim/wire.h"

namespace
{

struct RegRange {
    uint16_t start;
    uint16_t end; // exclusive
    uint8_t mask; // bits the ECAT side may write
};

// Plain read/write registers; everything else below 0x1000 is read-only or
// handled by a rule of its own in write_register.
constexpr RegRange ECAT_WRITABLE[] = {
    {REG_STATION_ADDR, REG_STATION_ADDR + 2, 0xFF},
    {REG_WRITE_ENABLE, REG_WRITE_ENABLE + 1, 0x01},
    {REG_WRITE_PROTECT, REG_WRITE_PROTECT + 1, 0x01},
    {REG_DL_CONTROL, REG_DL_CONTROL + 4, 0xFF},
    {REG_PHYS_RW_OFFSET, REG_PHYS_RW_OFFSET + 2, 0xFF},
    {REG_AL_CONTROL, REG_AL_CONTROL + 2, 0xFF},
    {REG_ECAT_EVENT_MASK, REG_ECAT_EVENT_MASK + 2, 0xFF},
    {REG_WD_DIVIDER, REG_WD_DIVIDER + 2, 0xFF},
    {REG_WD_TIME_PDI, REG_WD_TIME_PDI + 2, 0xFF},
    {REG_WD_TIME_PD, REG_WD_TIME_PD + 2, 0xFF},
    {REG_EEPROM_CONFIG, REG_EEPROM_CONFIG + 1, 0x03},
    {REG_EEPROM_ADDRESS, REG_EEPROM_END, 0xFF},
    {REG_MII_START, REG_MII_END, 0xFF},
    {REG_FMMU_BASE, REG_FMMU_BASE + ESC_FMMUS *FMMU_REG_SIZE, 0xFF},
    {REG_DC_TIME_OFFSET, REG_DC_TIME_DIFF, 0xFF}, // offset and delay
    {REG_DC_SPEED_START, REG_DC_SPEED_START + 2, 0xFF},
    {REG_DC_FILTER_DEPTH, REG_DC_FILTER_DEPTH + 2, 0xFF},
    {REG_DC_SYNC_START, REG_DC_SYNC_END, 0xFF},
    {REG_DIGITAL_IO, ESC_REG_SPACE, 0xFF},
};

constexpr uint32_t SM_REG_END = REG_SM_BASE + ESC_SYNCMANAGERS * SM_REG_SIZE;

// Effects of one write access, applied once all its bytes are stored.
struct WriteEffects {
    bool eeprom_high_written;
    bool eeprom_low_written;
    uint8_t eeprom_bytes[2];
    bool dc_latch;
    bool dc_system_time;
    uint8_t system_time[8];
    uint8_t system_time_mask; // which of the 8 bytes were written
    bool reset;
};

bool in_memory(uint32_t addr, size_t len)
{
    return len <= ESC_MEMORY_SIZE && addr <= ESC_MEMORY_SIZE - len;
}

uint8_t writable_mask(uint32_t addr)
{
    for (const RegRange &r : ECAT_WRITABLE) {
        if (addr >= r.start && addr < r.end) {
            return r.mask;
        }
    }
    return 0;
}

uint8_t *sm_reg(SimSlave *s, int sm)
{
    return s->mem + REG_SM_BASE + static_cast<size_t>(sm) * SM_REG_SIZE;
}

const uint8_t *sm_reg(const SimSlave *s, int sm)
{
    return s->mem + REG_SM_BASE + static_cast<size_t>(sm) * SM_REG_SIZE;
}

bool sm_enabled(const SimSlave *s, int sm)
{
    return (sm_reg(s, sm)[SM_ACTIVATE] & SM_ACT_ENABLE) != 0;
}

uint8_t sm_active_mask(const SimSlave *s)
{
    uint8_t mask = 0;
    for (int sm = 0; sm < ESC_SYNCMANAGERS; ++sm) {
        if (sm_enabled(s, sm)) {
            mask = static_cast<uint8_t>(mask | (1u << sm));
        }
    }
    return mask;
}

// Mailbox-mode sync manager covering `addr`, or the start of the next
// mailbox window above it (`next`, ESC_MEMORY_SIZE when none).
int mailbox_window_at(const SimSlave *s, uint32_t addr, uint32_t *ws, uint32_t *we, uint32_t *next)
{
    *next = ESC_MEMORY_SIZE;
    for (int sm = 0; sm < ESC_SYNCMANAGERS; ++sm) {
        uint32_t start = 0;
        uint32_t len = 0;
        if (!esc_sm_window(s, sm, &start, &len)) {
            continue;
        }
        if (addr >= start && addr < start + len) {
            *ws = start;
            *we = start + len;
            return sm;
        }
        if (start > addr && start < *next) {
            *next = start;
        }
    }
    return -1;
}

bool sm_writes_from_ecat(const SimSlave *s, int sm)
{
    return (sm_reg(s, sm)[SM_CONTROL] & SM_DIR_MASK) == SM_DIR_WRITE;
}

void write_sm_register(SimSlave *s, uint32_t addr, uint8_t value, uint8_t active_before)
{
    const int sm = static_cast<int>((addr - REG_SM_BASE) / SM_REG_SIZE);
    const size_t offset = (addr - REG_SM_BASE) % SM_REG_SIZE;
    uint8_t *reg = sm_reg(s, sm);
    if (offset < SM_LOCKED_BYTES) {
        // Start, length and control are locked while the SM is enabled.
        if ((active_before & (1u << sm)) == 0) {
            reg[offset] = value;
        }
        return;
    }
    if (offset != SM_ACTIVATE) {
        return; // status and PDI control are written by the slave only
    }
    const bool was_on = (reg[SM_ACTIVATE] & SM_ACT_ENABLE) != 0;
    reg[SM_ACTIVATE] = value;
    const bool now_on = (value & SM_ACT_ENABLE) != 0;
    if (was_on != now_on) {
        // Switching an SM on or off empties its buffer. An unread reply is
        // kept by the firmware and offered again.
        if (sm == SM_READ_MBX && (reg[SM_STATUS] & SM_STATUS_MBX_FULL) != 0 && s->current.len > 0 &&
            s->deferred.len == 0) {
            s->deferred = s->current;
        }
        if (sm == SM_READ_MBX) {
            s->current.len = 0;
        }
        reg[SM_STATUS] = 0;
    }
}

void clear_range(SimSlave *s, uint32_t start, uint32_t end)
{
    std::memset(s->mem + start, 0, end - start);
}

void write_register(SimSlave *s, uint32_t addr, uint8_t value, uint8_t active_before,
                    WriteEffects *fx)
{
    const bool eeprom_busy = (get_le16(s->mem + REG_EEPROM_CONTROL) & EEP_BUSY) != 0;
    if (addr >= REG_SM_BASE && addr < SM_REG_END) {
        write_sm_register(s, addr, value, active_before);
        return;
    }
    if (addr >= REG_RX_ERROR && addr < REG_PROC_UNIT_ERROR) {
        // Writing any RX error counter clears all of them.
        clear_range(s, REG_RX_ERROR, REG_PROC_UNIT_ERROR);
        return;
    }
    if (addr == REG_PROC_UNIT_ERROR || addr == REG_PDI_ERROR ||
        (addr >= REG_WD_COUNTER && addr < REG_WD_COUNTER + 2)) {
        s->mem[addr] = 0;
        return;
    }
    if (addr >= REG_LOST_LINK && addr < REG_LOST_LINK + 4) {
        clear_range(s, REG_LOST_LINK, REG_LOST_LINK + 4);
        return;
    }
    if (addr == REG_ESC_RESET) {
        s->mem[addr] = value;
        if (value == ESC_RESET_SEQ[s->reset_step]) {
            ++s->reset_step;
        } else {
            s->reset_step = value == ESC_RESET_SEQ[0] ? 1 : 0;
        }
        if (s->reset_step == static_cast<int>(sizeof(ESC_RESET_SEQ))) {
            s->reset_step = 0;
            fx->reset = true;
        }
        return;
    }
    if (addr == REG_EEPROM_CONTROL || addr == REG_EEPROM_CONTROL + 1) {
        if (eeprom_busy) {
            return; // commands are ignored while one runs
        }
        fx->eeprom_bytes[addr - REG_EEPROM_CONTROL] = value;
        if (addr == REG_EEPROM_CONTROL) {
            fx->eeprom_low_written = true;
        } else {
            fx->eeprom_high_written = true;
        }
        return;
    }
    if (addr >= REG_EEPROM_ADDRESS && addr < REG_EEPROM_END && eeprom_busy) {
        return;
    }
    if (addr >= REG_DC_RECV_TIME_P0 && addr < REG_DC_RECV_TIME_P0 + 4) {
        fx->dc_latch = true;
        return;
    }
    if (addr >= REG_DC_SYSTEM_TIME && addr < REG_DC_SYSTEM_TIME + 8) {
        const size_t i = addr - REG_DC_SYSTEM_TIME;
        fx->dc_system_time = true;
        fx->system_time[i] = value;
        fx->system_time_mask = static_cast<uint8_t>(fx->system_time_mask | (1u << i));
        return;
    }
    const uint8_t mask = writable_mask(addr);
    if (mask == 0) {
        return;
    }
    s->mem[addr] = static_cast<uint8_t>((s->mem[addr] & ~mask) | (value & mask));
    if (addr >= REG_AL_CONTROL && addr < REG_AL_CONTROL + 2) {
        s->al_request_pending = true;
    }
}

void eeprom_fill_data(SimSlave *s, uint32_t word)
{
    const size_t words = s->eeprom_read8 ? 4 : 2;
    for (size_t i = 0; i < words; ++i) {
        const uint32_t w = word + static_cast<uint32_t>(i);
        // Words past the end read as an unprogrammed EEPROM.
        const uint16_t value = w < SII_WORDS ? s->sii[w] : 0xFFFF;
        put_le16(s->mem + REG_EEPROM_DATA + 2 * i, value);
    }
}

void eeprom_command(SimSlave *s, const WriteEffects *fx)
{
    const uint16_t written = static_cast<uint16_t>(
        (fx->eeprom_low_written ? fx->eeprom_bytes[0] : 0) | (fx->eeprom_bytes[1] << 8));
    uint16_t ctrl = get_le16(s->mem + REG_EEPROM_CONTROL);
    ctrl = static_cast<uint16_t>(ctrl & ~(EEP_ERR_ACK_CMD | EEP_ERR_WRITE_ENABLE | EEP_CMD_MASK));
    const uint16_t cmd = written & EEP_CMD_MASK;
    const uint32_t word = get_le32(s->mem + REG_EEPROM_ADDRESS);
    bool started = false;
    switch (cmd) {
    case EEP_CMD_IDLE:
        break; // clears the error bits
    case EEP_CMD_READ:
        if (word >= SII_WORDS) {
            ctrl |= EEP_ERR_ACK_CMD; // no EEPROM acknowledge for that address
        } else {
            eeprom_fill_data(s, word);
            started = true;
        }
        break;
    case EEP_CMD_WRITE:
        if ((written & EEP_WRITE_ENABLE) == 0) {
            ctrl |= EEP_ERR_WRITE_ENABLE;
        } else if (word >= SII_WORDS) {
            ctrl |= EEP_ERR_ACK_CMD;
        } else {
            s->sii[word] = get_le16(s->mem + REG_EEPROM_DATA);
            started = true;
        }
        break;
    case EEP_CMD_RELOAD:
        put_le16(s->mem + REG_STATION_ALIAS, s->sii[SII_STATION_ALIAS]);
        started = true;
        break;
    default:
        ctrl |= EEP_ERR_ACK_CMD; // not a valid command
        break;
    }
    if (started) {
        ctrl = static_cast<uint16_t>(ctrl | EEP_BUSY | cmd);
        s->eep_busy_since = s->frame_time_ns;
        s->eep_busy_reads = 0;
    }
    put_le16(s->mem + REG_EEPROM_CONTROL, ctrl);
}

int64_t local_time(const SimSlave *s, int64_t t)
{
    return t + s->clock_offset_ns;
}

void dc_latch(SimSlave *s)
{
    const int64_t t0 = local_time(s, s->frame_time_ns);
    put_le32(s->mem + REG_DC_RECV_TIME_P0, static_cast<uint32_t>(t0));
    if (s->has_next) {
        put_le32(s->mem + REG_DC_RECV_TIME_P1,
                 static_cast<uint32_t>(local_time(s, s->return_time_ns)));
    }
    put_le64(s->mem + REG_DC_RECV_TIME_PU, static_cast<uint64_t>(t0));
}

void dc_system_time_written(SimSlave *s, const WriteEffects *fx)
{
    // The written value is the reference clock's time; the ESC keeps the
    // difference to its own copy (bit 31: own copy is smaller).
    uint8_t bytes[8];
    std::memcpy(bytes, s->mem + REG_DC_SYSTEM_TIME, sizeof(bytes));
    for (int i = 0; i < 8; ++i) {
        if ((fx->system_time_mask & (1u << i)) != 0) {
            bytes[i] = fx->system_time[i];
        }
    }
    const uint32_t received = get_le32(bytes) + get_le32(s->mem + REG_DC_TIME_DELAY);
    const uint32_t own = get_le32(s->mem + REG_DC_SYSTEM_TIME);
    const uint32_t diff = own >= received ? own - received : (received - own) | DC_DIFF_SIGN;
    put_le32(s->mem + REG_DC_TIME_DIFF, diff);
}

void apply_write_effects(SimSlave *s, const WriteEffects *fx)
{
    if (fx->eeprom_high_written) {
        eeprom_command(s, fx);
    }
    if (fx->dc_latch) {
        dc_latch(s);
    }
    if (fx->dc_system_time) {
        dc_system_time_written(s, fx);
    }
    if (fx->reset) {
        esc_power_on(s);
    }
}

void write_registers(SimSlave *s, uint32_t addr, const uint8_t *src, size_t len)
{
    WriteEffects fx{};
    const uint8_t active_before = sm_active_mask(s);
    for (size_t i = 0; i < len; ++i) {
        write_register(s, addr + static_cast<uint32_t>(i), src[i], active_before, &fx);
    }
    apply_write_effects(s, &fx);
}

void eeprom_status_read(SimSlave *s)
{
    uint16_t ctrl = get_le16(s->mem + REG_EEPROM_CONTROL);
    if ((ctrl & EEP_BUSY) == 0) {
        return;
    }
    if (s->eep_busy_reads >= SIM_EEPROM_BUSY_READS &&
        s->frame_time_ns - s->eep_busy_since >= SIM_EEPROM_BUSY_NS) {
        ctrl = static_cast<uint16_t>(ctrl & ~(EEP_BUSY | EEP_CMD_MASK));
        put_le16(s->mem + REG_EEPROM_CONTROL, ctrl);
        return;
    }
    ++s->eep_busy_reads;
}

void read_registers(SimSlave *s, uint32_t addr, uint8_t *dst, size_t len)
{
    const uint32_t end = addr + static_cast<uint32_t>(len);
    if (addr <= REG_EEPROM_CONTROL + 1 && end > REG_EEPROM_CONTROL + 1) {
        eeprom_status_read(s);
    }
    std::memcpy(dst, s->mem + addr, len);
}

bool write_ram(SimSlave *s, uint32_t addr, const uint8_t *src, size_t len)
{
    bool ok = true;
    const uint32_t end = addr + static_cast<uint32_t>(len);
    uint32_t pos = addr;
    while (pos < end) {
        uint32_t ws = 0;
        uint32_t we = 0;
        uint32_t next = 0;
        const int sm = mailbox_window_at(s, pos, &ws, &we, &next);
        if (sm < 0) {
            const uint32_t stop = std::min(end, next);
            std::memcpy(s->mem + pos, src + (pos - addr), stop - pos);
            pos = stop;
            continue;
        }
        const uint32_t stop = std::min(end, we);
        uint8_t *reg = sm_reg(s, sm);
        if (!sm_writes_from_ecat(s, sm) || (reg[SM_STATUS] & SM_STATUS_MBX_FULL) != 0) {
            ok = false; // a read mailbox, or a full write mailbox
        } else {
            std::memcpy(s->mem + pos, src + (pos - addr), stop - pos);
            if (stop == we) {
                // The last byte closes the buffer: mailbox full.
                reg[SM_STATUS] =
                    static_cast<uint8_t>(reg[SM_STATUS] | SM_STATUS_MBX_FULL | SM_STATUS_IRQ_WRITE);
                if (sm == SM_WRITE_MBX) {
                    s->mbx_written = true;
                }
            }
        }
        pos = stop;
    }
    return ok;
}

bool read_ram(SimSlave *s, uint32_t addr, uint8_t *dst, size_t len)
{
    bool ok = true;
    const uint32_t end = addr + static_cast<uint32_t>(len);
    uint32_t pos = addr;
    while (pos < end) {
        uint32_t ws = 0;
        uint32_t we = 0;
        uint32_t next = 0;
        const int sm = mailbox_window_at(s, pos, &ws, &we, &next);
        if (sm < 0) {
            const uint32_t stop = std::min(end, next);
            std::memcpy(dst + (pos - addr), s->mem + pos, stop - pos);
            pos = stop;
            continue;
        }
        const uint32_t stop = std::min(end, we);
        uint8_t *reg = sm_reg(s, sm);
        if (sm_writes_from_ecat(s, sm)) {
            std::memcpy(dst + (pos - addr), s->mem + pos, stop - pos);
        } else if ((reg[SM_STATUS] & SM_STATUS_MBX_FULL) == 0) {
            ok = false; // empty read mailbox
        } else {
            std::memcpy(dst + (pos - addr), s->mem + pos, stop - pos);
            if (stop == we) {
                // The last byte read empties the mailbox.
                reg[SM_STATUS] = static_cast<uint8_t>((reg[SM_STATUS] & ~SM_STATUS_MBX_FULL) |
                                                      SM_STATUS_IRQ_READ);
                if (sm == SM_READ_MBX) {
                    s->mbx_read = true;
                }
            }
        }
        pos = stop;
    }
    return ok;
}

// One FMMU's share of a logical access; returns true when it mapped bytes.
bool fmmu_map(SimSlave *s, const uint8_t *f, bool to_esc, uint32_t logical, uint8_t *data,
              size_t len, bool *refused)
{
    const uint64_t f_lo = get_le32(f + FMMU_LOG_START);
    const uint64_t f_len = get_le16(f + FMMU_LENGTH);
    const uint64_t d_lo = logical;
    const uint64_t lo = std::max(f_lo, d_lo);
    const uint64_t hi = std::min(f_lo + f_len, d_lo + len);
    if (f_len == 0 || lo >= hi) {
        return false;
    }
    const uint8_t start_bit = f[FMMU_LOG_START_BIT] & FMMU_BIT_MASK;
    const uint8_t stop_bit = f[FMMU_LOG_STOP_BIT] & FMMU_BIT_MASK;
    const uint8_t phys_bit = f[FMMU_PHYS_START_BIT] & FMMU_BIT_MASK;
    const uint32_t phys = get_le16(f + FMMU_PHYS_START);
    if (start_bit == 0 && stop_bit == FMMU_BIT_MASK && phys_bit == 0) {
        const uint32_t p = phys + static_cast<uint32_t>(lo - f_lo);
        uint8_t *d = data + (lo - d_lo);
        const size_t n = static_cast<size_t>(hi - lo);
        if (!in_memory(p, n)) {
            return false;
        }
        const bool ok = to_esc ? esc_write(s, p, d, n) : esc_read(s, p, d, n);
        if (!ok) {
            *refused = true;
        }
        return ok;
    }
    // Bit-wise mapping: logical bit first..last onto physical bits from phys_bit.
    const uint64_t first = f_lo * 8 + start_bit;
    const uint64_t last = (f_lo + f_len - 1) * 8 + stop_bit;
    bool mapped = false;
    for (uint64_t b = lo * 8; b < hi * 8; ++b) {
        if (b < first || b > last) {
            continue;
        }
        const uint64_t pb = static_cast<uint64_t>(phys) * 8 + phys_bit + (b - first);
        if (pb / 8 >= ESC_MEMORY_SIZE) {
            break;
        }
        uint8_t *dbyte = data + (b / 8 - d_lo);
        uint8_t *pbyte = s->mem + pb / 8;
        const uint8_t dmask = static_cast<uint8_t>(1u << (b % 8));
        const uint8_t pmask = static_cast<uint8_t>(1u << (pb % 8));
        if (to_esc) {
            *pbyte = static_cast<uint8_t>((*dbyte & dmask) ? (*pbyte | pmask) : (*pbyte & ~pmask));
        } else {
            *dbyte = static_cast<uint8_t>((*pbyte & pmask) ? (*dbyte | dmask) : (*dbyte & ~dmask));
        }
        mapped = true;
    }
    return mapped;
}

uint16_t dl_status_for(bool has_next)
{
    uint16_t v = DL_PDI_OPERATIONAL | DL_LINK_PORT0 | DL_COMM_PORT0 | DL_LOOP_PORT2 | DL_LOOP_PORT3;
    if (has_next) {
        v |= DL_LINK_PORT1 | DL_COMM_PORT1;
    } else {
        v |= DL_LOOP_PORT1; // no link behind it: port 1 closed, the frame turns here
    }
    return v;
}

} // namespace

bool esc_sm_window(const SimSlave *s, int sm, uint32_t *start, uint32_t *len)
{
    const uint8_t *reg = sm_reg(s, sm);
    if ((reg[SM_ACTIVATE] & SM_ACT_ENABLE) == 0 ||
        (reg[SM_CONTROL] & SM_MODE_MASK) != SM_MODE_MAILBOX) {
        return false;
    }
    *start = get_le16(reg + SM_START);
    *len = get_le16(reg + SM_LENGTH);
    return *len > 0 && *start >= ESC_RAM_START && in_memory(*start, *len);
}

bool esc_sm_full(const SimSlave *s, int sm)
{
    return (sm_reg(s, sm)[SM_STATUS] & SM_STATUS_MBX_FULL) != 0;
}

void esc_sm_set_full(SimSlave *s, int sm, bool full)
{
    uint8_t *reg = sm_reg(s, sm);
    if (full) {
        reg[SM_STATUS] =
            static_cast<uint8_t>((reg[SM_STATUS] | SM_STATUS_MBX_FULL) & ~SM_STATUS_IRQ_READ);
    } else {
        reg[SM_STATUS] =
            static_cast<uint8_t>(reg[SM_STATUS] & ~(SM_STATUS_MBX_FULL | SM_STATUS_IRQ_WRITE));
    }
}

bool esc_read(SimSlave *s, uint32_t addr, uint8_t *dst, size_t len)
{
    if (!in_memory(addr, len)) {
        return false;
    }
    const uint32_t end = addr + static_cast<uint32_t>(len);
    if (addr < ESC_REG_SPACE) {
        const uint32_t stop = std::min(end, ESC_REG_SPACE);
        read_registers(s, addr, dst, stop - addr);
    }
    bool ok = true;
    if (end > ESC_RAM_START) {
        const uint32_t from = std::max(addr, ESC_RAM_START);
        ok = read_ram(s, from, dst + (from - addr), end - from);
    }
    return ok;
}

bool esc_write(SimSlave *s, uint32_t addr, const uint8_t *src, size_t len)
{
    if (!in_memory(addr, len)) {
        return false;
    }
    const uint32_t end = addr + static_cast<uint32_t>(len);
    if (addr < ESC_REG_SPACE) {
        const uint32_t stop = std::min(end, ESC_REG_SPACE);
        write_registers(s, addr, src, stop - addr);
    }
    bool ok = true;
    if (end > ESC_RAM_START) {
        const uint32_t from = std::max(addr, ESC_RAM_START);
        ok = write_ram(s, from, src + (from - addr), end - from);
    }
    return ok;
}

uint16_t esc_logical(SimSlave *s, uint8_t cmd, uint32_t logical, uint8_t *data, size_t len)
{
    const bool reads = cmd == CMD_LRD || cmd == CMD_LRW;
    const bool writes = cmd == CMD_LWR || cmd == CMD_LRW;
    bool read_hit = false;
    bool write_hit = false;
    bool refused = false;
    // Outputs take the frame's data as it arrived, so writes go first.
    for (int pass = 0; pass < 2; ++pass) {
        const bool to_esc = pass == 0;
        if ((to_esc && !writes) || (!to_esc && !reads)) {
            continue;
        }
        for (int i = 0; i < ESC_FMMUS; ++i) {
            const uint8_t *f = s->mem + REG_FMMU_BASE + static_cast<size_t>(i) * FMMU_REG_SIZE;
            const uint8_t type = f[FMMU_TYPE];
            if ((f[FMMU_ACTIVATE] & 0x01) == 0) {
                continue;
            }
            if ((to_esc && (type & FMMU_TYPE_WRITE) == 0) ||
                (!to_esc && (type & FMMU_TYPE_READ) == 0)) {
                continue;
            }
            if (fmmu_map(s, f, to_esc, logical, data, len, &refused)) {
                (to_esc ? write_hit : read_hit) = true;
            }
        }
    }
    if (refused) {
        return 0;
    }
    uint16_t wkc = 0;
    if (read_hit) {
        wkc = static_cast<uint16_t>(wkc + WKC_READ);
    }
    if (write_hit) {
        wkc = static_cast<uint16_t>(wkc + (cmd == CMD_LRW ? WKC_RW_WRITE : WKC_WRITE));
    }
    return wkc;
}

void esc_set_links(SimSlave *s, bool has_next)
{
    s->has_next = has_next;
    put_le16(s->mem + REG_DL_STATUS, dl_status_for(has_next));
}

uint16_t esc_station_address(const SimSlave *s)
{
    return get_le16(s->mem + REG_STATION_ADDR);
}

bool esc_address_matches(const SimSlave *s, uint16_t adp)
{
    if (adp == esc_station_address(s)) {
        return true;
    }
    return (s->mem[REG_DL_CONTROL_ALIAS] & 0x01) != 0 &&
           adp == get_le16(s->mem + REG_STATION_ALIAS);
}

void esc_frame_start(SimSlave *s)
{
    const uint64_t system_time = static_cast<uint64_t>(local_time(s, s->frame_time_ns)) +
                                 get_le64(s->mem + REG_DC_TIME_OFFSET);
    put_le64(s->mem + REG_DC_SYSTEM_TIME, system_time);
}

void esc_power_on(SimSlave *s)
{
    std::memset(s->mem, 0, sizeof(s->mem));
    s->mem[REG_TYPE] = ESC_TYPE;
    s->mem[REG_REVISION] = ESC_REVISION;
    put_le16(s->mem + REG_BUILD, ESC_BUILD);
    s->mem[REG_FMMU_COUNT] = ESC_FMMUS;
    s->mem[REG_SM_COUNT] = ESC_SYNCMANAGERS;
    s->mem[REG_RAM_SIZE] = static_cast<uint8_t>(ESC_RAM_KIB);
    s->mem[REG_PORT_DESC] = ESC_PORT_DESC;
    put_le16(s->mem + REG_FEATURES, ESC_FEATURES);
    put_le16(s->mem + REG_STATION_ALIAS, s->sii[SII_STATION_ALIAS]);
    s->mem[REG_DL_CONTROL] = ESC_DL_CONTROL_FORWARDING;
    s->mem[REG_DL_CONTROL + 2] = ESC_DL_CONTROL_RX_FIFO;
    put_le16(s->mem + REG_DL_STATUS, dl_status_for(s->has_next));
    put_le16(s->mem + REG_AL_CONTROL, AL_STATE_INIT);
    put_le16(s->mem + REG_AL_STATUS, AL_STATE_INIT);
    put_le16(s->mem + REG_PDI_CONTROL, s->sii[SII_PDI_CONTROL]);
    put_le16(s->mem + REG_EEPROM_CONTROL,
             static_cast<uint16_t>((s->eeprom_read8 ? EEP_READ_8_BYTES : 0) | EEP_TWO_ADDR_BYTES));
    put_le16(s->mem + REG_WD_DIVIDER, ESC_WD_DIVIDER);
    put_le16(s->mem + REG_WD_TIME_PDI, ESC_WD_TIME);
    put_le16(s->mem + REG_WD_TIME_PD, ESC_WD_TIME);
    put_le16(s->mem + REG_DC_SPEED_START, ESC_DC_SPEED_START);
    s->mem[REG_DC_FILTER_DEPTH] = ESC_DC_SYSTIME_FILTER;
    s->mem[REG_DC_FILTER_DEPTH + 1] = ESC_DC_SPEED_FILTER;
    s->al_request_pending = false;
    s->mbx_written = false;
    s->mbx_read = false;
    s->eep_busy_since = 0;
    s->eep_busy_reads = 0;
    s->reset_step = 0;
    fw_reset_mailboxes(s);
}
