// Slave discovery and configuration: counting, reset, station addresses,
// SII EEPROM reads, mailbox sync managers, PRE-OP; process data mapping and
// SAFE-OP.
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "ecat/ec_wire.h"

namespace
{

// One SII EEPROM read in progress for one slave: bytes still wanted from
// word onward, copied to dest.
struct SiiJob {
    uint16_t word;
    int bytes_left;
    uint8_t *dest;
    bool failed;
    bool read8;
};

bool sii_active(const SiiJob &job)
{
    return job.bytes_left > 0 && !job.failed;
}

// The master was closed under the reads: nothing more can come.
void fail_all(SiiJob *jobs, int n)
{
    for (int i = 0; i < n; ++i) {
        if (sii_active(jobs[i])) {
            jobs[i].failed = true;
        }
    }
}

// One EEPROM read command for every active job, through the EEPROM
// interface (0x0502 control/status, 0x0504 address, 0x0508 data), all
// slaves at once. Copies what each read returned into the jobs.
void sii_round(const EcCall *call, const uint16_t *adr, SiiJob *jobs, int n)
{
    EcDgram dg[EC_MAX_SLAVES];
    uint8_t cmd[EC_MAX_SLAVES][EC_EEP_CMD_LEN];
    uint8_t rd[EC_MAX_SLAVES][EC_EEP_READ_LEN];
    int slot[EC_MAX_SLAVES];
    int tries[EC_MAX_SLAVES] = {};
    bool pending[EC_MAX_SLAVES] = {};
    bool issue[EC_MAX_SLAVES] = {};
    for (int i = 0; i < n; ++i) {
        issue[i] = sii_active(jobs[i]);
    }
    int64_t end = ec_now(call) + EC_TIMEOUTEEP;
    for (;;) {
        // Commands for the jobs that need one (first or repeated).
        int k = 0;
        for (int i = 0; i < n; ++i) {
            if (!issue[i]) {
                continue;
            }
            ec_put16(cmd[i], EC_EEP_CMD_READ);
            ec_put32(cmd[i] + 2, jobs[i].word);
            dg[k] = EcDgram{EC_CMD_FPWR, adr[i], EC_REG_EEPCTL, EC_EEP_CMD_LEN, cmd[i], nullptr, 0};
            slot[k++] = i;
        }
        if (k > 0 && ec_exchange_batch(call, dg, k, EC_TIMEOUTRET3) == EC_ERR_CLOSED) {
            fail_all(jobs, n);
            return;
        }
        for (int j = 0; j < k; ++j) {
            int i = slot[j];
            issue[i] = false;
            if (dg[j].wkc == 1) {
                pending[i] = true;
                tries[i]++;
            } else {
                jobs[i].failed = true;
            }
        }
        // Poll status and data together until each read is done.
        k = 0;
        for (int i = 0; i < n; ++i) {
            if (pending[i]) {
                dg[k] =
                    EcDgram{EC_CMD_FPRD, adr[i], EC_REG_EEPCTL, EC_EEP_READ_LEN, nullptr, rd[i], 0};
                slot[k++] = i;
            }
        }
        if (k == 0) {
            return;
        }
        if (ec_exchange_batch(call, dg, k, EC_TIMEOUTRET3) == EC_ERR_CLOSED) {
            fail_all(jobs, n);
            return;
        }
        bool timed_out = ec_now(call) >= end;
        bool waiting = false;
        for (int j = 0; j < k; ++j) {
            int i = slot[j];
            uint16_t status = ec_get16(rd[i]);
            if (dg[j].wkc != 1 || (status & EC_EEP_BUSY) != 0) {
                if (timed_out) {
                    pending[i] = false;
                    jobs[i].failed = true;
                } else {
                    waiting = true;
                }
                continue;
            }
            pending[i] = false;
            // A command given while the interface was busy (loading at
            // power-up) is not taken: the address register tells.
            bool not_taken = ec_get32(rd[i] + 2) != jobs[i].word;
            if (not_taken || (status & (EC_EEP_ERR_CMD | EC_EEP_ERR_CHECKSUM)) != 0) {
                if (tries[i] < EC_EEP_CMD_RETRIES && !timed_out) {
                    issue[i] = true;
                    waiting = true;
                } else {
                    jobs[i].failed = true;
                }
                continue;
            }
            jobs[i].read8 = (status & EC_EEP_READ8) != 0;
            int got = jobs[i].read8 ? 8 : 4;
            int take = got < jobs[i].bytes_left ? got : jobs[i].bytes_left;
            memcpy(jobs[i].dest, rd[i] + EC_EEP_DATA_OFFSET, static_cast<size_t>(take));
            jobs[i].dest += take;
            jobs[i].bytes_left -= take;
            jobs[i].word = static_cast<uint16_t>(jobs[i].word + got / 2);
        }
        if (!waiting) {
            return;
        }
        ec_sleep(call, EC_POLL_US);
    }
}

// Runs the jobs to their end, one command per job and round.
void sii_run(const EcCall *call, const uint16_t *adr, SiiJob *jobs, int n)
{
    for (;;) {
        bool any = false;
        for (int i = 0; i < n; ++i) {
            any = any || sii_active(jobs[i]);
            if (jobs[i].word >= EC_SII_WORDS_MAX && sii_active(jobs[i])) {
                jobs[i].failed = true;
            }
        }
        if (!any) {
            return;
        }
        sii_round(call, adr, jobs, n);
    }
}

// What configuration learns about one slave before it is published.
struct CfgSlave {
    uint16_t adr;
    uint8_t alias[2];
    uint8_t identity[2 * EC_SII_IDENTITY_WORDS];
    uint8_t mbx[2 * EC_SII_STD_MBX_WORDS];
    EcSiiSm sm[EC_SII_SYNCM_MAX];
    int sm_count;
    bool sii_ok;
    bool read8;
    uint16_t state;
    uint8_t fmmus;      // FMMUs the ESC has
    bool status_mapped; // the FMMU of its mailbox status was written
};

void read_block(const EcCall *call, const uint16_t *adr, CfgSlave *cfg, int n, uint16_t word,
                int bytes, uint8_t *(*dest)(CfgSlave *))
{
    SiiJob jobs[EC_MAX_SLAVES];
    for (int i = 0; i < n; ++i) {
        jobs[i] = SiiJob{word, bytes, dest(&cfg[i]), false, false};
    }
    sii_run(call, adr, jobs, n);
    for (int i = 0; i < n; ++i) {
        if (jobs[i].failed) {
            cfg[i].sii_ok = false;
        }
        cfg[i].read8 = cfg[i].read8 || jobs[i].read8;
    }
}

uint8_t *dest_alias(CfgSlave *c)
{
    return c->alias;
}
uint8_t *dest_identity(CfgSlave *c)
{
    return c->identity;
}
uint8_t *dest_mbx(CfgSlave *c)
{
    return c->mbx;
}

// Walks every slave's category list from word 0x40 to the SyncM category
// (ETG.2010, category header: type word, size in words).
void read_syncm(const EcCall *call, const uint16_t *adr, CfgSlave *cfg, int n)
{
    uint16_t at[EC_MAX_SLAVES];
    int walked[EC_MAX_SLAVES] = {};
    bool walking[EC_MAX_SLAVES];
    uint8_t head[EC_MAX_SLAVES][4];
    uint8_t body[EC_MAX_SLAVES][EC_SII_SYNCM_MAX * EC_SII_SYNCM_ENTRY];
    bool body_read[EC_MAX_SLAVES];
    SiiJob jobs[EC_MAX_SLAVES];
    for (int i = 0; i < n; ++i) {
        at[i] = EC_SII_FIRST_CATEGORY;
        walking[i] = cfg[i].sii_ok;
    }
    for (;;) {
        bool any = false;
        for (int i = 0; i < n; ++i) {
            jobs[i] = SiiJob{at[i], walking[i] ? 4 : 0, head[i], false, false};
            any = any || walking[i];
        }
        if (!any) {
            return;
        }
        sii_run(call, adr, jobs, n);
        // Read the SyncM bodies found in this round; step over the others.
        for (int i = 0; i < n; ++i) {
            body_read[i] = false;
            if (!walking[i]) {
                jobs[i].bytes_left = 0;
                continue;
            }
            uint16_t type = ec_get16(head[i]);
            uint16_t words = ec_get16(head[i] + 2);
            bool end =
                jobs[i].failed || type == EC_SII_CAT_END || ++walked[i] > EC_SII_CAT_WALK_MAX;
            bool syncm = !end && (type & EC_SII_CAT_TYPE_MASK) == EC_SII_CAT_SYNCM;
            jobs[i].bytes_left = 0;
            if (end) {
                walking[i] = false;
            } else if (syncm) {
                int bytes = words * 2;
                if (bytes > static_cast<int>(sizeof(body[i]))) {
                    bytes = sizeof(body[i]);
                }
                cfg[i].sm_count = bytes / EC_SII_SYNCM_ENTRY;
                jobs[i] = SiiJob{static_cast<uint16_t>(at[i] + 2), bytes, body[i], false, false};
                body_read[i] = true;
                walking[i] = false;
            } else {
                uint32_t next = at[i] + 2u + words;
                if (next >= EC_SII_WORDS_MAX) {
                    walking[i] = false;
                } else {
                    at[i] = static_cast<uint16_t>(next);
                }
            }
        }
        sii_run(call, adr, jobs, n);
        for (int i = 0; i < n; ++i) {
            if (!body_read[i]) {
                continue;
            }
            if (jobs[i].failed) {
                cfg[i].sm_count = 0;
                continue;
            }
            for (int s = 0; s < cfg[i].sm_count; ++s) {
                const uint8_t *e = body[i] + s * EC_SII_SYNCM_ENTRY;
                cfg[i].sm[s] = EcSiiSm{ec_get16(e), ec_get16(e + 2), e[4], e[6], e[7]};
            }
        }
    }
}

// The mailbox sync managers of a slave: the SII standard mailbox words give
// offsets and sizes, the SyncM category the control bytes.
struct MbxSetup {
    uint16_t wo, wl, ro, rl;
    uint8_t wctrl, rctrl;
};

MbxSetup mailbox_setup(const CfgSlave &c)
{
    MbxSetup m{ec_get16(c.mbx),     ec_get16(c.mbx + 2),  ec_get16(c.mbx + 4),
               ec_get16(c.mbx + 6), EC_SM_CTRL_MBX_WRITE, EC_SM_CTRL_MBX_READ};
    for (int s = 0; s < c.sm_count; ++s) {
        const EcSiiSm &sm = c.sm[s];
        if (sm.type == EC_SII_SM_MBX_OUT) {
            m.wctrl = sm.ctrl != 0 ? sm.ctrl : m.wctrl;
            if (m.wl == 0) {
                m.wo = sm.start;
                m.wl = sm.len;
            }
        } else if (sm.type == EC_SII_SM_MBX_IN) {
            m.rctrl = sm.ctrl != 0 ? sm.ctrl : m.rctrl;
            if (m.rl == 0) {
                m.ro = sm.start;
                m.rl = sm.len;
            }
        }
    }
    if (m.wl == 0 || m.rl == 0) {
        m.wl = 0;
        m.rl = 0;
    }
    m.wl = m.wl > EC_MAXMBX ? EC_MAXMBX : m.wl;
    m.rl = m.rl > EC_MAXMBX ? EC_MAXMBX : m.rl;
    return m;
}

void put_sm(uint8_t *p, uint16_t start, uint16_t len, uint8_t ctrl, uint8_t enable)
{
    ec_put16(p, start);
    ec_put16(p + 2, len);
    p[4] = ctrl;
    p[5] = 0;
    p[6] = enable;
    p[7] = 0;
}

// Counts the slaves: every slave adds one to the working counter of a
// broadcast read.
int count_slaves(const EcCall *call)
{
    uint8_t buf[2];
    int wkc = ec_rw(call, EC_CMD_BRD, 0, EC_REG_TYPE, nullptr, buf, 2, EC_TIMEOUTSAFE);
    return wkc;
}

// Back to a known state: INIT with acknowledge, FMMUs and sync managers
// cleared, the EEPROM interface given to EtherCAT.
void reset_slaves(const EcCall *call)
{
    uint8_t init[2];
    ec_put16(init, EC_STATE_INIT | EC_STATE_ACK);
    uint8_t force_ecat[1] = {0x02};
    uint8_t to_ecat[1] = {0x00};
    EcDgram dg[] = {
        {EC_CMD_BWR, 0, EC_REG_ALCTL, 2, init, nullptr, 0},
        {EC_CMD_BWR, 0, EC_REG_FMMU0, EC_FMMU_SIZE * EC_FMMU_CLEAR_COUNT, nullptr, nullptr, 0},
        {EC_CMD_BWR, 0, EC_REG_SM0, EC_SM_SIZE * EC_SM_CLEAR_COUNT, nullptr, nullptr, 0},
        {EC_CMD_BWR, 0, EC_REG_EEPCFG, 1, force_ecat, nullptr, 0},
        {EC_CMD_BWR, 0, EC_REG_EEPCFG, 1, to_ecat, nullptr, 0},
    };
    (void)ec_exchange(call, dg, sizeof(dg) / sizeof(dg[0]), EC_TIMEOUTSAFE);
}

// Station address 0x1001 + position, by position (auto-increment) address.
int set_addresses(const EcCall *call, CfgSlave *cfg, int n)
{
    EcDgram dg[EC_MAX_SLAVES];
    uint8_t buf[EC_MAX_SLAVES][2];
    for (int i = 0; i < n; ++i) {
        cfg[i].adr = static_cast<uint16_t>(EC_NODE_OFFSET + 1 + i);
        ec_put16(buf[i], cfg[i].adr);
        dg[i] =
            EcDgram{EC_CMD_APWR, static_cast<uint16_t>(-i), EC_REG_STADR, 2, buf[i], nullptr, 0};
    }
    int rc = ec_exchange_batch(call, dg, n, EC_TIMEOUTSAFE);
    if (rc < 0) {
        return rc;
    }
    int taken = 0;
    for (int i = 0; i < n; ++i) {
        taken += dg[i].wkc == 1 ? 1 : 0;
    }
    return taken;
}

// How many FMMUs each ESC has (0 when it does not answer).
void read_fmmu_counts(const EcCall *call, CfgSlave *cfg, int n)
{
    EcDgram dg[EC_MAX_SLAVES];
    for (int i = 0; i < n; ++i) {
        dg[i] = EcDgram{EC_CMD_FPRD, cfg[i].adr, EC_REG_FMMU_COUNT, 1, nullptr, &cfg[i].fmmus, 0};
    }
    if (ec_exchange_batch(call, dg, n, EC_TIMEOUTSAFE) < 0) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (dg[i].wkc != 1) {
            cfg[i].fmmus = 0;
        }
    }
}

