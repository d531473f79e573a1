// The EoE bridge: start and stop, its three workers, the master's EoE
// fragment hook and the gateway's interface in the embedded stack.
#pragma once

#include <cstdint>

#include "ecat/ecat.h"
#include "eoe/gateway_context.h"
#include "lwip/err.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

// --- Process start-up (main thread, before any worker exists) ----------
// Worker pause, status, slave count, reassembly counters, stop flag and
// the gateway addresses; creates stack_queue with its endpoint and starts
// the stack's interface module. 0, or EOE_STARTUP_FAILED.
int32_t eoe_startup_init();
// Points eoe_adapter_endpoint at adapter_queue, tags 2 and 1.
void eoe_adapter_endpoint_init(QueueRef *adapter_queue);

// --- CMD_EOE_START / CMD_EOE_STOP (main thread) ------------------------
// 0, RESULT_SLAVE_STATE_INVALID or RESULT_EOE_CONFIG_FAILED.
int32_t eoe_bridge_start();
void eoe_bridge_stop();

// --- Workers: each takes &gateway_context and ends once it finds
// eoe_stop_flag set at the top of a pass ---------------------------------
int eoe_transmit_worker(GatewayContext *context);
int eoe_receive_worker(GatewayContext *context);
int stack_worker(GatewayContext *context);

// What one transmit pass did.
enum class EoeTransmitOutcome {
    idle,          // nothing queued for the slaves
    sent,          // the last send succeeded; the packet is removed
    send_failed,   // logged once per episode; the PC's packet stays queued, the stack's goes
    held_back,     // its slave is held back after failed sends: not sent
    no_slave,      // no entry in use: removed without a send
    dropped_large, // did not fit tx_frame: removed, logged
    master_closed, // the master is not ready: nothing touched
};
// One pass of each worker, without the closing short_wait (tests, benches).
EoeTransmitOutcome eoe_transmit_pass(GatewayContext *context);
// Reads the mailbox status of every configured slave in one exchange and
// then the mailboxes that hold something, each followed by the pause.
// Returns how many mailboxes it read.
int eoe_receive_pass(GatewayContext *context, ec_mbxbuft *mailbox);
void stack_worker_pass(GatewayContext *context);

// --- Receive worker's schedule (its thread only) ---------------------------
// Starts the pace of the mailbox reads afresh (pause_ms 0: unpaced) and
// serves slave 1 first; the worker does this when it starts.
void eoe_receive_restart(uint32_t pause_ms);
// After a pass at now_us: the deadline of the worker's next pass. Traffic
// within EOE_RECEIVE_BUSY_US: a tenth of the pause on (unpaced: now_us,
// poll on at once); else an idle status check EOE_RECEIVE_IDLE_POLL_US on.
int64_t eoe_receive_next_pass_us(const GatewayContext *context, int64_t now_us);

// --- Activity of the bridge (eoe_activity.cpp) -----------------------------
// Notes that a worker moved traffic to or from a slave just now (a mailbox
// sent or read). Cheap enough for every send: an atomic store and load,
// and a signal only when the receive worker sleeps.
void eoe_note_activity(GatewayContext *context);
// monotonic_microseconds() of the last note, 0 when there was none.
int64_t eoe_last_activity_us(const GatewayContext *context);
// Receive worker: sleeps until deadline_us, or until an activity is noted
// that it has not seen (seen_us: eoe_last_activity_us as it last read it).
void eoe_activity_wait(GatewayContext *context, int64_t seen_us, int64_t deadline_us);
// Creates the wake-up event, once per process: at the bridge's start
// before any worker runs (the receive worker calls it again, for tests
// that run it alone). Without it the worker sleeps its idle periods out.
void eoe_activity_open();
// Busy polling: the transmit worker is writing a mailbox (true) or done
// (false). The receive worker, which polls the line back to back, leaves
// the line to the write meanwhile and reads the status right after it.
void eoe_note_sending(bool sending);
bool eoe_sending();

// Installed in the master: reassembles the EoE fragments of each slave in
// that slave's state of gateway_context (length: the bytes the master read)
// and queues each complete frame by its EtherType. Always 0.
int eoe_fragment_hook(ecx_contextt *master, uint16_t slave, void *mailbox, int length);

// --- gateway_netif ----------------------------------------------------------
err_t gateway_netif_init(struct netif *interface);
err_t gateway_link_output(struct netif *interface, struct pbuf *packet);
// Adds gateway_netif to the stack, makes it the default and brings it up
// (the stack then announces 192.168.3.1); takes it down and removes it.
void gateway_netif_up(GatewayContext *context);
void gateway_netif_down(GatewayContext *context);

// EoE hardware address of slave S (0: the gateway interface).
void eoe_mac_of(uint16_t slave, uint8_t mac[ETH_ADDR_LEN]);
