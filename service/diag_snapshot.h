// What the diagnostics channel reports: a copy of the master's slave list,
// the EoE table with its counters, the queue depths and the neighbours,
// taken so that no record is seen half-written, and its JSON document.
#pragma once

#include <cstdint>
#include <string>

#include "ecat/ecat_config.h"
#include "eoe/eoe_config.h"
#include "eoe/eoe_neighbours.h"
#include "queue/packet_queue.h"

struct DiagSlave {
    uint16_t position;
    uint16_t station_address;
    uint16_t alias;
    uint16_t al_state; // as last read, the error indicator included
    uint16_t al_status_code;
    uint16_t mailbox_write; // master to slave, bytes
    uint16_t mailbox_read;  // slave to master, bytes
    uint16_t mailbox_protocols;
    uint32_t vendor;
    uint32_t product;
    uint32_t revision;
    uint32_t serial;
    char name[EC_MAXNAME + 1];
};

struct DiagEoeRow {
    uint16_t slave; // 0: what belongs to no slave
    bool in_use;
    uint32_t ip; // first octet most significant
    uint8_t mac[ETH_ADDR_LEN];
    uint64_t frames_to_slave;
    uint64_t bytes_to_slave;
    uint64_t frames_from_slave;
    uint64_t bytes_from_slave;
    uint64_t dropped_aged_out;
    uint64_t dropped_oversize;
    uint64_t dropped_no_slave;
    uint64_t dropped_send_failed;
    uint64_t dropped_reassembly;
    uint64_t dropped_forged;
    int32_t last_error;
    int64_t last_heard_us; // 0: never
};

struct DiagQueueDepth {
    uint32_t to_slaves;
    uint32_t from_slaves;
};

struct DiagSnapshot {
    int64_t now_us; // monotonic_microseconds() when taken
    uint16_t status;
    uint16_t slave_count;
    int slave_rows;
    DiagSlave slaves[EC_MAXSLAVE - 1];
    int eoe_rows;
    DiagEoeRow eoe[EOE_TABLE_SIZE];
    DiagQueueDepth adapter_queue;
    DiagQueueDepth stack_queue;
    int neighbour_count;
    EoeNeighbour neighbours[EOE_NEIGHBOUR_TABLE_SIZE];
};

// Copies the live records. The slave list, the EoE table and the status
// word are copied under command_lock (commands write them); the counters
// are atomics, the queues and the neighbours have locks of their own.
void diag_snapshot_take(DiagSnapshot *snapshot, QueueRef *adapter_queue, QueueRef *stack_queue);

// The channel's document: one JSON object and a line end.
std::string diag_render_json(const DiagSnapshot *snapshot);

// Credits packets that the age-out worker discards to the slave whose EoE
// entry holds their address: the destination of a packet to the slaves,
// the source of a frame from them; row 0 otherwise.
void diag_aged_out_observer(uint16_t queue_index, uint16_t tag, const uint8_t *data,
                            uint16_t length);
