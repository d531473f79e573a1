#include "tools/ctl/ctl_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "tools/ctl/ctl_usage.h"

namespace
{

constexpr CtlCommandInfo COMMAND_TABLE[] = {
    {"init", CMD_MASTER_INIT, CTL_REPLY_RESULT, CTL_TIMEOUT_INIT_MS},
    {"close", CMD_MASTER_CLOSE, CTL_REPLY_RESULT, CTL_TIMEOUT_CLOSE_MS},
    {"count", CMD_SLAVE_COUNT, CTL_REPLY_COUNT, CTL_TIMEOUT_OTHER_MS},
    {"set-slave", CMD_EOE_SET_SLAVE, CTL_REPLY_RESULT, CTL_TIMEOUT_OTHER_MS},
    {"clear", CMD_EOE_CLEAR, CTL_REPLY_RESULT, CTL_TIMEOUT_OTHER_MS},
    {"start", CMD_EOE_START, CTL_REPLY_RESULT, CTL_TIMEOUT_START_MS},
    {"stop", CMD_EOE_STOP, CTL_REPLY_RESULT, CTL_TIMEOUT_STOP_MS},
    {"status", CMD_STATUS, CTL_REPLY_STATUS, CTL_TIMEOUT_OTHER_MS},
};

struct ResultName {
    int32_t result;
    const char *name;
};

constexpr ResultName RESULT_NAMES[] = {
    {RESULT_OK, "OK"},
    {RESULT_MASTER_INIT_FAILED, "RESULT_MASTER_INIT_FAILED"},
    {RESULT_EOE_CONFIG_FAILED, "RESULT_EOE_CONFIG_FAILED"},
    {RESULT_SLAVE_STATE_INVALID, "RESULT_SLAVE_STATE_INVALID"},
    {RESULT_UNKNOWN_COMMAND, "RESULT_UNKNOWN_COMMAND"},
};

struct StateName {
    uint32_t state;
    const char *name;
};

constexpr StateName STATE_NAMES[] = {
    {CTL_STATE_NONE, "none"}, {CTL_STATE_INIT, "INIT"},       {CTL_STATE_PRE_OP, "PRE-OP"},
    {CTL_STATE_BOOT, "BOOT"}, {CTL_STATE_SAFE_OP, "SAFE-OP"}, {CTL_STATE_OP, "OP"},
};

constexpr uint32_t BYTE_MASK = 0xFF;
constexpr int DECIMAL_BASE = 10;
constexpr int HEX_BASE = 16;
constexpr int HEX_LETTER_OFFSET = 10;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int hex_digit(char c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + HEX_LETTER_OFFSET;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + HEX_LETTER_OFFSET;
    }
    return -1;
}

// Digits only, at least one, value at most max: 0, -EINVAL or -ERANGE.
// Stops counting past max, so long inputs cannot overflow.
int parse_decimal(const char *text, size_t length, uint64_t max, uint64_t *value)
{
    if (length == 0) {
        return -EINVAL;
    }
    uint64_t number = 0;
    bool too_big = false;
    for (size_t i = 0; i < length; ++i) {
        if (!is_digit(text[i])) {
            return -EINVAL;
        }
        if (!too_big) {
            number = number * DECIMAL_BASE + static_cast<uint64_t>(text[i] - '0');
            too_big = number > max;
        }
    }
    if (too_big) {
        return -ERANGE;
    }
    *value = number;
    return 0;
}

int parse_hex(const char *text, size_t length, uint64_t max, uint64_t *value)
{
    if (length == 0) {
        return -EINVAL;
    }
    uint64_t number = 0;
    bool too_big = false;
    for (size_t i = 0; i < length; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0) {
            return -EINVAL;
        }
        if (!too_big) {
            number = number * HEX_BASE + static_cast<uint64_t>(digit);
            too_big = number > max;
        }
    }
    if (too_big) {
        return -ERANGE;
    }
    *value = number;
    return 0;
}

// A minus sign before digits reads as "out of range", not as "not a number".
int parse_unsigned(const char *text, uint64_t max, uint64_t *value)
{
    if (text[0] == '-' && is_digit(text[1])) {
        uint64_t ignored = 0;
        int status = parse_decimal(text + 1, strlen(text + 1), UINT64_MAX / DECIMAL_BASE, &ignored);
        return status == -EINVAL ? -EINVAL : -ERANGE;
    }
    return parse_decimal(text, strlen(text), max, value);
}

} // namespace

void ctl_put_le16(uint8_t *buffer, int offset, uint16_t value)
{
    buffer[offset] = static_cast<uint8_t>(value & BYTE_MASK);
    buffer[offset + 1] = static_cast<uint8_t>((value >> CTL_OCTET_BITS) & BYTE_MASK);
}

