// ecat-e2e: drives the master layer against a real segment (the simulated
// one in the test namespaces): configuration, states, EoE set-IP, an ARP
// exchange and a full-size ping with each slave's own IP stack, then close.
//
// Usage: ecat-e2e IFACE NSLAVES [MAILBOX_SIZE]
//        ecat-e2e IFACE faults    five slaves, started with these faults:
//            2:eoe-refuse=0x0201 3:eoe-silent 4:mbx-stuck 5:stay-safeop
// Prints one line per step; exit code 0 when every step passed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "ecat/ec_wire.h"
#include "ecat/ecat.h"

namespace
{

constexpr int FRAME_MAX = 1536;
constexpr uint8_t GATEWAY_MAC[6] = {0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
constexpr uint8_t GATEWAY_IP[4] = {192, 168, 3, 1};
constexpr int PING_PAYLOAD = 1472; // a 1514-byte frame
constexpr int STATE_TIMEOUT_US = 8000000;
constexpr int SETIP_TIMEOUT_US = 2000000;
constexpr int ANSWER_WAIT_MS = 3000;
constexpr int FAULT_WAIT_US = 300000;
constexpr int FAULT_SLAVES = 5;

int failures = 0;

void step(bool ok, const char *what, long detail = 0)
{
    std::printf("%s %s (%ld)\n", ok ? "ok" : "FAIL", what, detail);
    std::fflush(stdout);
    failures += ok ? 0 : 1;
}

// One slave's reassembly of EoE fragments (ETG.1000.6 fragment rules).
struct Reassembly {
    uint8_t buf[FRAME_MAX];
    int size;
    int offset;
    int next_fragment;
    int frame_no;
    std::vector<std::vector<uint8_t>> frames; // completed frames
};

Reassembly rx[EC_MAXSLAVE];
int bad_fragments = 0;

int hook(ecx_contextt *, uint16_t slave, void *mbx_ptr, int)
{
    const uint8_t *m = static_cast<const uint8_t *>(mbx_ptr);
    Reassembly &r = rx[slave];
    int data = ec_get16(m) - 4;
    uint16_t info1 = ec_get16(m + 6);
    uint16_t info2 = ec_get16(m + 8);
    int frag = info2 & 0x3F;
    int field = ((info2 >> 6) & 0x3F) * 32;
    int fno = info2 >> 12;
    if (frag == 0) {
        r.size = field;
        r.offset = 0;
        r.next_fragment = 0;
        r.frame_no = fno;
    } else if (frag != r.next_fragment || fno != r.frame_no || field != r.offset) {
        bad_fragments++;
        r.next_fragment = 0;
        return 0;
    }
    if (data < 0 || r.offset + data > FRAME_MAX || r.offset + data > r.size) {
        bad_fragments++;
        r.next_fragment = 0;
        return 0;
    }
    memcpy(r.buf + r.offset, m + 10, static_cast<size_t>(data));
    r.offset += data;
    r.next_fragment++;
    if ((info1 & 0x0100) != 0) {
        r.frames.emplace_back(r.buf, r.buf + r.offset);
        r.next_fragment = 0;
    }
    return 0;
}

void slave_ip(int s, uint8_t ip[4])
{
    ip[0] = 192;
    ip[1] = 168;
    ip[2] = 3;
    ip[3] = static_cast<uint8_t>(9 + s);
}

uint16_t checksum(const uint8_t *p, int len)
{
    uint32_t sum = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    }
    if (len & 1) {
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> arp_request(int s)
{
    std::vector<uint8_t> f(42, 0);
    memset(f.data(), 0xFF, 6);
    memcpy(&f[6], GATEWAY_MAC, 6);
    f[12] = 0x08;
    f[13] = 0x06;
    const uint8_t head[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    memcpy(&f[14], head, 8);
    memcpy(&f[22], GATEWAY_MAC, 6);
    memcpy(&f[28], GATEWAY_IP, 4);
    slave_ip(s, &f[38]);
    return f;
}

std::vector<uint8_t> ping(int s, const uint8_t *dst_mac)
{
    std::vector<uint8_t> f(14 + 20 + 8 + PING_PAYLOAD, 0);
    memcpy(&f[0], dst_mac, 6);
    memcpy(&f[6], GATEWAY_MAC, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    int total = 20 + 8 + PING_PAYLOAD;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total & 0xFF);
    ip[5] = static_cast<uint8_t>(s);
    ip[6] = 0x40; // don't fragment
    ip[8] = 64;
    ip[9] = 1; // ICMP
    memcpy(ip + 12, GATEWAY_IP, 4);
    slave_ip(s, ip + 16);
    uint16_t c = checksum(ip, 20);
    ip[10] = static_cast<uint8_t>(c >> 8);
    ip[11] = static_cast<uint8_t>(c & 0xFF);
    uint8_t *icmp = ip + 20;
    icmp[0] = 8; // echo request
    icmp[5] = static_cast<uint8_t>(s);
    icmp[7] = 1;
    for (int i = 0; i < PING_PAYLOAD; ++i) {
        icmp[8 + i] = static_cast<uint8_t>(i * 13 + s);
    }
    c = checksum(icmp, 8 + PING_PAYLOAD);
    icmp[2] = static_cast<uint8_t>(c >> 8);
    icmp[3] = static_cast<uint8_t>(c & 0xFF);
    return f;
}

// Polls the slaves' mailboxes as the receive worker does until pred holds
// for every slave or the wait runs out.
template <typename Pred> bool poll_until(ecx_contextt *ctx, int n, Pred pred)
{
    ec_mbxbuft mbx;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (int s = 1; s <= n; ++s) {
            ecx_mbxreceive(ctx, static_cast<uint16_t>(s), &mbx, 0);
            all = all && pred(s);
        }
        if (all) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

// The slave's answer to our ARP request: its hardware address.
bool arp_reply_of(int s, uint8_t mac[6])
{
    uint8_t ip[4];
    slave_ip(s, ip);
    for (const auto &f : rx[s].frames) {
        if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 &&
            memcmp(&f[28], ip, 4) == 0 && memcmp(&f[38], GATEWAY_IP, 4) == 0) {
            memcpy(mac, &f[22], 6);
            return true;
        }
    }
    return false;
}

bool echo_reply_of(int s)
{
    for (const auto &f : rx[s].frames) {
        if (f.size() == static_cast<size_t>(14 + 20 + 8 + PING_PAYLOAD) && f[12] == 0x08 &&
            f[13] == 0x00 && f[14 + 9] == 1 && f[34] == 0 && f[34 + 5] == s &&
            f[34 + 8 + 100] == static_cast<uint8_t>(100 * 13 + s)) {
            return true;
        }
    }
    return false;
}

eoe_param_t params_for(int s)
{
    eoe_param_t p{};
    p.mac_set = p.ip_set = p.subnet_set = p.default_gateway_set = 1;
    // Locally administered unicast addresses: a group address as source
    // would be refused by the slaves' stacks.
    const uint8_t mac[6] = {0x02, 0x00, 0x04, 0x03, 0x02, static_cast<uint8_t>(s)};
    memcpy(p.mac.addr, mac, 6);
    uint8_t ip[4];
    slave_ip(s, ip);
    const uint8_t mask[4] = {255, 255, 255, 0};
    memcpy(&p.ip.addr, ip, 4);
    memcpy(&p.subnet.addr, mask, 4);
    memcpy(&p.default_gateway.addr, GATEWAY_IP, 4);
    return p;
}

// The segment's fault switches as the master meets them.
int run_faults(const char *iface)
{
    ecx_contextt *ctx = &ecx_context;
    step(ecx_init(ctx, iface) > 0, "ecx_init");
    int found = ecx_config_init(ctx, 0);
    step(found == FAULT_SLAVES, "ecx_config_init slaves", found);
    uint8_t image[4096];
    ecx_config_map_group(ctx, image, 0);
    step(ecx_readstate(ctx) == EC_STATE_SAFE_OP, "SAFE-OP after mapping");
    for (int s = 1; s <= FAULT_SLAVES; ++s) {
        ctx->slavelist[s].state = EC_STATE_PRE_OP;
        ecx_writestate(ctx, static_cast<uint16_t>(s));
    }
    auto t0 = std::chrono::steady_clock::now();
    uint16_t shown = ecx_statecheck(ctx, 0, EC_STATE_PRE_OP, FAULT_WAIT_US);
    auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    step(shown == (EC_STATE_PRE_OP | EC_STATE_SAFE_OP) && waited >= FAULT_WAIT_US,
         "a slave staying in SAFE-OP: the check shows what all show at the time-out", shown);
    ecx_readstate(ctx);
    step((ctx->slavelist[5].state & 0x0F) == EC_STATE_SAFE_OP &&
             ctx->slavelist[4].state == EC_STATE_PRE_OP,
         "slave 5 in SAFE-OP, the others in PRE-OP", ctx->slavelist[5].state);

    struct Expect {
        int slave;
        int result;
        const char *what;
    };
    const Expect expect[] = {
        {1, 1, "set-IP accepted"},
        {2, -0x0201, "set-IP refused with the slave's result, negated"},
        {3, EC_ERR_TIMEOUT, "set-IP unanswered: time-out code"},
        {4, EC_ERR_TIMEOUT, "set-IP into a mailbox the slave never takes: time-out code"},
        {4, 0, "set-IP not placed: the write mailbox is still full"},
    };
    for (const Expect &e : expect) {
        eoe_param_t p = params_for(e.slave);
        int rc = ecx_EOEsetIp(ctx, static_cast<uint16_t>(e.slave), 0, &p, FAULT_WAIT_US);
        step(rc == e.result || (e.result > 0 && rc > 0), e.what, rc);
    }
    auto f = arp_request(1);
    step(ecx_EOEsend(ctx, 1, 0, static_cast<int>(f.size()), f.data(), EC_TIMEOUTTXM) > 0,
         "EoE send to a healthy slave");
    step(ecx_EOEsend(ctx, 4, 0, static_cast<int>(f.size()), f.data(), EC_TIMEOUTTXM) <= 0,
         "EoE send to a stuck mailbox fails");
    ecx_close(ctx);
    std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IFACE NSLAVES [MAILBOX_SIZE]\n", argv[0]);
        return 2;
    }
    log_time_source_init();
    const char *iface = argv[1];
    if (strcmp(argv[2], "faults") == 0) {
        return run_faults(iface);
    }
    int n = std::atoi(argv[2]);
    int mbx_size = argc > 3 ? std::atoi(argv[3]) : EC_MAXMBX;
    ecx_contextt *ctx = &ecx_context;

    step(ecx_init(ctx, iface) > 0, "ecx_init");
    int found = ecx_config_init(ctx, 0);
    step(found == n && ctx->slavecount == n, "ecx_config_init slaves", found);
    bool addressed = true;
    bool mailboxes = true;
    bool preop = true;
    for (int s = 1; s <= ctx->slavecount; ++s) {
        addressed = addressed && ctx->slavelist[s].configadr == 0x1000 + s;
        mailboxes = mailboxes && ctx->slavelist[s].mbx_l == mbx_size &&
                    ctx->slavelist[s].mbx_rl == mbx_size;
        preop = preop && ctx->slavelist[s].state == EC_STATE_PRE_OP;
    }
    step(addressed, "station addresses 0x1001..");
    step(mailboxes, "mailbox sizes from the SII", ctx->slavelist[1].mbx_l);
    step(preop, "every slave in PRE-OP", ctx->slavelist[1].state);

    uint8_t image[4096];
    step(ecx_config_map_group(ctx, image, 0) == 0, "ecx_config_map_group maps nothing");
    int lowest = ecx_readstate(ctx);
    step(lowest == EC_STATE_SAFE_OP, "SAFE-OP after mapping", lowest);
    for (int s = 1; s <= n; ++s) {
        ctx->slavelist[s].state = EC_STATE_PRE_OP;
        ecx_writestate(ctx, static_cast<uint16_t>(s));
    }
    uint16_t reached = ecx_statecheck(ctx, 0, EC_STATE_PRE_OP, STATE_TIMEOUT_US);
    step(reached == EC_STATE_PRE_OP, "back to PRE-OP (statecheck)", reached);
    ecx_readstate(ctx);

    bool setip = true;
    for (int s = 1; s <= n; ++s) {
        eoe_param_t p = params_for(s);
        int rc = ecx_EOEsetIp(ctx, static_cast<uint16_t>(s), 0, &p, SETIP_TIMEOUT_US);
        if (rc <= 0) {
            std::printf("slave %d set-IP result %d\n", s, rc);
            setip = false;
        }
    }
    step(setip, "ecx_EOEsetIp accepted by every slave");

    ecx_EOEdefinehook(ctx, hook);
    bool sent = true;
    for (int s = 1; s <= n; ++s) {
        auto f = arp_request(s);
        sent = sent && ecx_EOEsend(ctx, static_cast<uint16_t>(s), 0, static_cast<int>(f.size()),
                                   f.data(), EC_TIMEOUTTXM) > 0;
    }
    step(sent, "ecx_EOEsend ARP requests");
    uint8_t macs[EC_MAXSLAVE][6];
    bool arp = poll_until(ctx, n, [&](int s) { return arp_reply_of(s, macs[s]); });
    step(arp, "ARP replies reassembled from the slaves' mailboxes");
    if (arp) {
        sent = true;
        for (int s = 1; s <= n; ++s) {
            auto f = ping(s, macs[s]);
            sent = sent && ecx_EOEsend(ctx, static_cast<uint16_t>(s), 0, static_cast<int>(f.size()),
                                       f.data(), EC_TIMEOUTTXM) > 0;
        }
        step(sent, "ecx_EOEsend 1514-byte pings in fragments");
        step(poll_until(ctx, n, echo_reply_of), "1514-byte echo replies reassembled");
    }
    step(bad_fragments == 0, "fragments in order", bad_fragments);
    ecx_EOEdefinehook(ctx, nullptr);

    ecx_close(ctx);
    ec_mbxbuft mbx;
    step(ecx_mbxreceive(ctx, 1, &mbx, 0) < 0 && ecx_readstate(ctx) == 0, "closed master refuses");
    std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
    return failures == 0 ? 0 : 1;
}
