// Mailbox traffic through the mailbox sync managers: SM0 is the write
// mailbox (master to slave), SM1 the read mailbox (slave to master).
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "ecat/ec_wire.h"

namespace
{

// The EoE hook is called on one thread at a time; the lock also orders
// installing and removing it against calls in progress. Recursive, so a
// hook may itself install or remove the hook.
struct EcHookGuard {
    std::recursive_mutex lock;
};

EcHookGuard hook_guard;

constexpr uint16_t EC_SM0_STATUS = EC_REG_SM0 + EC_SM_STATUS_OFFSET;
constexpr uint16_t EC_SM1_STATUS = EC_REG_SM0 + EC_SM_SIZE + EC_SM_STATUS_OFFSET;
constexpr uint16_t EC_SM1_ACTIVATE = EC_REG_SM0 + EC_SM_SIZE + EC_SM_ACTIVATE_OFFSET;
constexpr uint16_t EC_SM1_PDI_CONTROL = EC_REG_SM0 + EC_SM_SIZE + EC_SM_PDI_CONTROL_OFFSET;
// A device-addressed datagram that one slave took.
constexpr uint16_t ONE_SLAVE_WKC = 1;

// What configuration wrote into SM1's activate byte (enable); on the way
// back only the repeat bit may differ.
constexpr uint8_t EC_SM1_ACTIVATE_CONFIGURED = EC_SM_ENABLE;

// A read mailbox whose answer was lost on the way back is empty for the
// slave already. Toggling the SM1 repeat request asks it to put the last
// mailbox back; the repeat acknowledge follows when it has. True when so.
//
// The byte written back is built from what configuration wrote, with only
// the repeat bit taken from the slave's answer, and only from an answer
// whose working counter is 1 and which shows nothing but that: a damaged
// answer written back as it came could disable the read mailbox and leave
// the slave mute until the next configuration.
bool repeat_read(const EcCall *call, uint16_t adr)
{
    uint8_t act = 0;
    if (ec_rw(call, EC_CMD_FPRD, adr, EC_SM1_ACTIVATE, nullptr, &act, 1, EC_TIMEOUTRET) != 1) {
        return false;
    }
    if ((act & static_cast<uint8_t>(~EC_SM_REPEAT)) != EC_SM1_ACTIVATE_CONFIGURED) {
        ec_log_failure(call->port, "mailbox repeat: SM1 activate read back as", act);
        return false;
    }
    act = static_cast<uint8_t>(EC_SM1_ACTIVATE_CONFIGURED | ((act ^ EC_SM_REPEAT) & EC_SM_REPEAT));
    if (ec_rw(call, EC_CMD_FPWR, adr, EC_SM1_ACTIVATE, &act, nullptr, 1, EC_TIMEOUTRET) != 1) {
        return false;
    }
    int64_t end = ec_now(call) + EC_TIMEOUTRET3;
    for (;;) {
        uint8_t pdi = 0;
        int rc = ec_rw(call, EC_CMD_FPRD, adr, EC_SM1_PDI_CONTROL, nullptr, &pdi, 1, EC_TIMEOUTRET);
        if (rc == 1 && ((pdi ^ act) & EC_SM_REPEAT) == 0) {
            return true;
        }
        if (rc == EC_ERR_CLOSED || ec_now(call) >= end) {
            return false;
        }
        ec_sleep(call, EC_MBX_POLL_US);
    }
}

} // namespace

bool ec_mbx_info(const EcCall *call, ecx_contextt *context, uint16_t slave, EcMbxInfo *info)
{
    std::lock_guard<std::mutex> guard(call->port->lock);
    if (slave == 0 || slave > context->slavecount || slave >= EC_MAXSLAVE) {
        return false;
    }
    const ec_slavet &s = context->slavelist[slave];
    *info = EcMbxInfo{s.configadr, s.mbx_wo, s.mbx_l, s.mbx_ro, s.mbx_rl};
    // The list is public: a window larger than a mailbox buffer counts as
    // none rather than overrun the buffer.
    if (info->wl > EC_MAXMBX || info->rl > EC_MAXMBX) {
        info->wl = 0;
        info->rl = 0;
    }
    return true;
}

