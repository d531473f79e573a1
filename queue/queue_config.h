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
// Pause between two age-out passes when no wake-up event could be made.
constexpr int QUEUE_AGE_OUT_PERIOD_MS = 10;

// Consumers that can sleep on one queue: one per tag that has a consumer,
// and the age-out worker.
constexpr int QUEUE_WAITERS = 4;
// The age-out worker's key: woken by the first packet into an empty queue.
constexpr uint32_t QUEUE_ANY_TAG = QUEUE_SENTINEL_TAG;
// Deadline of a wait with none.
constexpr int64_t QUEUE_WAIT_FOREVER = -1;
// Longest sleep of the age-out worker on an empty queue; a push wakes it
// before, so this only bounds how long a stop request set without
// age_out_stop() waits.
constexpr int64_t QUEUE_AGE_OUT_IDLE_US = 1000000;