// The FMMU that maps the slave's SM1 status for the line's logical status
// read: its last one, when the process data leaves it free; -1 for none.
int status_fmmu(const CfgSlave &c)
{
    int pd = 0;
    for (int i = 0; i < c.sm_count; ++i) {
        bool pd_type = c.sm[i].type == EC_SII_SM_PD_OUT || c.sm[i].type == EC_SII_SM_PD_IN;
        pd += pd_type && c.sm[i].len > 0 && (c.sm[i].enable & EC_SM_ENABLE) != 0 ? 1 : 0;
    }
    return c.fmmus > pd ? c.fmmus - 1 : -1;
}

// An FMMU entry that reads the slave's SM1 status byte into its logical
// status byte.
void put_status_fmmu(uint8_t *fmmu, int slave)
{
    constexpr uint16_t sm1_status = EC_REG_SM0 + EC_SM_SIZE + EC_SM_STATUS_OFFSET;
    memset(fmmu, 0, EC_FMMU_SIZE);
    ec_put32(fmmu, EC_MBXSTATUS_LOGICAL + static_cast<uint32_t>(slave));
    ec_put16(fmmu + 4, 1);
    fmmu[7] = EC_FMMU_STOP_BIT;
    ec_put16(fmmu + 8, sm1_status);
    fmmu[11] = EC_FMMU_TYPE_READ;
    fmmu[12] = EC_FMMU_ACTIVE;
}

