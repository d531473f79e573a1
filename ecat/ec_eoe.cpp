// Ethernet over EtherCAT: the set-IP-parameter service and frames sent in
// fragments (ETG.1000.6, EoE).
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "ecat/ec_wire.h"

namespace
{

// Mailbox header (ETG.1000.6, mailbox header): length of what follows,
// address 0 (the master), channel 0, priority 0, type; the counter is set
// when the mailbox is written.
void put_mbx_header(uint8_t *mbx, int body_len, uint8_t type)
{
    ec_put16(mbx, static_cast<uint16_t>(body_len));
    ec_put16(mbx + 2, 0);
    mbx[4] = 0;
    mbx[5] = type & EC_MBX_TYPE_MASK;
}

// EoE header (ETG.1000.6, EoE frame info 1 and 2).
void put_eoe_header(uint8_t *p, uint16_t frame_type, uint8_t port, bool last, uint16_t info2)
{
    uint16_t info1 = static_cast<uint16_t>((frame_type & EC_EOE_TYPE_MASK) |
                                           ((port & EC_EOE_PORT_MASK) << EC_EOE_PORT_SHIFT));
    if (last) {
        info1 |= EC_EOE_LAST_FRAGMENT;
    }
    ec_put16(p, info1);
    ec_put16(p + 2, info2);
}

// An IPv4 address held first octet first travels as a little-endian
// 32-bit number: 192.168.3.2 goes out as 02 03 A8 C0.
void put_ip(uint8_t *p, const eoe_ip4_addr_t &addr)
{
    const uint8_t *octets = reinterpret_cast<const uint8_t *>(&addr.addr);
    ec_put32(p, ec_get32_be(octets));
}

void set_waiting(const EcCall *call, uint16_t slave, bool waiting)
{
    std::lock_guard<std::mutex> guard(call->port->lock);
    EcSlaveExtra &x = call->port->extra[slave];
    x.setip_waiting = waiting;
    x.setip_answered = false;
    x.setip_result = 0;
}

bool answered(const EcCall *call, uint16_t slave, int *result)
{
    std::lock_guard<std::mutex> guard(call->port->lock);
    const EcSlaveExtra &x = call->port->extra[slave];
    *result = x.setip_result;
    return x.setip_answered;
}

} // namespace

// Set-IP-parameter request body (ETG.1000.6, EoE Set IP Parameter
// Request). The full layout, which Wireshark decodes, holds every field:
// flags, MAC, IP, netmask, gateway, DNS server, DNS name, the fields not
// flagged zero. The compact one holds the flagged fields only, in the same
// order; it serves mailboxes too small for the full one.
int ec_eoe_build_setip(uint8_t *mbx, uint8_t port, const eoe_param_t *param, bool compact)
{
    memset(mbx, 0, EC_MBX_HEADER + EC_EOE_HEADER + EC_EOE_SETIP_BODY);
    put_eoe_header(mbx + EC_MBX_HEADER, EC_EOE_SET_IP_REQ, port, false, 0);
    uint8_t *start = mbx + EC_MBX_HEADER + EC_EOE_HEADER;
    uint32_t flags = 0;
    flags |= param->mac_set ? EC_EOE_SETIP_MAC : 0;
    flags |= param->ip_set ? EC_EOE_SETIP_IP : 0;
    flags |= param->subnet_set ? EC_EOE_SETIP_SUBNET : 0;
    flags |= param->default_gateway_set ? EC_EOE_SETIP_GATEWAY : 0;
    flags |= param->dns_ip_set ? EC_EOE_SETIP_DNS_IP : 0;
    flags |= param->dns_name_set ? EC_EOE_SETIP_DNS_NAME : 0;
    ec_put32(start, flags);
    uint8_t *p = start + 4;
    // Each field in its place; a field left out of the compact layout
    // takes no room.
    auto field = [&](bool set, int width, auto &&write) {
        if (set) {
            write(p);
        }
        if (set || !compact) {
            p += width;
        }
    };
    field(param->mac_set, EC_ETH_ADDR,
          [&](uint8_t *d) { memcpy(d, param->mac.addr, EC_ETH_ADDR); });
    field(param->ip_set, 4, [&](uint8_t *d) { put_ip(d, param->ip); });
    field(param->subnet_set, 4, [&](uint8_t *d) { put_ip(d, param->subnet); });
    field(param->default_gateway_set, 4, [&](uint8_t *d) { put_ip(d, param->default_gateway); });
    field(param->dns_ip_set, 4, [&](uint8_t *d) { put_ip(d, param->dns_ip); });
    field(param->dns_name_set, EC_EOE_DNS_NAME_LENGTH, [&](uint8_t *d) {
        memcpy(d, param->dns_name, strnlen(param->dns_name, EC_EOE_DNS_NAME_LENGTH));
    });
    int body = EC_EOE_HEADER + static_cast<int>(p - start);
    put_mbx_header(mbx, body, EC_MBX_TYPE_EOE);
    return EC_MBX_HEADER + body;
}

