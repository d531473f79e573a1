// Core of the simulated EtherCAT segment: a line of slaves, each an ESC
// (register space, process RAM, sync managers, FMMUs, SII EEPROM interface)
// with a small firmware (AL state machine, mailbox, EoE).
//
// The core never calls the operating system: frames arrive through
// sim_segment_process_frame, the slaves' Ethernet side and the clock are the
// callbacks of SimIo. The program (sim_runtime.cpp) binds them to an
// AF_PACKET socket, TAP devices and `ip -n`; tests bind them to recorders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/sim/sim_config.h"

// IP parameters of a slave, host byte order.
struct SimIpParams {
    uint32_t flags; // EOE_IP_* fields that were given
    uint8_t mac[ETH_ADDR_LEN];
    uint32_t ip;
    uint32_t netmask;
    uint32_t gateway;
    uint32_t dns_server;
    char dns_name[EOE_DNS_NAME_LEN + 1];
};

// apply_ip returns this when the result arrives later through
// sim_slave_ip_applied.
constexpr int SIM_APPLY_PENDING = 1;

// The slaves' surroundings. Every callback may be null (then the slave has
// no Ethernet side, or the clock stands still at 0).
struct SimIo {
    void *ctx;
    // A frame reassembled from EoE fragments, for slave `index` (0-based).
    // Returns the byte count or -errno.
    int (*tap_send)(void *ctx, int index, const uint8_t *frame, size_t len);
    // Sets the hardware address of the slave's Ethernet side: 0 or -errno
    // (Linux refuses group addresses: the core then translates).
    int (*set_mac)(void *ctx, int index, const uint8_t *mac);
    // Applies IP parameters in the slave's network: 0 done, SIM_APPLY_PENDING,
    // or -errno.
    int (*apply_ip)(void *ctx, int index, const SimIpParams *params);
    // Monotonic nanoseconds.
    int64_t (*clock_ns)(void *ctx);
};

// Fault switches of one slave.
struct SimFaults {
    bool stay_init;      // refuses to leave INIT
    bool stay_safeop;    // refuses OP, stays in SAFE-OP when asked down
    bool refuse_safeop;  // refuses SAFE-OP: stays in PRE-OP with the error flag
    bool eoe_silent;     // never answers set-IP requests
    bool mbx_stuck;      // write mailbox never frees
    bool offline;        // dropped off: frames pass it untouched, it is not counted
    bool cut;            // the line ends before this slave
    uint16_t eoe_refuse; // set-IP result sent instead of success; 0 = off
};

struct SimMbxMessage {
    size_t len; // header included; 0 = none
    uint8_t data[SIM_MBX_MAX_SIZE];
};

struct SimMbxReply {
    size_t len;
    uint8_t data[SIM_MBX_REPLY_MAX];
};

// EoE frame being reassembled from the master's fragments.
struct SimEoeRx {
    bool active;
    uint8_t frame_no;
    uint8_t next_fragment;
    size_t received;
    size_t expected; // buffer size announced by fragment 0
    uint8_t data[SIM_EOE_FRAME_MAX];
};

struct SimEoeFrame {
    size_t len;
    uint8_t data[SIM_EOE_FRAME_MAX];
};

// Frames from the slave's Ethernet side, cut into fragments one read
// mailbox at a time.
struct SimEoeTx {
    SimEoeFrame queue[SIM_EOE_TX_QUEUE];
    int head;
    int count;
    bool in_progress; // queue[head] partly sent
    size_t offset;
    uint8_t fragment_no;
    uint8_t frame_no;
};

struct SimSlave {
    int position; // 1-based place in the line
    uint8_t mem[ESC_MEMORY_SIZE];
    uint16_t sii[SII_WORDS];
    size_t mbx_size;
    SimFaults faults;
    bool eeprom_read8;

    // Firmware work noticed while a frame passed.
    bool al_request_pending;
    bool mbx_written; // write mailbox became full
    bool mbx_read;    // read mailbox was read out

    // EEPROM interface.
    int64_t eep_busy_since;
    int eep_busy_reads;

    int reset_step; // progress of the ESC reset byte sequence

    // Distributed clocks: free-running local clock and this frame's latches.
    int64_t clock_offset_ns;
    int64_t frame_time_ns;
    int64_t return_time_ns;
    bool has_next; // a slave behind it (port 1 link)

    // Mailbox.
    uint8_t rx_counter; // counter of the last accepted write mailbox
    uint8_t tx_counter; // counter of the last new read mailbox
    SimMbxReply replies[SIM_MBX_REPLY_QUEUE];
    int reply_head;
    int reply_count;
    SimMbxMessage current;   // in the read mailbox (unread while SM1 full)
    SimMbxMessage last_read; // re-sent on a repeat request
    SimMbxMessage deferred;  // pushed back by a repeat request

