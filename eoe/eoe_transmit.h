// State of the transmit worker that outlives one pass: which slaves are
// held back after failed sends, which queue is served next, and which
// unknown destinations were asked for lately. Touched by the transmit
// worker's thread only (and by the main thread while no worker runs).
#pragma once

#include <cstdint>

#include "eoe/eoe_config.h"
#include "eoe/eoe_os.h"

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

struct EoeTransmitState {
    EoeSlaveBackoff slaves[EOE_TABLE_SIZE];
    uint32_t held_back; // slaves in an episode; 0 keeps the plain queue path
    bool stack_turn;    // both queues wait: the stack's frame goes next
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

// Wakes the worker from its wait for packets (after eoe_stop_flag is set).
void eoe_transmit_wake(GatewayContext *context);