int ecx_EOEsetIp(ecx_contextt *context, uint16_t slave, uint8_t port, eoe_param_t *ipparam,
                 int timeout)
{
    if (ipparam == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_EOEsetIp without parameters %d",
                    EC_ERR_PACKET);
        return EC_ERR_PACKET;
    }
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_EOEsetIp")) {
        return EC_ERR_CLOSED;
    }
    EcMbxInfo info;
    if (!ec_mbx_info(&call, context, slave, &info) || info.wl == 0 || info.rl == 0) {
        ec_log_failure(call.port, "ecx_EOEsetIp: no mailbox at slave", slave);
        return 0;
    }
    uint8_t request[EC_MBX_HEADER + EC_EOE_HEADER + EC_EOE_SETIP_BODY];
    int len = ec_eoe_build_setip(request, port, ipparam, false);
    if (len > info.wl) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "ecat: slave %d mailbox too small for the full set-IP layout, sending the "
                    "compact one",
                    slave);
        len = ec_eoe_build_setip(request, port, ipparam, true);
    }
    set_waiting(&call, slave, true);
    int rc = ec_mbx_write(&call, context, slave, request, len, EC_TIMEOUTTXM);
    if (rc <= 0) {
        set_waiting(&call, slave, false);
        return rc;
    }
    // Another thread polling this mailbox may take the answer; it is noted
    // for us either way.
    ec_mbxbuft mbx;
    int64_t end = ec_now(&call) + (timeout > 0 ? timeout : 0);
    int result = 0;
    for (;;) {
        if (answered(&call, slave, &result)) {
            break;
        }
        int n = ec_mbx_read_once(&call, context, slave, mbx);
        if (n == EC_ERR_CLOSED) {
            result = n;
            break;
        }
        if (n > 0) {
            EcMbxKind kind = ec_mbx_classify(mbx, n);
            ec_mbx_note(&call, slave, mbx, n, kind);
            if (kind == EC_MBXK_EOE_FRAGMENT) {
                bool called = false;
                (void)ec_call_eoe_hook(context, slave, mbx, n, &called);
            }
            continue;
        }
        if (ec_now(&call) >= end) {
            result = EC_ERR_TIMEOUT;
            break;
        }
        ec_sleep(&call, EC_MBX_POLL_US);
    }
    set_waiting(&call, slave, false);
    if (result <= 0) {
        ec_log_failure(call.port, "ecx_EOEsetIp", result);
    }
    return result;
}

namespace
{

using MbxWrite = int (*)(const EcCall *call, ecx_contextt *context, uint16_t slave, uint8_t *mbx,
                         int len, int timeout_us);

int send_fragments(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                   int timeout, MbxWrite write_mailbox)
{
    if (p == nullptr || psize <= 0 || psize > EC_EOE_MAX_FRAME) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: ecx_EOEsend frame size not sent %d", psize);
        return 0;
    }
    EcCall call;
    if (!ec_call_begin(context, &call, "ecx_EOEsend")) {
        return EC_ERR_CLOSED;
    }
    EcMbxInfo info;
    if (!ec_mbx_info(&call, context, slave, &info) || info.wl == 0) {
        ec_log_failure(call.port, "ecx_EOEsend: no mailbox at slave", slave);
        return 0;
    }
    // Every fragment but the last carries a multiple of 32 bytes.
    int room = info.wl - EC_MBX_HEADER - EC_EOE_HEADER;
    int unit = room / EC_EOE_UNIT * EC_EOE_UNIT;
    if (room <= 0 || (psize > room && unit == 0) ||
        (psize > room && (psize - room + unit - 1) / unit + 1 > EC_EOE_MAX_FRAGMENTS)) {
        ec_log_failure(call.port, "ecx_EOEsend: frame does not fit the mailbox", info.wl);
        return 0;
    }
    uint8_t frame_no = 0;
    {
        std::lock_guard<std::mutex> guard(call.port->lock);
        ec_slavet &s = context->slavelist[slave];
        frame_no = s.eoe_frame & EC_EOE_FRAME_MASK;
        s.eoe_frame = static_cast<uint8_t>((frame_no + 1) & EC_EOE_FRAME_MASK);
    }
    const uint8_t *data = static_cast<const uint8_t *>(p);
    uint8_t mbx[EC_MAXMBX];
    int offset = 0;
    int fragment = 0;
    while (offset < psize) {
        int left = psize - offset;
        bool last = left <= room;
        int chunk = last ? left : unit;
        // Fragment 0 carries the frame size, later ones their offset, both
        // in 32-byte units.
        int field = fragment == 0 ? (psize + EC_EOE_UNIT - 1) / EC_EOE_UNIT : offset / EC_EOE_UNIT;
        uint16_t info2 = static_cast<uint16_t>(
            (fragment & EC_EOE_FRAG_MASK) | ((field & EC_EOE_OFFSET_MASK) << EC_EOE_OFFSET_SHIFT) |
            (frame_no << EC_EOE_FRAME_SHIFT));
        put_mbx_header(mbx, EC_EOE_HEADER + chunk, EC_MBX_TYPE_EOE);
        put_eoe_header(mbx + EC_MBX_HEADER, EC_EOE_FRAG_DATA, port, last, info2);
        memcpy(mbx + EC_MBX_HEADER + EC_EOE_HEADER, data + offset, static_cast<size_t>(chunk));
        int rc = write_mailbox(&call, context, slave, mbx, EC_MBX_HEADER + EC_EOE_HEADER + chunk,
                               timeout);
        if (rc <= 0) {
            ec_log_failure(call.port, "ecx_EOEsend: fragment not written", fragment);
            return rc;
        }
        offset += chunk;
        fragment++;
    }
    return fragment;
}

} // namespace

int ecx_EOEsend(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                int timeout)
{
    return send_fragments(context, slave, port, psize, p, timeout, ec_mbx_write);
}

int ecx_EOEsend_combined(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                         int timeout)
{
    return send_fragments(context, slave, port, psize, p, timeout, ec_mbx_write_combined);
}
