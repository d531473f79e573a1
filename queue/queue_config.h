// Sizes and times of the packet queues, named once.
#pragma once

#include <cstdint>

constexpr uint16_t QUEUE_SLOT_COUNT = 2;
constexpr uint16_t QUEUE_SLOT_ADAPTER = 0;
constexpr uint16_t QUEUE_SLOT_STACK = 1;

constexpr uint16_t QUEUE_TAG_FROM_SLAVES = 1;
constexpr uint16_t QUEUE_TAG_TO_SLAVES = 2;
// Tag of the sentinel node: equals no 16-bit tag.
constexpr uint32_t QUEUE_SENTINEL_TAG = 0xFFFFFFFFu;

// A packet older than this many microseconds is discarded by age_out_worker.
constexpr uint32_t QUEUE_MAX_AGE_US = 500000;
// Pause between two age-out passes.
constexpr int QUEUE_AGE_OUT_PERIOD_MS = 10;