namespace
{

// Checks the slave and the length, gives the mailbox the counter that
// follows the last one the slave took, and fills window with it: the ESC
// takes the mailbox as written when its last byte is, so the whole window
// is written. False (logged) when it cannot be placed.
bool fill_window(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx, int len,
                 EcMbxInfo *info, uint8_t *window)
{
    if (!ec_mbx_info(call, context, slave, info)) {
        ec_log_failure(call->port, "mailbox write: no such slave", slave);
        return false;
    }
    if (info->wl == 0 || len > info->wl) {
        ec_log_failure(call->port, "mailbox write: no write mailbox of that size", info->wl);
        return false;
    }
    uint8_t next = 0;
    {
        std::lock_guard<std::mutex> guard(call->port->lock);
        next = static_cast<uint8_t>(context->slavelist[slave].mbx_cnt % EC_MBX_CNT_MAX + 1);
    }
    mbx[5] = static_cast<uint8_t>((mbx[5] & EC_MBX_TYPE_MASK) | (next << EC_MBX_CNT_SHIFT));
    memcpy(window, mbx, static_cast<size_t>(len));
    memset(window + len, 0, static_cast<size_t>(info->wl - len));
    return true;
}

// The slave took the window, or may have (the write went out and its
// answer was lost): its counter is used up. A mailbox the ESC refused
// leaves the counter to the next one, since a slave drops a mailbox whose
// counter equals that of the last one it took as a repeat, and a run of
// refusals must never wrap the counter round to that value.
void use_counter(const EcCall *call, ecx_contextt *context, uint16_t slave, const uint8_t *window)
{
    std::lock_guard<std::mutex> guard(call->port->lock);
    context->slavelist[slave].mbx_cnt =
        static_cast<uint8_t>((window[5] >> EC_MBX_CNT_SHIFT) & EC_MBX_CNT_MASK);
}

bool fatal(int rc)
{
    return rc == EC_ERR_CLOSED || (rc < 0 && rc != EC_ERR_TIMEOUT);
}

} // namespace

int ec_mbx_write(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx, int len,
                 int timeout_us)
{
    EcMbxInfo info;
    uint8_t window[EC_MAXMBX];
    if (!fill_window(call, context, slave, mbx, len, &info, window)) {
        return 0;
    }
    int64_t end = ec_now(call) + (timeout_us > 0 ? timeout_us : 0);
    bool maybe_taken = false;
    int rc = 0;
    for (;;) {
        uint8_t status = 0;
        rc = ec_rw(call, EC_CMD_FPRD, info.configadr, EC_SM0_STATUS, nullptr, &status, 1,
                   EC_TIMEOUTRET);
        if (fatal(rc)) {
            break;
        }
        if (rc == 1 && (status & EC_SM_STATUS_MBX_FULL) == 0) {
            rc = ec_rw(call, EC_CMD_FPWR, info.configadr, info.wo, window, nullptr, info.wl,
                       EC_TIMEOUTRET);
            maybe_taken = maybe_taken || rc != 0;
            if (rc == 1 || fatal(rc)) {
                break;
            }
        }
        if (ec_now(call) >= end) {
            ec_log_failure(call->port, "mailbox write: mailbox not free in time, slave", slave);
            rc = 0;
            break;
        }
        ec_sleep(call, EC_MBX_POLL_US);
    }
    if (maybe_taken) {
        use_counter(call, context, slave, window);
    }
    return rc;
}

