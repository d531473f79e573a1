// Internals of the master layer shared by its files and its tests: the
// frame exchange record (EcPort), datagrams, and the mailbox helpers.
#pragma once

#include <cstdint>
#include <mutex>

#include "ecat/ec_nic.h"
#include "ecat/ecat.h"

// One datagram of a frame and, after the exchange, its answer
// (ETG.1000.4, EtherCAT datagram: command, index, address, length, IRQ,
// data, working counter). For device addressing adp is the position or
// station address and ado the register; for logical addressing the two
// make up the 32-bit logical address (adp the low half).
struct EcDgram {
    uint8_t cmd;
    uint16_t adp;
    uint16_t ado;
    uint16_t len;
    const uint8_t *out; // data sent; nullptr sends zeros
    uint8_t *in;        // where the returned data goes; nullptr drops it
    uint16_t wkc;       // working counter of the answer (0 if none)
};

// Sync manager as the SII SyncM category describes it (ETG.2010, SyncM).
struct EcSiiSm {
    uint16_t start;
    uint16_t len;
    uint8_t ctrl;
    uint8_t enable;
    uint8_t type;
};

// What the layer keeps per slave beside the public slave list.
struct EcSlaveExtra {
    EcSiiSm sm[EC_SII_SYNCM_MAX];
    int sm_count;
    bool eep_read8;      // the ESC returns 8 bytes per EEPROM read
    bool status_mapped;  // its SM1 status is at EC_MBXSTATUS_LOGICAL + slave
    bool setip_waiting;  // an EoE set-IP request awaits its answer
    bool setip_answered; // and the answer is in setip_result
    int setip_result;
};

// A mailbox error reply or CoE emergency read from a slave.
struct EcMbxErrorEntry {
    uint16_t slave;
    uint8_t type; // mailbox type: EC_MBX_TYPE_ERROR or EC_MBX_TYPE_COE
    uint16_t code;
};

struct EcMbxErrorList {
    EcMbxErrorEntry entry[EC_MBX_ERROR_LIST];
    int head;  // oldest entry
    int count; // entries held
    int dropped;
};

struct EcStats {
    uint32_t frames_sent;
    uint32_t retries; // frames sent again after no answer in time
    uint32_t stale;   // frames received that answered nothing pending
};

// The frame exchange of one context: link, buffers, datagram index. The
// lock guards everything here and the slave list's mailbox fields; it is
// held for one frame exchange at a time, never across a wait.
struct EcPort {
    std::mutex lock;
    // Held from a read mailbox's status to its read (two frames, no wait):
    // two threads polling one slave would otherwise both see it full and
    // the second read an emptied mailbox.
    std::mutex mbx_read_lock;
    ecx_contextt *owner;
    bool open;
    uint32_t generation; // counts openings; a call begun on an earlier one fails
    EcBackend backend;
    int handle;
    uint8_t mac[EC_ETH_ADDR];
    uint8_t next_index;
    uint8_t tx[EC_FRAME_MAX];
    uint8_t rx[EC_FRAME_MAX];
    EcStats stats;
    EcSlaveExtra extra[EC_MAXSLAVE];
    EcMbxErrorList errors;
    // Failures that repeat (workers polling a closed master every few
    // milliseconds) are logged once per opening.
    std::mutex log_lock;
    const char *logged_what[EC_LOG_REMEMBERED];
    int logged_code[EC_LOG_REMEMBERED];
    int logged_next;
};

// A call's hold on an open port: the backend and the opening it began on.
struct EcCall {
    EcPort *port;
    uint32_t generation;
};

// Port of a context, or nullptr if it was never opened.
EcPort *ec_port_of(ecx_contextt *context);
// Port of a context, taken from the fixed pool at its first opening;
// nullptr when the pool is used up.
EcPort *ec_port_claim(ecx_contextt *context);
// The backend the next opening uses.
EcBackend ec_current_backend();
// Starts a call on an open context; false (logged once) when not open.
bool ec_call_begin(ecx_contextt *context, EcCall *call, const char *what);
int64_t ec_now(const EcCall *call);
void ec_sleep(const EcCall *call, int us);
// Logs a failure unless the same one was logged since the port opened.
void ec_log_failure(EcPort *port, const char *what, int code);

// Builds the frame for dg[0..n) with consecutive indexes from first_index
// into frame; returns its length (at least EC_FRAME_MIN), or 0 when the
// datagrams do not fit one frame.
int ec_frame_build(uint8_t *frame, const uint8_t mac[6], const EcDgram *dg, int n,
                   uint8_t first_index);
