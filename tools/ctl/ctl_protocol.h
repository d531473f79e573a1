// The gateway's UDP command protocol: the 55-byte request, the 4-byte
// reply, the result names and the status word. Pure functions only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/ctl/ctl_config.h"

// How a command's reply is read.
enum CtlReplyKind : uint8_t {
    CTL_REPLY_RESULT, // 0 is success, anything else a failure
    CTL_REPLY_COUNT,  // the slave count
    CTL_REPLY_STATUS, // the status word
};

// One row per command code, in code order.
struct CtlCommandInfo {
    const char *name; // the subcommand
    uint16_t code;
    CtlReplyKind reply;
    int64_t default_timeout_ms;
};

// One request to send and how long to wait for its reply.
struct CtlStep {
    uint16_t code;
    char interface_name[CTL_NAME_FIELD_SIZE]; // zero-terminated; init only
    uint16_t slave;                           // set-slave only
    uint32_t address;                         // first octet most significant
    uint32_t value;
    int64_t timeout_ms;
};

// The decoded status word.
struct CtlStatus {
    uint32_t word;
    bool master_ready;
    bool eoe_running;
    uint32_t state;         // the EtherCAT state last requested
    const char *state_name; // "none", "INIT", ..., "unknown"
    uint32_t unused_bits;   // bits 10..15, which the gateway keeps 0
};

void ctl_put_le16(uint8_t *buffer, int offset, uint16_t value);
void ctl_put_le32(uint8_t *buffer, int offset, uint32_t value);
uint16_t ctl_get_le16(const uint8_t *buffer, int offset);
uint32_t ctl_get_le32(const uint8_t *buffer, int offset);

// The command table; nullptr for an unknown name or code.
const CtlCommandInfo *ctl_command_by_name(const char *name);
const CtlCommandInfo *ctl_command_by_code(uint16_t code);

// Argument parsers. Each returns 0, or logs what is wrong and returns
// -EINVAL (not a number or address), -ERANGE (out of range) or
// -ENAMETOOLONG; the output is written only on success.
int ctl_parse_ipv4(const char *text, uint32_t *address);
int ctl_parse_slave_index(const char *text, uint16_t *slave);
int ctl_parse_value(const char *text, uint32_t *value);
int ctl_parse_port(const char *text, uint16_t *port);
int ctl_parse_timeout(const char *text, int64_t *timeout_ms);
int ctl_set_interface_name(CtlStep *step, const char *name);

// A step for a command with its default time-out and zero arguments.
CtlStep ctl_step_for(uint16_t code);

// The request for a step: all 55 bytes, unused ones zero.
void ctl_encode_step(const CtlStep *step, uint8_t datagram[CTL_DATAGRAM_SIZE]);

// The result of a reply; -EBADMSG (logged) when it is not 4 bytes.
int ctl_decode_reply(const uint8_t *reply, int length, int32_t *result);

// "OK", "RESULT_MASTER_INIT_FAILED", ...; nullptr for other values.
const char *ctl_result_name(int32_t result);
const char *ctl_state_name(uint32_t state);
// false when the result cannot be a status word (negative or above 16 bits).
bool ctl_decode_status(int32_t result, CtlStatus *status);

// Dotted text of an address; the buffer holds at least 16 bytes.
constexpr int CTL_IPV4_TEXT_SIZE = 16;
void ctl_format_ipv4(uint32_t address, char text[CTL_IPV4_TEXT_SIZE]);