// Mailbox sync managers and the FMMU of each read mailbox's status, then
// PRE-OP unless state changes are left to the caller: frames go out in
// order, so the sync managers are written before the AL control request
// reaches any slave.
void setup_mailboxes(const EcCall *call, CfgSlave *cfg, int n, bool request_preop)
{
    EcDgram dg[3 * EC_MAX_SLAVES];
    uint8_t sm[EC_MAX_SLAVES][2 * EC_SM_SIZE];
    uint8_t fmmu[EC_MAX_SLAVES][EC_FMMU_SIZE];
    int fmmu_dg[EC_MAX_SLAVES];
    uint8_t al[EC_MAX_SLAVES][2];
    int k = 0;
    for (int i = 0; i < n; ++i) {
        fmmu_dg[i] = -1;
        MbxSetup m = mailbox_setup(cfg[i]);
        if (m.wl == 0) {
            continue;
        }
        put_sm(sm[i], m.wo, m.wl, m.wctrl, EC_SM_ENABLE);
        put_sm(sm[i] + EC_SM_SIZE, m.ro, m.rl, m.rctrl, EC_SM_ENABLE);
        dg[k++] = EcDgram{EC_CMD_FPWR, cfg[i].adr, EC_REG_SM0, 2 * EC_SM_SIZE, sm[i], nullptr, 0};
        int f = status_fmmu(cfg[i]);
        if (m.rl > 0 && f >= 0) {
            put_status_fmmu(fmmu[i], i + 1);
            auto reg = static_cast<uint16_t>(EC_REG_FMMU0 + f * EC_FMMU_SIZE);
            fmmu_dg[i] = k;
            dg[k++] = EcDgram{EC_CMD_FPWR, cfg[i].adr, reg, EC_FMMU_SIZE, fmmu[i], nullptr, 0};
        }
    }
    for (int i = 0; i < n && request_preop; ++i) {
        uint16_t value = EC_STATE_PRE_OP;
        if ((cfg[i].state & EC_STATE_ERROR) != 0) {
            value |= EC_STATE_ACK;
        }
        ec_put16(al[i], value);
        dg[k++] = EcDgram{EC_CMD_FPWR, cfg[i].adr, EC_REG_ALCTL, 2, al[i], nullptr, 0};
    }
    int rc = ec_exchange_batch(call, dg, k, EC_TIMEOUTRET3);
    if (k > 0 && rc < k) {
        ec_log_failure(call->port, "ecx_config_init: mailbox set-up datagrams answered", rc);
    }
    for (int i = 0; i < n; ++i) {
        cfg[i].status_mapped = rc >= 0 && fmmu_dg[i] >= 0 && dg[fmmu_dg[i]].wkc == 1;
    }
}

