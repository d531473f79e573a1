// The read mailbox status of many slaves in one frame. The slaves whose
// SM1 status an FMMU maps (configuration set that up) answer one logical
// read together; the others each answer a FPRD of their status byte in the
// same frame. A logical read whose working counter falls short (a slave
// off the line, a damaged frame) cannot tell whose byte is missing: those
// slaves are then read one by one, so a worker polling a whole line for
// mailboxes to read spends one frame, not one per slave.
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"

namespace
{

constexpr uint16_t SM1_STATUS = EC_REG_SM0 + EC_SM_SIZE + EC_SM_STATUS_OFFSET;
// One slave answers a device-addressed read: the working counter is 1.
constexpr uint16_t ONE_SLAVE_WKC = 1;

void all_unknown(uint8_t *state, int count)
{
    memset(state, EC_MBX_STATE_UNKNOWN, static_cast<size_t>(count));
}

// The status reads of one call: who is read how, and what came back.
struct StatusReads {
    EcDgram dg[EC_MAX_SLAVES + 1];
    int of[EC_MAX_SLAVES + 1]; // dg[k] reads the status of slaves[of[k]]; -1: the logical read
    uint8_t status[EC_MAX_SLAVES] = {};
    int n = 0;
    // The logical read: its bytes, the slave numbers it spans and how many
    // mapped slaves answer it (listed or not).
    uint8_t logical[EC_MAXSLAVE] = {};
    int lo = EC_MAXSLAVE;
    int hi = 0;
    uint16_t expected = 0;
    bool mapped[EC_MAX_SLAVES] = {}; // slaves[i] is read through the logical read
};

void add_device_read(StatusReads *r, int i, uint16_t configadr)
{
    r->dg[r->n] = EcDgram{EC_CMD_FPRD, configadr, SM1_STATUS, 1, nullptr, &r->status[i], 0};
    r->of[r->n] = i;
    r->n += 1;
}

// Chooses each listed slave's read; false when none has a read mailbox.
bool plan(const EcCall *call, ecx_contextt *context, const uint16_t *slaves, int count,
          StatusReads *r)
{
    uint16_t adr[EC_MAX_SLAVES] = {};
    bool readable[EC_MAX_SLAVES] = {};
    for (int i = 0; i < count; ++i) {
        EcMbxInfo info;
        readable[i] = ec_mbx_info(call, context, slaves[i], &info) && info.rl != 0;
        adr[i] = info.configadr;
    }
    {
        std::lock_guard<std::mutex> guard(call->port->lock);
        for (int i = 0; i < count; ++i) {
            if (readable[i] && call->port->extra[slaves[i]].status_mapped) {
                r->mapped[i] = true;
                r->lo = slaves[i] < r->lo ? slaves[i] : r->lo;
                r->hi = slaves[i] > r->hi ? slaves[i] : r->hi;
            }
        }
        for (int s = r->lo; s <= r->hi && s <= context->slavecount; ++s) {
            r->expected =
                static_cast<uint16_t>(r->expected + (call->port->extra[s].status_mapped ? 1 : 0));
        }
    }
    for (int i = 0; i < count; ++i) {
        if (readable[i] && !r->mapped[i]) {
            add_device_read(r, i, adr[i]); // no such slave or no read mailbox: stays unknown
        }
    }
    if (r->hi >= r->lo) {
        uint32_t logical = EC_MBXSTATUS_LOGICAL + static_cast<uint32_t>(r->lo);
        auto len = static_cast<uint16_t>(r->hi - r->lo + 1);
        r->dg[r->n] = EcDgram{EC_CMD_LRD,
                              static_cast<uint16_t>(logical & 0xFFFFu),
                              static_cast<uint16_t>(logical >> 16),
                              len,
                              nullptr,
                              r->logical,
                              0};
        r->of[r->n] = -1;
        r->n += 1;
    }
    return r->n > 0;
}

} // namespace

int ecx_mbxstatus(ecx_contextt *context, const uint16_t *slaves, int count, uint8_t *state)
{
    if (count <= 0) {
        return 0;
    }
    if (count > EC_MAX_SLAVES || slaves == nullptr || state == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: mailbox status of %d slaves, code %d", count,
                    EC_ERR_PACKET);
        if (state != nullptr && count <= EC_MAX_SLAVES) {
            all_unknown(state, count);
        }
        return EC_ERR_PACKET;
    }
    all_unknown(state, count);
    EcCall call;
    if (!ec_call_begin(context, &call, "mailbox status")) {
        return EC_ERR_CLOSED;
    }
    StatusReads r;
    if (!plan(&call, context, slaves, count, &r)) {
        return 0;
    }
    int rc = ec_exchange_batch(&call, r.dg, r.n, EC_TIMEOUTRET);
    if (rc < 0) {
        ec_log_failure(call.port, "mailbox status", rc);
        return rc;
    }
    bool logical_whole = true;
    for (int k = 0; k < r.n; ++k) {
        if (r.of[k] == -1) {
            logical_whole = r.dg[k].wkc == r.expected;
        }
    }
    if (!logical_whole) {
        // Whose byte is missing is not known: each mapped slave is read
        // on its own, as the others were.
        ec_log_failure(call.port, "mailbox status: logical read short, slaves", r.expected);
        int first = r.n;
        for (int i = 0; i < count; ++i) {
            EcMbxInfo info;
            if (r.mapped[i] && ec_mbx_info(&call, context, slaves[i], &info)) {
                add_device_read(&r, i, info.configadr);
            }
        }
        rc = ec_exchange_batch(&call, r.dg + first, r.n - first, EC_TIMEOUTRET);
        if (rc < 0) {
            ec_log_failure(call.port, "mailbox status", rc);
            return rc;
        }
    }
    int full = 0;
    for (int k = 0; k < r.n; ++k) {
        if (r.of[k] == -1) {
            continue;
        }
        if (r.dg[k].wkc != ONE_SLAVE_WKC) {
            // No answer (wkc 0) or more than one station answering the
            // address: the byte read says nothing about this slave.
            ec_log_failure(call.port, "mailbox status: working counter wrong, slave",
                           slaves[r.of[k]]);
            continue;
        }
        bool is_full = (r.status[r.of[k]] & EC_SM_STATUS_MBX_FULL) != 0;
        state[r.of[k]] = is_full ? EC_MBX_STATE_FULL : EC_MBX_STATE_EMPTY;
        full += is_full ? 1 : 0;
    }
    if (logical_whole) {
        for (int i = 0; i < count; ++i) {
            if (r.mapped[i]) {
                bool is_full = (r.logical[slaves[i] - r.lo] & EC_SM_STATUS_MBX_FULL) != 0;
                state[i] = is_full ? EC_MBX_STATE_FULL : EC_MBX_STATE_EMPTY;
                full += is_full ? 1 : 0;
            }
        }
    }
    return full;
}
