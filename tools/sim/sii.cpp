// The SII EEPROM image of a simulated slave (ETG.1000.6 table 16 for the
// fixed words, ETG.2010 for the categories).
#include <cstring>

#include "tools/sim/sim_internal.h"

namespace
{

constexpr const char *SII_STRINGS[] = {
    "EoE-Sim",             // 1: group and order number
    "Simulated EoE slave", // 2: device name
};
constexpr uint8_t SII_STRING_GROUP = 1;
constexpr uint8_t SII_STRING_NAME = 2;
// Physical ports in the general category: 4 bits per port, 1 = MII.
constexpr uint16_t SII_PHYSICAL_PORTS = 0x0011;

struct SiiWriter {
    uint16_t *words;
    size_t pos; // next word
};

void put_word(SiiWriter *w, uint16_t value)
{
    if (w->pos < SII_WORDS) {
        w->words[w->pos] = value;
    }
    ++w->pos;
}

void put_u32(uint16_t *words, size_t at, uint32_t value)
{
    words[at] = static_cast<uint16_t>(value);
    words[at + 1] = static_cast<uint16_t>(value >> 16);
}

// Writes a category: header (type, size in words) and `len` bytes of data,
// padded to whole words.
void put_category(SiiWriter *w, uint16_t type, const uint8_t *data, size_t len)
{
    const size_t words = (len + 1) / 2;
    put_word(w, type);
    put_word(w, static_cast<uint16_t>(words));
    for (size_t i = 0; i < words; ++i) {
        const uint8_t lo = data[2 * i];
        const uint8_t hi = 2 * i + 1 < len ? data[2 * i + 1] : 0;
        put_word(w, static_cast<uint16_t>(lo | (hi << 8)));
    }
}

size_t build_strings(uint8_t *out, size_t cap)
{
    size_t n = 0;
    out[n++] = static_cast<uint8_t>(sizeof(SII_STRINGS) / sizeof(SII_STRINGS[0]));
    for (const char *s : SII_STRINGS) {
        const size_t len = std::strlen(s);
        if (n + 1 + len > cap) {
            break;
        }
        out[n++] = static_cast<uint8_t>(len);
        std::memcpy(out + n, s, len);
        n += len;
    }
    return n;
}

void put_sync_manager(uint8_t *p, uint16_t start, uint16_t len, uint8_t control, uint8_t type)
{
    p[0] = static_cast<uint8_t>(start);
    p[1] = static_cast<uint8_t>(start >> 8);
    p[2] = static_cast<uint8_t>(len);
    p[3] = static_cast<uint8_t>(len >> 8);
    p[4] = control;
    p[5] = 0; // status (unused in the image)
    p[6] = SII_SM_ENABLE;
    p[7] = type;
}

} // namespace

uint8_t sim_sii_crc(const uint16_t *words)
{
    uint8_t crc = SII_CRC_INIT;
    for (size_t i = 0; i < SII_CHECKSUM * 2; ++i) {
        const uint16_t w = words[i / 2];
        crc ^= static_cast<uint8_t>(i % 2 == 0 ? w : w >> 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ SII_CRC_POLY : crc << 1);
        }
    }
    return crc;
}

void sim_sii_build(SimSlave *slave)
{
    uint16_t *w = slave->sii;
    std::memset(w, 0xFF, sizeof(slave->sii)); // unprogrammed EEPROM reads 0xFFFF
    std::memset(w, 0, SII_CATEGORIES * sizeof(uint16_t));
    w[SII_PDI_CONTROL] = SII_PDI_SPI;
    w[SII_STATION_ALIAS] = 0;
    w[SII_CHECKSUM] = sim_sii_crc(w);
    put_u32(w, SII_VENDOR_ID, SIM_VENDOR_ID);
    put_u32(w, SII_PRODUCT_CODE, SIM_PRODUCT_CODE);
    put_u32(w, SII_REVISION, SIM_REVISION);
    put_u32(w, SII_SERIAL, SIM_SERIAL_BASE + static_cast<uint32_t>(slave->position));

    const uint16_t size = static_cast<uint16_t>(slave->mbx_size);
    const uint16_t rx_offset = static_cast<uint16_t>(SIM_MBX_START);
    const uint16_t tx_offset = static_cast<uint16_t>(SIM_MBX_START + slave->mbx_size);
    w[SII_BOOT_RX_MBX_OFFSET] = rx_offset;
    w[SII_BOOT_RX_MBX_SIZE] = size;
    w[SII_BOOT_TX_MBX_OFFSET] = tx_offset;
    w[SII_BOOT_TX_MBX_SIZE] = size;
    w[SII_STD_RX_MBX_OFFSET] = rx_offset;
    w[SII_STD_RX_MBX_SIZE] = size;
    w[SII_STD_TX_MBX_OFFSET] = tx_offset;
    w[SII_STD_TX_MBX_SIZE] = size;
    w[SII_MBX_PROTOCOLS] = SII_MBX_PROTO_EOE;
    w[SII_EEPROM_SIZE] = SII_SIZE_WORD_VALUE;
    w[SII_VERSION_WORD] = SII_VERSION;

    SiiWriter out{w, SII_CATEGORIES};

    uint8_t strings[128];
    const size_t strings_len = build_strings(strings, sizeof(strings));
    put_category(&out, SII_CAT_STRINGS, strings, strings_len);

    uint8_t general[SII_GENERAL_BYTES] = {};
    general[0] = SII_STRING_GROUP; // group
    general[1] = 0;                // image
    general[2] = SII_STRING_GROUP; // order
    general[3] = SII_STRING_NAME;  // name
    general[7] = SII_GENERAL_EOE_ENABLED;
    general[14] = SII_STRING_GROUP; // group (compatibility copy)
    general[16] = static_cast<uint8_t>(SII_PHYSICAL_PORTS);
    general[17] = static_cast<uint8_t>(SII_PHYSICAL_PORTS >> 8);
    put_category(&out, SII_CAT_GENERAL, general, sizeof(general));

    const uint8_t fmmu[2] = {SII_FMMU_MBX_STATE, SII_FMMU_UNUSED};
    put_category(&out, SII_CAT_FMMU, fmmu, sizeof(fmmu));

    uint8_t syncm[2 * SM_REG_SIZE];
    put_sync_manager(syncm, rx_offset, size, SM_CONTROL_WRITE_MBX, SII_SM_TYPE_MBX_OUT);
    put_sync_manager(syncm + SM_REG_SIZE, tx_offset, size, SM_CONTROL_READ_MBX, SII_SM_TYPE_MBX_IN);
    put_category(&out, SII_CAT_SYNCM, syncm, sizeof(syncm));

    put_word(&out, SII_CAT_END);
}