// Copies what was learnt into the slave list, under the lock; false when
// the master was closed meanwhile (nothing is published then).
bool publish(const EcCall *call, ecx_contextt *context, const CfgSlave *cfg, int n)
{
    EcPort *port = call->port;
    std::lock_guard<std::mutex> guard(port->lock);
    if (!port->open || port->generation != call->generation) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        ec_slavet &s = context->slavelist[i + 1];
        EcSlaveExtra &x = port->extra[i + 1];
        const CfgSlave &c = cfg[i];
        MbxSetup m = mailbox_setup(c);
        s = ec_slavet{};
        s.state = c.state;
        s.configadr = c.adr;
        s.aliasadr = ec_get16(c.alias);
        s.eep_man = ec_get32(c.identity);
        s.eep_id = ec_get32(c.identity + 4);
        s.eep_rev = ec_get32(c.identity + 8);
        s.eep_ser = ec_get32(c.identity + 12);
        s.mbx_wo = m.wo;
        s.mbx_l = m.wl;
        s.mbx_ro = m.ro;
        s.mbx_rl = m.rl;
        s.mbx_proto = ec_get16(c.mbx + 8);
        x = EcSlaveExtra{};
        memcpy(x.sm, c.sm, sizeof(x.sm));
        x.sm_count = c.sm_count;
        x.eep_read8 = c.read8;
        x.status_mapped = c.status_mapped;
    }
    context->slavecount = n;
    context->slavelist[0] = ec_slavet{};
    return true;
}

} // namespace

