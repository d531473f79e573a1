// Values of the master lifecycle, named once.
#pragma once

#include <cstdint>

constexpr int32_t RESULT_MASTER_INIT_FAILED = -2;
// Time the slaves are given to reach a requested state, in microseconds.
constexpr int MASTER_STATE_TIMEOUT_US = 8000000;
constexpr uint8_t MASTER_PROCESS_GROUP = 0;
constexpr uint16_t MASTER_STATE_ERROR_FLAG = 0x10;
