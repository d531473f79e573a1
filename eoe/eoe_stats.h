// Traffic counters of the bridge, one row per EoE entry (row 0 collects
// what belongs to no slave). The workers count with relaxed atomic adds;
// the diagnostics channel reads them at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "eoe/eoe_config.h"

struct EoeSlaveStats {
    std::atomic<uint64_t> frames_to_slave;
    std::atomic<uint64_t> bytes_to_slave;
    std::atomic<uint64_t> frames_from_slave;
    std::atomic<uint64_t> bytes_from_slave;
    // Drops by cause.
    std::atomic<uint64_t> dropped_aged_out;    // left in a queue past its age limit
    std::atomic<uint64_t> dropped_oversize;    // too long for an EoE frame or the adapter
    std::atomic<uint64_t> dropped_no_slave;    // nobody to send it to
    std::atomic<uint64_t> dropped_send_failed; // given up after failed sends
    std::atomic<uint64_t> dropped_reassembly;  // fragments out of order, too long, spliced
    std::atomic<uint64_t> dropped_forged;      // source address of another station
    std::atomic<int32_t> last_error;           // last failure code seen, 0 for none
    std::atomic<int64_t> last_heard_us; // monotonic_microseconds() of the last frame, 0 never
};

struct EoeStats {
    EoeSlaveStats slaves[EOE_TABLE_SIZE];
};

inline void eoe_count(std::atomic<uint64_t> &counter, uint64_t amount = 1)
{
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// Clears every row (a new master: slave numbers may mean other devices).
void eoe_stats_clear(EoeStats *stats);