int ec_mbx_write_combined(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx,
                          int len, int timeout_us)
{
    EcMbxInfo info;
    uint8_t window[EC_MAXMBX];
    if (!fill_window(call, context, slave, mbx, len, &info, window)) {
        return 0;
    }
    // An ESC refuses a write into a full write mailbox and leaves its
    // working counter unchanged, so the write itself is the check. The
    // status read in front of it, where both fit one frame, tells a busy
    // mailbox from a slave that does not answer.
    uint8_t status = 0;
    EcDgram status_read{EC_CMD_FPRD, info.configadr, EC_SM0_STATUS, 1, nullptr, &status, 0};
    EcDgram write{EC_CMD_FPWR, info.configadr, info.wo, info.wl, window, nullptr, 0};
    EcDgram dg[2] = {status_read, write};
    bool with_status = ec_dgram_size(&status_read) + ec_dgram_size(&write) <= EC_FRAME_PAYLOAD;
    EcDgram *first = with_status ? &dg[0] : &dg[1];
    int n = with_status ? 2 : 1;
    bool answered = false;
    bool maybe_taken = false;
    int result = 0;
    int64_t end = ec_now(call) + (timeout_us > 0 ? timeout_us : 0);
    for (;;) {
        int rc = ec_exchange(call, first, n, EC_TIMEOUTRET);
        // Unanswered, the write may still have reached the slave.
        maybe_taken = maybe_taken || rc != n || dg[1].wkc == ONE_SLAVE_WKC;
        if (fatal(rc)) {
            result = rc;
            break;
        }
        if (rc == n && dg[1].wkc == ONE_SLAVE_WKC) {
            result = 1;
            break;
        }
        answered = answered || (rc == n && with_status && dg[0].wkc == ONE_SLAVE_WKC);
        if (ec_now(call) >= end) {
            ec_log_failure(call->port,
                           with_status && !answered
                               ? "mailbox write: slave does not answer, slave"
                               : "mailbox write: mailbox not free in time, slave",
                           slave);
            break;
        }
        ec_sleep(call, EC_MBX_POLL_US);
    }
    if (maybe_taken) {
        use_counter(call, context, slave, window);
    }
    return result;
}

namespace
{

// How a window is read: its SM1 status showed it full, or it may be empty.
enum class WindowRead { shown_full, may_be_empty };

// Reads the whole window of a read mailbox (mailbox read lock held). Bytes
// read, 0 when it turned out to be the mailbox already taken or, for one
// that may be empty, when the ESC refused the read as empty; <0 error.
int read_window(const EcCall *call, ecx_contextt *context, uint16_t slave, const EcMbxInfo &info,
                uint8_t *mbx, WindowRead how = WindowRead::shown_full)
{
    // Reading the last byte of the window frees the mailbox for the slave.
    int rc =
        ec_rw(call, EC_CMD_FPRD, info.configadr, info.ro, nullptr, mbx, info.rl, EC_TIMEOUTRET);
    if (rc == 0 && how == WindowRead::may_be_empty) {
        return 0; // refused: nothing was taken, nothing to repeat
    }
    bool repeated = false;
    if (rc == EC_ERR_TIMEOUT || rc == 0) {
        ec_log_failure(call->port, "mailbox read lost, repeat requested, slave", slave);
        if (!repeat_read(call, info.configadr)) {
            return rc == 0 ? EC_ERR_WKC : rc;
        }
        rc =
            ec_rw(call, EC_CMD_FPRD, info.configadr, info.ro, nullptr, mbx, info.rl, EC_TIMEOUTRET);
        repeated = true;
    }
    if (rc < 0) {
        return rc;
    }
    if (rc != 1) {
        return EC_ERR_WKC;
    }
    auto counter = static_cast<uint8_t>((mbx[5] >> EC_MBX_CNT_SHIFT) & EC_MBX_CNT_MASK);
    std::lock_guard<std::mutex> guard(call->port->lock);
    if (slave > context->slavecount) {
        return info.rl;
    }
    uint8_t &last = context->slavelist[slave].mbx_rcnt;
    // A status answer damaged into "full" makes the read above find the
    // mailbox empty; the repeat then puts back the mailbox already taken,
    // recognised by its counter.
    if (repeated && counter != 0 && counter == last) {
        return 0;
    }
    last = counter;
    return info.rl;
}

} // namespace

