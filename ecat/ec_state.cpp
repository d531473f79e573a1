// AL state machine requests and reads (AL control 0x0120, AL status 0x0130).
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "ecat/ec_wire.h"

int ec_read_states(const EcCall *call, const uint16_t *adr, int count, uint16_t *state,
                   uint16_t *code)
{
    EcDgram dg[EC_MAX_SLAVES];
    uint8_t buf[EC_MAX_SLAVES][EC_ALSTAT_READ_LEN];
    if (count > EC_MAX_SLAVES) {
        count = EC_MAX_SLAVES;
    }
    for (int i = 0; i < count; ++i) {
        dg[i] = EcDgram{EC_CMD_FPRD, adr[i], EC_REG_ALSTAT, EC_ALSTAT_READ_LEN, nullptr, buf[i], 0};
    }
    int rc = ec_exchange_batch(call, dg, count, EC_TIMEOUTRET3);
    if (rc < 0) {
        return rc;
    }
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (dg[i].wkc == 1) {
            state[i] = static_cast<uint16_t>(buf[i][0]);
            if (code != nullptr) {
                code[i] = ec_get16(buf[i] + EC_ALSTAT_CODE_OFFSET);
            }
            answered++;
        } else {
            state[i] = EC_STATE_NONE;
            if (code != nullptr) {
                code[i] = 0;
            }
        }
    }
    return answered;
}

int ec_request_states(const EcCall *call, const uint16_t *adr, int count, const uint16_t *current,
                      uint16_t target)
{
    EcDgram dg[EC_MAX_SLAVES];
    uint8_t buf[EC_MAX_SLAVES][2];
    if (count > EC_MAX_SLAVES) {
        count = EC_MAX_SLAVES;
    }
    for (int i = 0; i < count; ++i) {
        uint16_t value = target;
        if (current != nullptr && (current[i] & EC_STATE_ERROR) != 0) {
            value |= EC_STATE_ACK;
        }
        ec_put16(buf[i], value);
        dg[i] = EcDgram{EC_CMD_FPWR, adr[i], EC_REG_ALCTL, 2, buf[i], nullptr, 0};
    }
    int rc = ec_exchange_batch(call, dg, count, EC_TIMEOUTRET3);
    if (rc < 0) {
        return rc;
    }
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        taken += dg[i].wkc == 1 ? 1 : 0;
    }
    return taken;
}

void ec_wait_states(const EcCall *call, const uint16_t *adr, int count, uint16_t target,
                    int timeout_us, uint16_t *state)
{
    int64_t end = ec_now(call) + timeout_us;
    for (;;) {
        int rc = ec_read_states(call, adr, count, state, nullptr);
        if (rc < 0) {
            return;
        }
        bool settled = true;
        for (int i = 0; i < count; ++i) {
            if ((state[i] & EC_STATE_MASK) != target && (state[i] & EC_STATE_ERROR) == 0) {
                settled = false;
            }
        }
        if (settled || ec_now(call) >= end) {
            return;
        }
        ec_sleep(call, EC_STATE_POLL_US);
    }
}

namespace
{

// Station addresses of slaves 1..slavecount, read under the lock.
int slave_addresses(const EcCall *call, ecx_contextt *context, uint16_t *adr)
{
    std::lock_guard<std::mutex> guard(call->port->lock);
    int count = context->slavecount;
    if (count > EC_MAX_SLAVES) {
        count = EC_MAX_SLAVES;
    }
    for (int i = 0; i < count; ++i) {
        adr[i] = context->slavelist[i + 1].configadr;
    }
    return count;
}

} // namespace

int ecx_readstate(ecx_contextt *context)
{
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_readstate")) {
        return 0;
    }
    uint16_t adr[EC_MAX_SLAVES];
    uint16_t state[EC_MAX_SLAVES];
    uint16_t code[EC_MAX_SLAVES];
    int count = slave_addresses(&call, context, adr);
    int rc = ec_read_states(&call, adr, count, state, code);
    if (rc < 0) {
        ec_log_failure(call.port, "ecx_readstate", rc);
        return 0;
    }
    if (rc < count) {
        ec_log_failure(call.port, "ecx_readstate: slaves answering", rc);
    }
    uint16_t lowest = count > 0 ? EC_STATE_OPERATIONAL : EC_STATE_NONE;
    std::lock_guard<std::mutex> guard(call.port->lock);
    for (int i = 0; i < count && i < context->slavecount; ++i) {
        context->slavelist[i + 1].state = state[i];
        context->slavelist[i + 1].ALstatuscode = code[i];
        uint16_t s = state[i] & EC_STATE_MASK;
        if (s < lowest) {
            lowest = s;
        }
    }
    context->slavelist[0].state = lowest;
    return lowest;
}

