// Fixed values of the command service, named once.
#pragma once

#include <cstdint>

constexpr uint16_t COMMAND_PORT = 8888;
constexpr int COMMAND_RECEIVE_BUFFER = 1024;
constexpr int COMMAND_REQUEST_LENGTH = 55;
// Printed beside a wrong request length (one more than the accepted length).
constexpr int COMMAND_LENGTH_SHOWN = 56;
constexpr int COMMAND_REPLY_LENGTH = 4;
// Receive buffer of the command socket, in bytes.
constexpr int COMMAND_SOCKET_BUFFER = 4 * 1024 * 1024;
constexpr int COMMAND_PASS_WAIT_SECONDS = 5;
constexpr int COMMAND_PASS_WAIT_MICROSECONDS = 0;
// The adapter's subnet and address (192.168.3.0/24, .1), first octet most
// significant: the refusal by source where the arrival interface is unknown.
constexpr uint32_t COMMAND_ADAPTER_SUBNET = 0xC0A80300u;
constexpr uint32_t COMMAND_ADAPTER_SUBNET_MASK = 0xFFFFFF00u;
constexpr uint32_t COMMAND_ADAPTER_ADDRESS = 0xC0A80301u;
// At most one warning line about refused datagrams in this time.
constexpr int64_t COMMAND_REFUSAL_LOG_INTERVAL_US = 1000000;

// Request layout: code at 0, interface name at 2..54; slave index at 2,
// address at 4, second value at 8.
constexpr int COMMAND_CODE_OFFSET = 0;
constexpr int COMMAND_IFNAME_OFFSET = 2;
constexpr int COMMAND_IFNAME_LENGTH = 53;
constexpr int COMMAND_SLAVE_OFFSET = 2;
constexpr int COMMAND_ADDRESS_OFFSET = 4;
constexpr int COMMAND_VALUE_OFFSET = 8;

enum : uint16_t {
    CMD_MASTER_INIT = 0,
    CMD_MASTER_CLOSE = 1,
    CMD_SLAVE_COUNT = 2,
    CMD_EOE_SET_SLAVE = 3,
    CMD_EOE_CLEAR = 4,
    CMD_EOE_START = 5,
    CMD_EOE_STOP = 6,
    CMD_STATUS = 7,
};

constexpr int32_t RESULT_UNKNOWN_COMMAND = -60;