void ctl_put_le32(uint8_t *buffer, int offset, uint32_t value)
{
    for (int i = 0; i < CTL_IPV4_OCTETS; ++i) {
        buffer[offset + i] = static_cast<uint8_t>((value >> (i * CTL_OCTET_BITS)) & BYTE_MASK);
    }
}

uint16_t ctl_get_le16(const uint8_t *buffer, int offset)
{
    return static_cast<uint16_t>(buffer[offset] | (buffer[offset + 1] << CTL_OCTET_BITS));
}

uint32_t ctl_get_le32(const uint8_t *buffer, int offset)
{
    uint32_t value = 0;
    for (int i = 0; i < CTL_IPV4_OCTETS; ++i) {
        value |= static_cast<uint32_t>(buffer[offset + i]) << (i * CTL_OCTET_BITS);
    }
    return value;
}

const CtlCommandInfo *ctl_command_by_name(const char *name)
{
    for (const CtlCommandInfo &info : COMMAND_TABLE) {
        if (strcmp(info.name, name) == 0) {
            return &info;
        }
    }
    return nullptr;
}

const CtlCommandInfo *ctl_command_by_code(uint16_t code)
{
    for (const CtlCommandInfo &info : COMMAND_TABLE) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}

// Four decimal octets 0..255. A leading zero is refused: "010" would be
// read as octal by some tools and as ten by others.
int ctl_parse_ipv4(const char *text, uint32_t *address)
{
    uint32_t number = 0;
    const char *cursor = text;
    for (int octet = 0; octet < CTL_IPV4_OCTETS; ++octet) {
        const char *end = cursor;
        while (is_digit(*end)) {
            ++end;
        }
        size_t length = static_cast<size_t>(end - cursor);
        uint64_t value = 0;
        bool last = octet == CTL_IPV4_OCTETS - 1;
        bool separator_ok = last ? *end == '\0' : *end == '.';
        if (!separator_ok || (length > 1 && cursor[0] == '0') ||
            parse_decimal(cursor, length, CTL_OCTET_MAX, &value) != 0) {
            ctl_usage_error("'%s' is not an IPv4 address A.B.C.D with decimal octets 0..255", text);
            return -EINVAL;
        }
        number = (number << CTL_OCTET_BITS) | static_cast<uint32_t>(value);
        cursor = end + 1;
    }
    *address = number;
    return 0;
}

int ctl_parse_slave_index(const char *text, uint16_t *slave)
{
    uint64_t value = 0;
    int status = parse_unsigned(text, CTL_SLAVE_INDEX_MAX, &value);
    if (status != 0) {
        ctl_usage_error("slave number '%s' is not a number 0..%u", text, CTL_SLAVE_INDEX_MAX);
        return status;
    }
    *slave = static_cast<uint16_t>(value);
    return 0;
}

// Decimal, or hexadecimal after 0x.
int ctl_parse_value(const char *text, uint32_t *value)
{
    uint64_t number = 0;
    int status = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        status = parse_hex(text + 2, strlen(text + 2), UINT32_MAX, &number);
    } else {
        status = parse_unsigned(text, UINT32_MAX, &number);
    }
    if (status != 0) {
        ctl_usage_error("value '%s' is not a number 0..4294967295 (decimal or 0x hex)", text);
        return status;
    }
    *value = static_cast<uint32_t>(number);
    return 0;
}

int ctl_parse_port(const char *text, uint16_t *port)
{
    uint64_t value = 0;
    int status = parse_unsigned(text, UINT16_MAX, &value);
    if (status == 0 && value == 0) {
        status = -ERANGE;
    }
    if (status != 0) {
        ctl_usage_error("port '%s' is not a number 1..65535", text);
        return status;
    }
    *port = static_cast<uint16_t>(value);
    return 0;
}

// Seconds with up to three decimals, kept as milliseconds.
int ctl_parse_timeout(const char *text, int64_t *timeout_ms)
{
    const char *point = strchr(text, '.');
    size_t whole_length = point != nullptr ? static_cast<size_t>(point - text) : strlen(text);
    uint64_t whole = 0;
    uint64_t fraction = 0;
    int status = parse_decimal(text, whole_length, UINT32_MAX, &whole);
    if (status == 0 && point != nullptr) {
        size_t fraction_length = strlen(point + 1);
        status = fraction_length > CTL_TIMEOUT_FRACTION_DIGITS
                     ? -EINVAL
                     : parse_decimal(point + 1, fraction_length, UINT32_MAX, &fraction);
        for (size_t i = fraction_length; status == 0 && i < CTL_TIMEOUT_FRACTION_DIGITS; ++i) {
            fraction *= DECIMAL_BASE;
        }
    }
    uint64_t ms = whole * CTL_MS_PER_SECOND + fraction;
    if (status == 0 && (ms < static_cast<uint64_t>(CTL_TIMEOUT_MIN_MS) ||
                        ms > static_cast<uint64_t>(CTL_TIMEOUT_MAX_MS))) {
        status = -ERANGE;
    }
    if (status != 0) {
        ctl_usage_error("time-out '%s' is not a number of seconds from 0.001 to 86400 with at most "
                        "3 decimals",
                        text);
        return status;
    }
    *timeout_ms = static_cast<int64_t>(ms);
    return 0;
}

