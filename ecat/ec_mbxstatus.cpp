// The read mailbox status of many slaves in one frame: one FPRD of the SM1
// status byte per slave, all in one exchange, so that a worker polling a
// whole line for mailboxes to read spends one frame, not one per slave.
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
    EcDgram dg[EC_MAX_SLAVES];
    int of[EC_MAX_SLAVES]; // dg[k] reads the status of slaves[of[k]]
    uint8_t status[EC_MAX_SLAVES] = {};
    int n = 0;
    for (int i = 0; i < count; ++i) {
        EcMbxInfo info;
        if (!ec_mbx_info(&call, context, slaves[i], &info) || info.rl == 0) {
            continue; // no such slave or no read mailbox: stays unknown
        }
        dg[n] = EcDgram{EC_CMD_FPRD, info.configadr, SM1_STATUS, 1, nullptr, &status[n], 0};
        of[n] = i;
        n += 1;
    }
    if (n == 0) {
        return 0;
    }
    int rc = ec_exchange_batch(&call, dg, n, EC_TIMEOUTRET);
    if (rc < 0) {
        ec_log_failure(call.port, "mailbox status", rc);
        return rc;
    }
    int full = 0;
    for (int k = 0; k < n; ++k) {
        if (dg[k].wkc != ONE_SLAVE_WKC) {
            // No answer (wkc 0) or more than one station answering the
            // address: the byte read says nothing about this slave.
            ec_log_failure(call.port, "mailbox status: working counter wrong, slave",
                           slaves[of[k]]);
            continue;
        }
        bool is_full = (status[k] & EC_SM_STATUS_MBX_FULL) != 0;
        state[of[k]] = is_full ? EC_MBX_STATE_FULL : EC_MBX_STATE_EMPTY;
        full += is_full ? 1 : 0;
    }
    return full;
}