int ecx_config_init(ecx_contextt *context, uint8_t usetable)
{
    (void)usetable; // no configuration table: everything comes from the SII
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_config_init")) {
        return 0;
    }
    {
        // Mailbox calls of other threads see no slaves while this runs.
        std::lock_guard<std::mutex> guard(call.port->lock);
        context->slavecount = 0;
    }
    int found = count_slaves(&call);
    if (found <= 0) {
        if (found < 0) {
            ec_log_failure(call.port, "ecx_config_init: counting slaves", found);
        }
        return 0;
    }
    if (found > EC_MAX_SLAVES) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: more slaves than the list holds %d", found);
        found = EC_MAX_SLAVES;
    }
    static_assert(sizeof(CfgSlave) * EC_MAX_SLAVES < 64 * 1024, "configuration scratch on stack");
    CfgSlave cfg[EC_MAX_SLAVES];
    for (int i = 0; i < found; ++i) {
        cfg[i] = CfgSlave{};
        cfg[i].sii_ok = true;
    }
    reset_slaves(&call);
    int addressed = set_addresses(&call, cfg, found);
    if (addressed != found) {
        ec_log_failure(call.port, "ecx_config_init: station addresses taken", addressed);
    }
    uint16_t adr[EC_MAX_SLAVES];
    uint16_t state[EC_MAX_SLAVES];
    for (int i = 0; i < found; ++i) {
        adr[i] = cfg[i].adr;
    }
    ec_wait_states(&call, adr, found, EC_STATE_INIT, EC_TIMEOUTSTATE, state);

    read_block(&call, adr, cfg, found, EC_SII_ALIAS, 2, dest_alias);
    read_block(&call, adr, cfg, found, EC_SII_IDENTITY, 2 * EC_SII_IDENTITY_WORDS, dest_identity);
    read_block(&call, adr, cfg, found, EC_SII_STD_MBX, 2 * EC_SII_STD_MBX_WORDS, dest_mbx);
    read_syncm(&call, adr, cfg, found);
    for (int i = 0; i < found; ++i) {
        if (!cfg[i].sii_ok) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: SII of slave %d not readable", i + 1);
        }
    }

    (void)ec_read_states(&call, adr, found, state, nullptr);
    for (int i = 0; i < found; ++i) {
        cfg[i].state = state[i];
    }
    read_fmmu_counts(&call, cfg, found);
    bool automatic = context->manualstatechange == 0;
    setup_mailboxes(&call, cfg, found, automatic);
    if (automatic) {
        ec_wait_states(&call, adr, found, EC_STATE_PRE_OP, EC_TIMEOUTSTATE, state);
    } else {
        (void)ec_read_states(&call, adr, found, state, nullptr);
    }
    for (int i = 0; i < found; ++i) {
        cfg[i].state = state[i];
    }
    if (!publish(&call, context, cfg, found)) {
        ec_log_failure(call.port, "ecx_config_init: master closed meanwhile", EC_ERR_CLOSED);
        return 0;
    }
    return found;
}