    // EoE.
    SimEoeRx eoe_rx;
    SimEoeTx eoe_tx;
    SimIpParams ip;
    uint8_t tap_mac[ETH_ADDR_LEN];  // address of the TAP device
    uint8_t wire_mac[ETH_ADDR_LEN]; // address shown on the EtherCAT side
    bool ip_pending;                // set-IP being applied, response not yet sent
    uint32_t ip_generation;         // bumped by INIT so that stale results are dropped
    uint32_t ip_pending_generation;
    bool ip_queued; // a second request waiting for the first to be applied
    SimIpParams ip_queued_params;

    // Messages injected by K:mbx-inject, served as they are before any
    // other new message; they survive INIT (the test's instruction, not
    // mailbox state).
    SimMbxMessage inject[SIM_MBX_INJECT_QUEUE];
    int inject_head;
    int inject_count;

    uint64_t frames_to_tap;
    uint64_t frames_from_tap;
    uint64_t frames_dropped;
};

struct SimSegment {
    int count;
    SimSlave *slaves; // count entries
    SimIo io;
    bool mark_source_mac;
    uint64_t frames;
    uint64_t frames_dropped;
    // damage=P: the share of returned frames damaged on their way back, as
    // by a bad cable or a man in the middle, chosen by a seeded PRNG.
    int damage_percent;
    uint64_t damage_seed;
    uint64_t damage_rng;
    uint64_t frames_damaged;
};

// Options for creating a segment.
struct SimSegmentConfig {
    int count;
    size_t mbx_size[SIM_MAX_SLAVES]; // 0 = default
    bool eeprom_read8;               // 8-byte EEPROM reads (else 4)
    bool mark_source_mac;
};

void sim_segment_config_default(SimSegmentConfig *config, int count);
// Allocates and powers on a segment; returns 0 or -errno.
int sim_segment_create(SimSegment *seg, const SimSegmentConfig *config, const SimIo *io);
void sim_segment_destroy(SimSegment *seg);

// Processes one received Ethernet frame in place as the line of slaves
// does. Returns the length of the frame to send back, 0 when no frame
// returns (not EtherCAT, malformed, or no slave on the line).
size_t sim_segment_process_frame(SimSegment *seg, uint8_t *frame, size_t len);

// Runs the slaves' firmware (state requests, mailboxes, EoE, time-outs).
// Called after every frame and periodically.
void sim_segment_poll(SimSegment *seg);
// True while some slave waits on time (EEPROM busy, pending work).
bool sim_segment_busy(const SimSegment *seg);

// A frame from slave `index`'s Ethernet side (TAP): queued for EoE.
// Returns 0, or -ENOBUFS when the queue is full, -ENETDOWN when the slave
// has no mailbox communication (below PRE-OP).
int sim_slave_frame_from_tap(SimSegment *seg, int index, const uint8_t *frame, size_t len);
bool sim_slave_tap_room(const SimSegment *seg, int index);
// Result of an apply_ip that returned SIM_APPLY_PENDING (0 or -errno).
void sim_slave_ip_applied(SimSegment *seg, int index, uint32_t generation, int result);

// Resets a slave to its power-on state (keeps its EEPROM and faults).
void sim_slave_power_on(SimSegment *seg, int index);
// Changes a slave's mailbox size (rewrites the SII mailbox words).
int sim_slave_set_mailbox_size(SimSegment *seg, int index, size_t size);

// Fault commands, as given on the command line and on the control socket:
//   K:stay-init  K:stay-safeop  K:error[=CODE]  K:eoe-refuse[=RESULT]
//   K:eoe-silent  K:mbx-stuck  K:off  K:on  K:cut  K:mbx=SIZE  K:reset
//   K:mbx-inject=HEX (the bytes, mailbox header included, as the slave's
//   next read-mailbox message; queues in order)  K:no-mbx-inject
//   K:clear (all faults off, injections dropped, back on the line)
// K is the 1-based position or '*' for every slave. Segment-wide:
//   damage=P (0..100 percent of returned frames damaged; 0 clears)
//   damage-seed=N (restarts the damage PRNG with N)
// "status" reports.
// Returns 0 or -EINVAL; `reply` (may be null) receives a text answer.
int sim_segment_command(SimSegment *seg, const char *command, char *reply, size_t reply_cap);

// Helpers shared by the core's files and the tests.
uint8_t sim_sii_crc(const uint16_t *words);
void sim_sii_build(SimSlave *slave);
uint8_t sim_al_state(const SimSlave *slave);
uint16_t sim_al_code(const SimSlave *slave);
