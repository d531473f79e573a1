/*
 * Zeroes the statistics in separate relaxed stores, so a concurrent reader may see a half-cleared
 * row.
 */
#include "eoe/eoe_stats.h"

void eoe_stats_clear(EoeStats *stats)
{
    for (EoeSlaveStats &row : stats->slaves) {
        // Pointers, since atomics cannot be copied; a new uint64_t counter must be listed here
        // too.
        for (std::atomic<uint64_t> *counter :
             {&row.frames_to_slave, &row.bytes_to_slave, &row.frames_from_slave,
              &row.bytes_from_slave, &row.dropped_aged_out, &row.dropped_oversize,
              &row.dropped_no_slave, &row.dropped_send_failed, &row.dropped_reassembly,
              &row.dropped_forged}) {
            counter->store(0, std::memory_order_relaxed);
        }
        // Signed types, so they cannot join the list above.
        row.last_error.store(0, std::memory_order_relaxed);
        row.last_heard_us.store(0, std::memory_order_relaxed);
    }
}
