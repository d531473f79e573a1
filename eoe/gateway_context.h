// The record that the command service, the master lifecycle and the EoE
// bridge share, and the per-slave EoE address table.
#pragma once

#include <atomic>
#include <cstdint>

#include "eoe/eoe_config.h"
#include "eoe/eoe_neighbours.h"
#include "eoe/eoe_stats.h"
#include "eoe/eoe_transmit.h"
#include "lwip/netif.h"
#include "platform/os_thread.h"
#include "queue/packet_queue.h"

// Bits of GatewayStatus.
constexpr uint16_t GATEWAY_MASTER_READY = 0x0001;
constexpr uint16_t GATEWAY_EOE_RUNNING = 0x0002;
constexpr int GATEWAY_STATE_SHIFT = 2;
constexpr uint16_t GATEWAY_STATE_MASK = 0x03FC; // bits 2..9

struct SlaveEoeEntry {
    // Read by the EoE workers while a command may write the entry.
    std::atomic<bool> in_use;
    std::atomic<uint32_t> ip_address; // first octet most significant
    uint32_t second_value;            // stored as it comes; nobody reads it
};

// One slave's frame in progress. Each slave has its own, so that
// fragments of slaves polled one after another never mix.
struct EoeReassemblyState {
    uint8_t expected_fragment;
    uint16_t frame_size;
    uint16_t frame_offset;
    uint16_t frame_number;
    // Only the first frame_offset bytes belong to the frame in progress;
    // nothing past them is ever handed on.
    uint8_t frame[EOE_FRAME_MAX];
    // monotonic_microseconds() of the last warning line of each kind, so
    // that a hostile slave writes at most one a second.
    int64_t forged_logged_us;
    int64_t refused_logged_us;
};

// What the last call of the fragment hook did: the values of its trace
// line, kept because the trace category is not written by the log.
struct EoeFragmentTrace {
    int result;
    uint8_t expected_fragment;
    uint16_t frame_size;
    uint16_t frame_offset;
    uint16_t frame_number;
    int reply_size;
    uint32_t calls; // hook calls so far
};

struct EoeWorkerHandle {
    OsThread thread;
    bool started;
};

struct GatewayContext {
    std::atomic<uint16_t> GatewayStatus;
    uint8_t process_image[PROCESS_IMAGE_SIZE];
    uint16_t eoe_pause_ms;
    QueueEndpoint eoe_adapter_endpoint;
    QueueEndpoint eoe_stack_endpoint;
    netif gateway_netif;
    ip4_addr_t gateway_ip; // network byte order
    ip4_addr_t gateway_netmask;
    ip4_addr_t gateway_gw;
    EoeReassemblyState reassembly[EOE_TABLE_SIZE]; // row = slave number
    EoeFragmentTrace fragment_trace;               // receive worker's thread only
    alignas(8) uint8_t tx_frame[EOE_FRAME_MAX];
    // Copy of the frame stack_worker hands to the stack; the stack reads
    // it in place, so it is aligned for lwIP's header records.
    alignas(8) uint8_t stack_frame[EOE_FRAME_MAX];
    bool gateway_netif_added;  // in the stack's interface list
    bool stack_timers_started; // the stack's cyclic timers are registered
    std::atomic<uint16_t> slave_count;
    SlaveEoeEntry eoe_table[EOE_TABLE_SIZE];
    EoeNeighbourTable neighbours;
    EoeStats stats;
    EoeTransmitState transmit; // transmit worker's thread only
    uint16_t configured_count;
    EoeWorkerHandle receive_worker;
    EoeWorkerHandle transmit_worker;
    EoeWorkerHandle stack_worker;
    std::atomic<bool> eoe_stop_flag;
};

extern GatewayContext gateway_context;

// GatewayStatus helpers: every change is a read-modify-write of the word.
uint16_t gateway_status();
void gateway_status_set(uint16_t bits);
void gateway_status_clear(uint16_t bits);
void gateway_status_set_requested_state(uint16_t state);

// Abandons every slave's frame in progress (main thread, no receive
// worker running).
void eoe_reassembly_clear(GatewayContext *context);

// CMD_EOE_SET_SLAVE: 0, or RESULT_EOE_CONFIG_FAILED when refused.
int32_t eoe_entry_set(uint16_t slave, uint32_t address, uint32_t second_value);
// CMD_EOE_CLEAR: clears the table on a ready master with the bridge stopped.
void eoe_table_clear();