int ec_mbx_read_once(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx)
{
    EcMbxInfo info;
    if (!ec_mbx_info(call, context, slave, &info) || info.rl == 0) {
        return EC_ERR_NO_MAILBOX;
    }
    std::lock_guard<std::mutex> reading(call->port->mbx_read_lock);
    uint8_t status = 0;
    int rc =
        ec_rw(call, EC_CMD_FPRD, info.configadr, EC_SM1_STATUS, nullptr, &status, 1, EC_TIMEOUTRET);
    if (rc < 0) {
        return rc;
    }
    if (rc != 1) {
        return EC_ERR_WKC;
    }
    if ((status & EC_SM_STATUS_MBX_FULL) == 0) {
        return 0;
    }
    return read_window(call, context, slave, info, mbx);
}

EcMbxKind ec_mbx_classify(const uint8_t *mbx, int len)
{
    if (len < EC_MBX_HEADER + 2) {
        return EC_MBXK_OTHER;
    }
    uint8_t type = mbx[5] & EC_MBX_TYPE_MASK;
    if (type == EC_MBX_TYPE_EOE && len >= EC_MBX_HEADER + EC_EOE_HEADER) {
        uint16_t frame_type = ec_get16(mbx + EC_MBX_HEADER) & EC_EOE_TYPE_MASK;
        if (frame_type == EC_EOE_FRAG_DATA) {
            return EC_MBXK_EOE_FRAGMENT;
        }
        if (frame_type == EC_EOE_SET_IP_RESP) {
            return EC_MBXK_EOE_SETIP_RESPONSE;
        }
        return EC_MBXK_OTHER;
    }
    if (type == EC_MBX_TYPE_ERROR) {
        return EC_MBXK_ERROR_REPLY;
    }
    if (type == EC_MBX_TYPE_COE &&
        (ec_get16(mbx + EC_MBX_HEADER) >> EC_COE_SERVICE_SHIFT) == EC_COE_EMERGENCY) {
        return EC_MBXK_EMERGENCY;
    }
    return EC_MBXK_OTHER;
}

namespace
{

// Lock held.
void push_error(EcMbxErrorList *list, const EcMbxErrorEntry &entry)
{
    if (list->count == EC_MBX_ERROR_LIST) {
        list->head = (list->head + 1) % EC_MBX_ERROR_LIST;
        list->count--;
        list->dropped++;
    }
    list->entry[(list->head + list->count) % EC_MBX_ERROR_LIST] = entry;
    list->count++;
}

// The code of an error reply (mailbox error: service type, detail) or of
// a CoE emergency (CoE header, error code).
uint16_t error_code(const uint8_t *mbx, int len)
{
    return len >= EC_MBX_HEADER + 4 ? ec_get16(mbx + EC_MBX_HEADER + 2) : 0;
}

} // namespace

void ec_mbx_note(const EcCall *call, uint16_t slave, const uint8_t *mbx, int len, EcMbxKind kind)
{
    EcPort *port = call->port;
    bool log_error = false;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (kind == EC_MBXK_ERROR_REPLY || kind == EC_MBXK_EMERGENCY) {
            uint8_t type = kind == EC_MBXK_ERROR_REPLY ? EC_MBX_TYPE_ERROR : EC_MBX_TYPE_COE;
            push_error(&port->errors, EcMbxErrorEntry{slave, type, error_code(mbx, len)});
            log_error = kind == EC_MBXK_ERROR_REPLY;
        }
        EcSlaveExtra &x = port->extra[slave];
        if (x.setip_waiting && !x.setip_answered) {
            if (kind == EC_MBXK_EOE_SETIP_RESPONSE) {
                // EoE frame info 2 carries the result of a response.
                uint16_t result = ec_get16(mbx + EC_MBX_HEADER + 2);
                x.setip_result = result == 0 ? 1 : -static_cast<int>(result);
                x.setip_answered = true;
            } else if (kind == EC_MBXK_ERROR_REPLY) {
                x.setip_result = EC_ERR_MBX_ERROR;
                x.setip_answered = true;
            } else if (kind == EC_MBXK_OTHER) {
                x.setip_result = EC_ERR_PACKET;
                x.setip_answered = true;
            }
        }
    }
    if (log_error) {
        ec_log_failure(port, "mailbox: slave answered with mailbox error", error_code(mbx, len));
    }
}

