// Sizes and masks of the log writer and the clock, named once.
#pragma once

#include <cstdint>

// Categories that are written; 0x0004 (queue) and 0x0010 (EoE fragment
// trace) are left out of the shipped build.
constexpr uint32_t LOG_ENABLED_CATEGORIES = 0xFFEB;
// Message text buffer, terminating zero included: at most 4095 characters.
constexpr int LOG_MESSAGE_BUFFER = 4096;

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr int64_t NANOSECONDS_PER_MICROSECOND = 1000;
// Shortest pause of short_wait, in microseconds.
constexpr int64_t SHORT_WAIT_MIN_US = 1;