namespace
{

struct PdSm {
    int slave; // 1-based
    int sm;    // sync manager number
    EcSiiSm desc;
};

bool is_pd(const EcSiiSm &sm, uint8_t type)
{
    return sm.type == type && sm.len > 0 && (sm.enable & EC_SM_ENABLE) != 0;
}

// Process data sync managers of the slaves, outputs or inputs.
int collect_pd(EcPort *port, int count, uint8_t type, PdSm *out, int cap)
{
    int k = 0;
    for (int s = 1; s <= count; ++s) {
        const EcSlaveExtra &x = port->extra[s];
        for (int i = 0; i < x.sm_count && k < cap; ++i) {
            if (is_pd(x.sm[i], type)) {
                out[k++] = PdSm{s, i, x.sm[i]};
            }
        }
    }
    return k;
}

} // namespace

int ecx_config_map_group(ecx_contextt *context, void *pIOmap, uint8_t group)
{
    (void)pIOmap; // process data is laid out but never exchanged
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_config_map_group")) {
        return 0;
    }
    if (group >= EC_MAXGROUP) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: no process data group %d", group);
        return 0;
    }
    constexpr int cap = EC_MAX_SLAVES * EC_PD_SM_PER_SLAVE;
    static_assert(cap * sizeof(PdSm) < 32 * 1024, "mapping scratch on stack");
    PdSm outs[cap];
    PdSm ins[cap];
    uint16_t adr[EC_MAX_SLAVES];
    int count = 0;
    int n_out = 0;
    int n_in = 0;
    {
        std::lock_guard<std::mutex> guard(call.port->lock);
        count = context->slavecount;
        for (int i = 0; i < count; ++i) {
            adr[i] = context->slavelist[i + 1].configadr;
        }
        // Outputs and inputs share the scratch below: together at most cap.
        n_out = collect_pd(call.port, count, EC_SII_SM_PD_OUT, outs, cap);
        n_in = collect_pd(call.port, count, EC_SII_SM_PD_IN, ins, cap - n_out);
    }
    // Outputs first, then inputs, each sync manager behind its own FMMU.
    EcDgram dg[2 * cap];
    uint8_t smbuf[cap][EC_SM_SIZE];
    uint8_t fmmu[cap][EC_FMMU_SIZE];
    int fmmu_used[EC_MAXSLAVE] = {};
    uint32_t logical = 0;
    int k = 0;
    int b = 0;
    int out_slaves = 0;
    int in_slaves = 0;
    int last_slave = 0;
    for (int pass = 0; pass < 2; ++pass) {
        PdSm *list = pass == 0 ? outs : ins;
        int n = pass == 0 ? n_out : n_in;
        last_slave = 0;
        for (int i = 0; i < n; ++i, ++b) {
            const PdSm &p = list[i];
            put_sm(smbuf[b], p.desc.start, p.desc.len, p.desc.ctrl, EC_SM_ENABLE);
            memset(fmmu[b], 0, EC_FMMU_SIZE);
            ec_put32(fmmu[b], logical);
            ec_put16(fmmu[b] + 4, p.desc.len);
            fmmu[b][7] = EC_FMMU_STOP_BIT;
            ec_put16(fmmu[b] + 8, p.desc.start);
            fmmu[b][11] = pass == 0 ? EC_FMMU_TYPE_WRITE : EC_FMMU_TYPE_READ;
            fmmu[b][12] = EC_FMMU_ACTIVE;
            uint16_t a = adr[p.slave - 1];
            dg[k++] = EcDgram{EC_CMD_FPWR,
                              a,
                              static_cast<uint16_t>(EC_REG_SM0 + p.sm * EC_SM_SIZE),
                              EC_SM_SIZE,
                              smbuf[b],
                              nullptr,
                              0};
            uint16_t f = static_cast<uint16_t>(EC_REG_FMMU0 + fmmu_used[p.slave]++ * EC_FMMU_SIZE);
            dg[k++] = EcDgram{EC_CMD_FPWR, a, f, EC_FMMU_SIZE, fmmu[b], nullptr, 0};
            logical += p.desc.len;
            if (p.slave != last_slave) {
                (pass == 0 ? out_slaves : in_slaves)++;
                last_slave = p.slave;
            }
        }
        if (pass == 0) {
            context->grouplist[group].Obytes = logical;
        }
    }
    context->grouplist[group].Ibytes = logical - context->grouplist[group].Obytes;
    context->grouplist[group].expectedWKC = static_cast<uint16_t>(out_slaves * 2 + in_slaves);
    if (k > 0 && ec_exchange_batch(&call, dg, k, EC_TIMEOUTRET3) < k) {
        ec_log_failure(call.port, "ecx_config_map_group: mapping datagrams answered", k);
    }
    if (context->manualstatechange == 0 && count > 0) {
        uint16_t state[EC_MAX_SLAVES];
        (void)ec_read_states(&call, adr, count, state, nullptr);
        (void)ec_request_states(&call, adr, count, state, EC_STATE_SAFE_OP);
        ec_wait_states(&call, adr, count, EC_STATE_SAFE_OP, EC_TIMEOUTSTATE, state);
    }
    return static_cast<int>(logical);
}