bool ec_mbx_error_pop(ecx_contextt *context, EcMbxErrorEntry *entry)
{
    EcPort *port = ec_port_of(context);
    if (port == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(port->lock);
    if (port->errors.count == 0) {
        return false;
    }
    *entry = port->errors.entry[port->errors.head];
    port->errors.head = (port->errors.head + 1) % EC_MBX_ERROR_LIST;
    port->errors.count--;
    return true;
}

int ec_call_eoe_hook(ecx_contextt *context, uint16_t slave, uint8_t *mbx, int len, bool *called)
{
    std::lock_guard<std::recursive_mutex> guard(hook_guard.lock);
    ec_eoe_hook hook = context->EOEhook;
    *called = hook != nullptr;
    return hook != nullptr ? hook(context, slave, mbx, len) : 0;
}

int ecx_EOEdefinehook(ecx_contextt *context, ec_eoe_hook hook)
{
    if (context == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(hook_guard.lock);
    context->EOEhook = hook;
    return 1;
}

namespace
{

// What ecx_mbxreceive does with one mailbox it read (n bytes): notes it,
// hands EoE fragment data to the hook. -1 when the hook consumed it, else
// the call's result (bytes, or EC_ERR_MBX_ERROR for an error reply).
int hand_on(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *buf, int n)
{
    EcMbxKind kind = ec_mbx_classify(buf, n);
    ec_mbx_note(call, slave, buf, n, kind);
    if (kind == EC_MBXK_ERROR_REPLY) {
        return EC_ERR_MBX_ERROR;
    }
    if (kind != EC_MBXK_EOE_FRAGMENT) {
        return n;
    }
    bool called = false;
    int used = ec_call_eoe_hook(context, slave, buf, n, &called);
    return !called || used <= 0 ? n : -1;
}

} // namespace

int ecx_mbxreceive(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx, int timeout)
{
    if (mbx == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_mbxreceive without buffer %d",
                    EC_ERR_PACKET);
        return EC_ERR_PACKET;
    }
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_mbxreceive")) {
        return EC_ERR_CLOSED;
    }
    uint8_t *buf = *mbx;
    int64_t end = ec_now(&call) + (timeout > 0 ? timeout : 0);
    for (;;) {
        int n = ec_mbx_read_once(&call, context, slave, buf);
        if (n < 0) {
            ec_log_failure(call.port, "ecx_mbxreceive", n);
            return n;
        }
        if (n > 0) {
            int result = hand_on(&call, context, slave, buf, n);
            if (result != -1) {
                return result;
            }
            if (ec_now(&call) >= end) {
                return 0; // consumed by the hook, nothing left for the caller
            }
            continue;
        }
        if (ec_now(&call) >= end) {
            return 0;
        }
        ec_sleep(&call, EC_MBX_POLL_US);
    }
}

namespace
{

// One read of the whole window, without a status read before it.
int receive_window(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx, WindowRead how,
                   const char *name)
{
    if (mbx == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: %s without buffer %d", name, EC_ERR_PACKET);
        return EC_ERR_PACKET;
    }
    EcCall call;
    if (!ec_call_begin(context, &call, name)) {
        return EC_ERR_CLOSED;
    }
    EcMbxInfo info;
    if (!ec_mbx_info(&call, context, slave, &info) || info.rl == 0) {
        ec_log_failure(call.port, "no read mailbox, slave", slave);
        return EC_ERR_NO_MAILBOX;
    }
    uint8_t *buf = *mbx;
    int n;
    {
        std::lock_guard<std::mutex> reading(call.port->mbx_read_lock);
        n = read_window(&call, context, slave, info, buf, how);
    }
    if (n < 0) {
        ec_log_failure(call.port, name, n);
        return n;
    }
    if (n == 0) {
        return 0;
    }
    int result = hand_on(&call, context, slave, buf, n);
    return result == -1 ? 0 : result;
}

} // namespace

int ecx_mbxreceive_full(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx)
{
    return receive_window(context, slave, mbx, WindowRead::shown_full, "ecx_mbxreceive_full");
}

int ecx_mbxreceive_next(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx)
{
    return receive_window(context, slave, mbx, WindowRead::may_be_empty, "ecx_mbxreceive_next");
}