int ecx_writestate(ecx_contextt *context, uint16_t slave)
{
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_writestate")) {
        return 0;
    }
    uint16_t adr = 0;
    uint16_t value = 0;
    {
        std::lock_guard<std::mutex> guard(call.port->lock);
        if (slave > context->slavecount || slave >= EC_MAXSLAVE) {
            adr = 0xFFFF;
        } else {
            adr = context->slavelist[slave].configadr;
            value = context->slavelist[slave].state;
        }
    }
    if (adr == 0xFFFF) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_writestate for no slave %d", slave);
        return 0;
    }
    uint8_t buf[2];
    ec_put16(buf, value);
    int rc = slave == 0
                 ? ec_rw(&call, EC_CMD_BWR, 0, EC_REG_ALCTL, buf, nullptr, 2, EC_TIMEOUTRET3)
                 : ec_rw(&call, EC_CMD_FPWR, adr, EC_REG_ALCTL, buf, nullptr, 2, EC_TIMEOUTRET3);
    if (rc <= 0) {
        ec_log_failure(call.port, "ecx_writestate", rc);
        return rc < 0 ? rc : 0;
    }
    return rc;
}

int ecx_writestates(ecx_contextt *context, const uint16_t *slaves, int count)
{
    if (count <= 0) {
        return 0;
    }
    if (count > EC_MAX_SLAVES || slaves == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: state writes to %d slaves, code %d", count,
                    EC_ERR_PACKET);
        return 0;
    }
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_writestates")) {
        return 0;
    }
    EcDgram dg[EC_MAX_SLAVES];
    uint8_t values[EC_MAX_SLAVES][2];
    uint16_t of[EC_MAX_SLAVES]; // dg[k] writes the state of slave of[k]
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(call.port->lock);
        for (int i = 0; i < count; ++i) {
            uint16_t slave = slaves[i];
            if (slave == 0 || slave > context->slavecount || slave >= EC_MAXSLAVE) {
                continue; // logged below, outside the lock
            }
            ec_put16(values[n], context->slavelist[slave].state);
            dg[n] = EcDgram{EC_CMD_FPWR,
                            context->slavelist[slave].configadr,
                            EC_REG_ALCTL,
                            2,
                            values[n],
                            nullptr,
                            0};
            of[n] = slave;
            n += 1;
        }
    }
    if (n < count) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_writestates for %d unknown slaves",
                    count - n);
    }
    if (n == 0) {
        return 0;
    }
    int rc = ec_exchange_batch(&call, dg, n, EC_TIMEOUTRET3);
    if (rc < 0) {
        ec_log_failure(call.port, "ecx_writestates", rc);
        return 0;
    }
    int taken = 0;
    for (int k = 0; k < n; ++k) {
        if (dg[k].wkc == 1) {
            taken += 1;
        } else {
            ec_log_failure(call.port, "ecx_writestates: write not taken, slave", of[k]);
        }
    }
    return taken;
}

uint16_t ecx_statecheck(ecx_contextt *context, uint16_t slave, uint16_t reqstate, int timeout)
{
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_statecheck")) {
        return EC_STATE_NONE;
    }
    uint16_t adr = 0;
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(call.port->lock);
        count = context->slavecount;
        if (slave <= count && slave < EC_MAXSLAVE) {
            adr = context->slavelist[slave].configadr;
        } else {
            count = -1;
        }
    }
    if (count < 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_statecheck for no slave %d", slave);
        return EC_STATE_NONE;
    }
    int64_t end = ec_now(&call) + (timeout > 0 ? timeout : 0);
    uint16_t shown = EC_STATE_NONE;
    for (;;) {
        uint8_t buf[2] = {0, 0};
        int rc =
            slave == 0
                ? ec_rw(&call, EC_CMD_BRD, 0, EC_REG_ALSTAT, nullptr, buf, 2, EC_TIMEOUTRET)
                : ec_rw(&call, EC_CMD_FPRD, adr, EC_REG_ALSTAT, nullptr, buf, 2, EC_TIMEOUTRET);
        if (rc == EC_ERR_CLOSED) {
            return EC_STATE_NONE;
        }
        // With slave 0 the answer is the OR of all slaves' states; it only
        // counts when every slave added to it.
        int expected = slave == 0 ? count : 1;
        shown = rc >= expected && rc > 0
                    ? static_cast<uint16_t>(ec_get16(buf) & EC_STATE_WITH_ERROR_MASK)
                    : static_cast<uint16_t>(EC_STATE_NONE);
        if (shown == reqstate || ec_now(&call) >= end) {
            break;
        }
        ec_sleep(&call, EC_STATE_POLL_US);
    }
    if (slave != 0) {
        std::lock_guard<std::mutex> guard(call.port->lock);
        if (slave <= context->slavecount) {
            context->slavelist[slave].state = shown;
        }
    }
    return shown;
}
