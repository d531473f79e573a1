// Wire layout, defaults and time-outs of the control tool, named once.
#pragma once

#include <cstddef>
#include <cstdint>

// Command codes of the gateway's UDP command protocol.
constexpr uint16_t CMD_MASTER_INIT = 0;
constexpr uint16_t CMD_MASTER_CLOSE = 1;
constexpr uint16_t CMD_SLAVE_COUNT = 2;
constexpr uint16_t CMD_EOE_SET_SLAVE = 3;
constexpr uint16_t CMD_EOE_CLEAR = 4;
constexpr uint16_t CMD_EOE_START = 5;
constexpr uint16_t CMD_EOE_STOP = 6;
constexpr uint16_t CMD_STATUS = 7;

// Results the gateway answers.
constexpr int32_t RESULT_OK = 0;
constexpr int32_t RESULT_MASTER_INIT_FAILED = -2;
constexpr int32_t RESULT_EOE_CONFIG_FAILED = -4;
constexpr int32_t RESULT_SLAVE_STATE_INVALID = -6;
constexpr int32_t RESULT_UNKNOWN_COMMAND = -60;

// CommandDatagram: 55 bytes, little-endian fields, unused bytes zero.
constexpr int CTL_DATAGRAM_SIZE = 55;
constexpr int CTL_OFFSET_CODE = 0;
constexpr int CTL_OFFSET_NAME = 2;
constexpr int CTL_NAME_FIELD_SIZE = 53;                      // bytes 2..54
constexpr int CTL_NAME_MAX_LENGTH = CTL_NAME_FIELD_SIZE - 1; // the zero byte must fit
constexpr int CTL_OFFSET_SLAVE = 2;
constexpr int CTL_OFFSET_ADDRESS = 4;
constexpr int CTL_OFFSET_VALUE = 8;

// The reply: one signed 32-bit little-endian result.
constexpr int CTL_REPLY_SIZE = 4;
// Receive buffer: larger than any sane reply, so that a long one is seen
// as long (the real length comes back through MSG_TRUNC anyway).
constexpr int CTL_RECEIVE_BUFFER = 64;

// GatewayStatus bits.
constexpr uint32_t CTL_STATUS_MASTER_READY = 0x0001;
constexpr uint32_t CTL_STATUS_EOE_RUNNING = 0x0002;
constexpr int CTL_STATUS_STATE_SHIFT = 2;
constexpr uint32_t CTL_STATUS_STATE_MASK = 0xFF; // after the shift: bits 2..9
constexpr uint32_t CTL_STATUS_WORD_MAX = 0xFFFF;
constexpr uint32_t CTL_STATUS_UNUSED_BITS = 0xFC00; // bits 10..15, always 0

// EtherCAT states as they appear in the status word.
constexpr uint32_t CTL_STATE_NONE = 0;
constexpr uint32_t CTL_STATE_INIT = 1;
constexpr uint32_t CTL_STATE_PRE_OP = 2;
constexpr uint32_t CTL_STATE_BOOT = 3;
constexpr uint32_t CTL_STATE_SAFE_OP = 4;
constexpr uint32_t CTL_STATE_OP = 8;

// IPv4 address as a number, first octet most significant.
constexpr int CTL_IPV4_OCTETS = 4;
constexpr int CTL_OCTET_BITS = 8;
constexpr uint32_t CTL_OCTET_MAX = 255;
constexpr uint32_t CTL_SLAVE_INDEX_MAX = 0xFFFF;
// The gateway keeps entries 0..127; slave 0 is stored but takes no part.
constexpr uint32_t CTL_GATEWAY_LAST_ENTRY = 127;
constexpr int CTL_MAX_UP_SLAVES = 128; // one per gateway entry
// Step table of one run: close (up --reinit), init, count, clear, the
// slaves, start.
constexpr int CTL_MAX_STEPS = CTL_MAX_UP_SLAVES + 5;

constexpr const char *CTL_TOOL_NAME = "eoe-gatewayctl";

// Defaults of the options.
constexpr const char *CTL_DEFAULT_HOST = "127.0.0.1";
constexpr uint16_t CTL_DEFAULT_PORT = 8888;

// Reply time-outs per command, in milliseconds. The gateway answers only
// when a command's work is done:
// - init: discovery and configuration, then up to 8 s for PRE-OP;
// - close: up to 8 s for the slaves to reach INIT;
// - start: one EoE exchange per configured slave, up to 2 s plus a 200 ms
//   mailbox wait each, stopping at the first failure; 60 s covers some
//   twenty silent slaves, `up` raises it by the number of slaves it sets;
// - stop: waits for the three EoE workers to finish their pass.
constexpr int64_t CTL_TIMEOUT_INIT_MS = 30000;
constexpr int64_t CTL_TIMEOUT_CLOSE_MS = 15000;
constexpr int64_t CTL_TIMEOUT_START_MS = 60000;
constexpr int64_t CTL_TIMEOUT_STOP_MS = 15000;
constexpr int64_t CTL_TIMEOUT_OTHER_MS = 5000;
constexpr int64_t CTL_TIMEOUT_START_BASE_MS = 5000;
constexpr int64_t CTL_TIMEOUT_START_PER_SLAVE_MS = 2500;
// Bounds of --timeout.
constexpr int64_t CTL_TIMEOUT_MIN_MS = 1;
constexpr int64_t CTL_TIMEOUT_MAX_MS = 86400000; // one day
constexpr int64_t CTL_MS_PER_SECOND = 1000;
constexpr int64_t CTL_US_PER_MS = 1000;
constexpr int CTL_TIMEOUT_FRACTION_DIGITS = 3; // milliseconds

// Exit status of the tool.
constexpr int CTL_EXIT_OK = 0;
constexpr int CTL_EXIT_RESULT = 1;    // the gateway answered a failure result
constexpr int CTL_EXIT_USAGE = 2;     // bad arguments; nothing was sent
constexpr int CTL_EXIT_TIMEOUT = 3;   // no reply within the time-out
constexpr int CTL_EXIT_REFUSED = 4;   // port unreachable
constexpr int CTL_EXIT_BAD_REPLY = 5; // reply not 4 bytes
constexpr int CTL_EXIT_OS = 6;        // socket or send failure

// The service's local diagnostics channel: a Unix stream socket that
// answers every connection with one JSON document and closes it.
// The diagnostics channel is a Unix stream socket: slaves and stats exist
// on Linux only.
#ifdef _WIN32
constexpr bool CTL_DIAG_AVAILABLE = false;
#else
constexpr bool CTL_DIAG_AVAILABLE = true;
#endif
constexpr const char *CTL_DIAG_SOCKET_PATH = "/run/eoe-gateway/diag.sock";
// The service copies its records while no command runs; an init can hold
// it for some 30 s.
constexpr int64_t CTL_TIMEOUT_DIAG_MS = 35000;
// Largest document read from the channel.
// Bytes copied at a time from a rendered document to the output.
constexpr size_t CTL_RENDER_CHUNK = 4096;
constexpr size_t CTL_DIAG_DOCUMENT_MAX = 4 * 1024 * 1024;
// stats --watch: pause between two snapshots, and its bounds.
constexpr int64_t CTL_WATCH_DEFAULT_MS = 1000;
constexpr int64_t CTL_WATCH_MIN_MS = 100;
constexpr int64_t CTL_WATCH_MAX_MS = 3600000;

// Longest line the tool prints for one step (text or JSON).
constexpr int CTL_LINE_SIZE = 1024;