// Matches a received frame against dg[0..n) sent with first_index: same
// count, commands, lengths and indexes. On a match copies data and working
// counters into dg and returns true.
bool ec_frame_match(const uint8_t *frame, int len, EcDgram *dg, int n, uint8_t first_index);
// Bytes that dg takes in a frame.
int ec_dgram_size(const EcDgram *dg);

// Exchanges one frame holding dg[0..n), sending it again when no answer
// comes within EC_TIMEOUTRET, until timeout_us. Returns n when answered,
// EC_ERR_TIMEOUT, EC_ERR_CLOSED, or -errno of the link.
int ec_exchange(const EcCall *call, EcDgram *dg, int n, int timeout_us);
// Exchanges any number of datagrams in as few frames as they fit. Returns
// how many were answered (their wkc set), or EC_ERR_CLOSED.
int ec_exchange_batch(const EcCall *call, EcDgram *dg, int n, int timeout_us);
// Single-datagram exchanges; return the working counter or a negative code.
int ec_rw(const EcCall *call, uint8_t cmd, uint16_t adp, uint16_t ado, const void *out, void *in,
          uint16_t len, int timeout_us);

// Copies slave's mailbox set-up under the lock; false if the slave is out
// of range.
struct EcMbxInfo {
    uint16_t configadr;
    uint16_t wo, wl; // write mailbox (master to slave)
    uint16_t ro, rl; // read mailbox (slave to master)
};
bool ec_mbx_info(const EcCall *call, ecx_contextt *context, uint16_t slave, EcMbxInfo *info);
// Writes one mailbox (header and data, len bytes) into the slave's write
// mailbox: sets the next mailbox counter, fills the whole window, waits up
// to timeout_us for the mailbox to be free. 1 written, 0 not placed (no
// mailbox, not free in time), <0 closed or link failure.
int ec_mbx_write(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx, int len,
                 int timeout_us);
// ec_mbx_write without the status round trip before each try: the write
// goes out in one frame with the SM0 status read (the write alone when both
// do not fit a frame), and its working counter tells whether the mailbox
// took it. Same results.
int ec_mbx_write_combined(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx,
                          int len, int timeout_us);
// Looks once at the slave's read mailbox and, when it holds data, reads the
// whole window into mbx (EC_MAXMBX + 1 bytes). Bytes read, 0 empty, <0 error.
int ec_mbx_read_once(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx);

// Builds the EoE set-IP-parameter request mailbox, in the full layout or
// with the flagged fields only (compact); returns its length.
int ec_eoe_build_setip(uint8_t *mbx, uint8_t port, const eoe_param_t *param, bool compact);

// What a received mailbox turned out to be.
enum EcMbxKind {
    EC_MBXK_EOE_FRAGMENT,
    EC_MBXK_EOE_SETIP_RESPONSE,
    EC_MBXK_ERROR_REPLY,
    EC_MBXK_EMERGENCY,
    EC_MBXK_OTHER,
};
EcMbxKind ec_mbx_classify(const uint8_t *mbx, int len);
// Records what concerns the layer itself (error list, set-IP answers) for
// a mailbox read from slave.
void ec_mbx_note(const EcCall *call, uint16_t slave, const uint8_t *mbx, int len, EcMbxKind kind);
// Takes the oldest mailbox error entry; false when the list is empty.
bool ec_mbx_error_pop(ecx_contextt *context, EcMbxErrorEntry *entry);
// Calls the installed EoE hook (one call at a time) with the len bytes
// read; 0 when none.
int ec_call_eoe_hook(ecx_contextt *context, uint16_t slave, uint8_t *mbx, int len, bool *called);

// AL state helpers over slaves given by station address (adr[0..count)).
// Reads AL status and code in batched frames; a slave that does not answer
// reads EC_STATE_NONE. Returns how many answered, or a negative code.
int ec_read_states(const EcCall *call, const uint16_t *adr, int count, uint16_t *state,
                   uint16_t *code);
// Requests target from each slave, with the acknowledge bit where current
// shows the error flag; returns how many took the request.
int ec_request_states(const EcCall *call, const uint16_t *adr, int count, const uint16_t *current,
                      uint16_t target);
// Waits until every slave shows target or the error flag, or timeout_us;
// leaves the last states read in state.
void ec_wait_states(const EcCall *call, const uint16_t *adr, int count, uint16_t target,
                    int timeout_us, uint16_t *state);