int ctl_set_interface_name(CtlStep *step, const char *name)
{
    size_t length = strlen(name);
    if (length == 0) {
        ctl_usage_error("the interface name is empty");
        return -EINVAL;
    }
    if (length > static_cast<size_t>(CTL_NAME_MAX_LENGTH)) {
        ctl_usage_error("interface name of %zu characters does not fit the %d-byte field "
                        "(at most %d characters)",
                        length, CTL_NAME_FIELD_SIZE, CTL_NAME_MAX_LENGTH);
        return -ENAMETOOLONG;
    }
    memset(step->interface_name, 0, sizeof step->interface_name);
    memcpy(step->interface_name, name, length);
    return 0;
}

CtlStep ctl_step_for(uint16_t code)
{
    CtlStep step{};
    step.code = code;
    const CtlCommandInfo *info = ctl_command_by_code(code);
    step.timeout_ms = info != nullptr ? info->default_timeout_ms : CTL_TIMEOUT_OTHER_MS;
    return step;
}

void ctl_encode_step(const CtlStep *step, uint8_t datagram[CTL_DATAGRAM_SIZE])
{
    memset(datagram, 0, CTL_DATAGRAM_SIZE);
    ctl_put_le16(datagram, CTL_OFFSET_CODE, step->code);
    if (step->code == CMD_MASTER_INIT) {
        // The step's name is zero-terminated within the field by construction;
        // the last byte stays zero whatever it holds.
        memcpy(datagram + CTL_OFFSET_NAME, step->interface_name, CTL_NAME_MAX_LENGTH);
    } else if (step->code == CMD_EOE_SET_SLAVE) {
        ctl_put_le16(datagram, CTL_OFFSET_SLAVE, step->slave);
        ctl_put_le32(datagram, CTL_OFFSET_ADDRESS, step->address);
        ctl_put_le32(datagram, CTL_OFFSET_VALUE, step->value);
    }
}

int ctl_decode_reply(const uint8_t *reply, int length, int32_t *result)
{
    if (length != CTL_REPLY_SIZE) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "reply of %d bytes, expected %d (%d)", length,
                    CTL_REPLY_SIZE, -EBADMSG);
        return -EBADMSG;
    }
    *result = static_cast<int32_t>(ctl_get_le32(reply, 0));
    return 0;
}

const char *ctl_result_name(int32_t result)
{
    for (const ResultName &entry : RESULT_NAMES) {
        if (entry.result == result) {
            return entry.name;
        }
    }
    return nullptr;
}

const char *ctl_state_name(uint32_t state)
{
    for (const StateName &entry : STATE_NAMES) {
        if (entry.state == state) {
            return entry.name;
        }
    }
    return "unknown";
}

bool ctl_decode_status(int32_t result, CtlStatus *status)
{
    if (result < 0 || static_cast<uint32_t>(result) > CTL_STATUS_WORD_MAX) {
        return false;
    }
    uint32_t word = static_cast<uint32_t>(result);
    status->word = word;
    status->master_ready = (word & CTL_STATUS_MASTER_READY) != 0;
    status->eoe_running = (word & CTL_STATUS_EOE_RUNNING) != 0;
    status->state = (word >> CTL_STATUS_STATE_SHIFT) & CTL_STATUS_STATE_MASK;
    status->state_name = ctl_state_name(status->state);
    status->unused_bits = word & CTL_STATUS_UNUSED_BITS;
    return true;
}

void ctl_format_ipv4(uint32_t address, char text[CTL_IPV4_TEXT_SIZE])
{
    unsigned octets[CTL_IPV4_OCTETS];
    for (int i = 0; i < CTL_IPV4_OCTETS; ++i) {
        int shift = (CTL_IPV4_OCTETS - 1 - i) * CTL_OCTET_BITS;
        octets[i] = (address >> shift) & BYTE_MASK;
    }
    snprintf(text, CTL_IPV4_TEXT_SIZE, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}
