// State of the transmit worker that outlives one pass: which slaves are
// held back after failed sends, which queue is served next, and which
// unknown destinations were asked for lately. Touched by the transmit
// worker's thread only (and by the main thread while no worker runs).
#pragma once

#include <cstdint>

#include "eoe/eoe_config.h"
#include "eoe/eoe_os.h"
#include "queue/packet_queue.h"

struct GatewayContext;

struct EoeSlaveBackoff {
    int64_t until_us;   // monotonic time before which the slave is left out
    int64_t backoff_us; // length of the current hold; 0 outside an episode
    uint32_t failures;  // failed sends in the current episode
};

struct EoeResolveSlot {
    uint32_t ip; // 0: free
    int64_t asked_us;
};

// A frame for every slave, sent one slave per pass so that the packets
// queued behind it go out in between instead of waiting out the whole
// line (127 sends with their pauses outlast the queue's age limit). It
// stays in its queue, and so waits as any queued packet does, until the
// first slave has taken it; then it leaves the queue and goes on to every
// other slave whatever its age: the limit bounds how long a packet waits
// to be sent, and a fan-out cut off by it would never reach the far end
// of a long line.
struct EoeFanOut {
    bool active;
    bool queued;     // still in its queue (no slave has taken it yet)
    bool from_stack; // stack_queue's frame; else the PC's packet
    QueueRef *queue; // nullptr: the gateway's own request, queued nowhere
    uint32_t id;     // in queue
    int frame_length;
    uint16_t next_slave; // the lowest slave number not yet served
    int sent;
    int failed;
    int held;
    bool resolve; // then ask for ip through every slave
    uint32_t ip;
    int64_t started_us; // when it began: the frame is at least this old
    uint8_t frame[EOE_FRAME_MAX];
};

struct EoeTransmitState {
    EoeSlaveBackoff slaves[EOE_TABLE_SIZE];
    uint32_t held_back; // slaves in an episode; 0 keeps the plain queue path
    bool stack_turn;    // both queues wait: the stack's frame goes next
    bool fan_turn;      // a fan-out runs: its next slave goes next
    EoeFanOut fan;
    EoeResolveSlot resolving[EOE_RESOLVE_SLOTS];
    uint8_t arp_request[ARP_FRAME_LEN];
    // The pause after each send, to absolute deadlines. Started by the
    // worker; a pass without a started pace (period 0) does not pause.
    EoePace pace;
};

// Forgets every hold and every pending resolution (bridge start and stop).
void eoe_transmit_reset(EoeTransmitState *state);
// True while the slave is held back at now_us.
bool eoe_slave_held_back(const EoeTransmitState *state, uint16_t slave, int64_t now_us);
// A failed send to the slave: starts or lengthens its hold. True when this
// failure opened a new episode (the caller then logs it).
bool eoe_slave_failed(EoeTransmitState *state, uint16_t slave, int64_t now_us);
// A successful send: ends the slave's episode. Returns the number of
// failures the episode had (0 when there was none).
uint32_t eoe_slave_succeeded(EoeTransmitState *state, uint16_t slave);
// True when an ARP request for ip is due (none sent within the interval);
// notes it as sent.
bool eoe_resolve_due(EoeTransmitState *state, uint32_t ip, int64_t now_us);

// True while a fan-out has slaves left to serve.
bool eoe_fan_out_pending(const EoeTransmitState *state);

// Wakes the worker from its wait for packets (after eoe_stop_flag is set).
void eoe_transmit_wake(GatewayContext *context);
