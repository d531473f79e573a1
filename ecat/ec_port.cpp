// Frame exchange: building EtherCAT frames, matching their answers by
// datagram index, retries on loss, and the port record of each context.
#include <cstring>

#include "diag/log.h"
#include "ecat/ec_internal.h"
#include "ecat/ec_wire.h"
#include "platform/os_time.h"

namespace
{

// Ports are never freed: a worker that still holds a context after
// ecx_close finds its port closed, not freed memory.
struct EcRegistry {
    std::mutex lock;
    EcPort ports[EC_MAX_PORTS];
    EcBackend backend;
    bool backend_set;
};

EcRegistry registry;

const uint8_t broadcast_mac[EC_ETH_ADDR] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

EcBackend system_backend()
{
    return EcBackend{&ec_nic_system, nullptr};
}

} // namespace

void ec_set_backend(const EcBackend *backend)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.backend_set = backend != nullptr;
    if (backend != nullptr) {
        registry.backend = *backend;
    }
}

EcBackend ec_current_backend()
{
    std::lock_guard<std::mutex> guard(registry.lock);
    return registry.backend_set ? registry.backend : system_backend();
}

EcPort *ec_port_of(ecx_contextt *context)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    for (EcPort &port : registry.ports) {
        if (port.owner == context) {
            return &port;
        }
    }
    return nullptr;
}

EcPort *ec_port_claim(ecx_contextt *context)
{
    std::lock_guard<std::mutex> guard(registry.lock);
    EcPort *free_port = nullptr;
    for (EcPort &port : registry.ports) {
        if (port.owner == context) {
            return &port;
        }
        if (port.owner == nullptr && free_port == nullptr) {
            free_port = &port;
        }
    }
    if (free_port != nullptr) {
        free_port->owner = context;
    }
    return free_port;
}

void ec_log_failure(EcPort *port, const char *what, int code)
{
    if (port != nullptr) {
        std::lock_guard<std::mutex> guard(port->log_lock);
        for (int i = 0; i < EC_LOG_REMEMBERED; ++i) {
            if (port->logged_what[i] == what && port->logged_code[i] == code) {
                return;
            }
        }
        port->logged_what[port->logged_next] = what;
        port->logged_code[port->logged_next] = code;
        port->logged_next = (port->logged_next + 1) % EC_LOG_REMEMBERED;
    }
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: %s, code %d", what, code);
}

bool ec_call_begin(ecx_contextt *context, EcCall *call, const char *what)
{
    EcPort *port = context != nullptr ? ec_port_of(context) : nullptr;
    if (port == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ecat: %s on a master never opened %d", what,
                    EC_ERR_CLOSED);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (port->open) {
            call->port = port;
            call->generation = port->generation;
            return true;
        }
    }
    ec_log_failure(port, what, EC_ERR_CLOSED);
    return false;
}

int64_t ec_now(const EcCall *)
{
    return os_monotonic_us();
}

void ec_sleep(const EcCall *, int us)
{
    if (us > 0) {
        os_sleep_until_us(os_monotonic_us() + us);
    }
}

int ec_dgram_size(const EcDgram *dg)
{
    return EC_DGRAM_HEADER + dg->len + EC_WKC_SIZE;
}

int ec_frame_build(uint8_t *frame, const uint8_t mac[6], const EcDgram *dg, int n,
                   uint8_t first_index)
{
    int payload = 0;
    for (int i = 0; i < n; ++i) {
        payload += ec_dgram_size(&dg[i]);
    }
    if (n <= 0 || n > EC_MAX_DGRAMS_PER_FRAME || payload > EC_FRAME_PAYLOAD) {
        return 0;
    }
    // Ethernet II header.
    memcpy(frame, broadcast_mac, EC_ETH_ADDR);
    memcpy(frame + EC_ETH_ADDR, mac, EC_ETH_ADDR);
    frame[2 * EC_ETH_ADDR] = static_cast<uint8_t>(EC_ETHERTYPE >> 8);
    frame[2 * EC_ETH_ADDR + 1] = static_cast<uint8_t>(EC_ETHERTYPE & 0xFF);
    // EtherCAT frame header: length of the datagrams, type 1.
    ec_put16(frame + EC_ETH_HEADER,
             static_cast<uint16_t>((payload & EC_ECAT_LEN_MASK) |
                                   (EC_ECAT_TYPE_DLPDU << EC_ECAT_TYPE_SHIFT)));
    int pos = EC_ETH_HEADER + EC_ECAT_HEADER;
    for (int i = 0; i < n; ++i) {
        uint8_t *d = frame + pos;
        d[0] = dg[i].cmd;
        d[1] = static_cast<uint8_t>(first_index + i);
        ec_put16(d + 2, dg[i].adp);
        ec_put16(d + 4, dg[i].ado);
        uint16_t lenf = static_cast<uint16_t>(dg[i].len & EC_DGRAM_LEN_MASK);
        if (i + 1 < n) {
            lenf |= EC_DGRAM_MORE;
        }
        ec_put16(d + 6, lenf);
        ec_put16(d + 8, 0); // IRQ
        if (dg[i].out != nullptr) {
            memcpy(d + EC_DGRAM_HEADER, dg[i].out, dg[i].len);
        } else {
            memset(d + EC_DGRAM_HEADER, 0, dg[i].len);
        }
        ec_put16(d + EC_DGRAM_HEADER + dg[i].len, 0); // working counter
        pos += ec_dgram_size(&dg[i]);
    }
    if (pos < EC_FRAME_MIN) {
        memset(frame + pos, 0, static_cast<size_t>(EC_FRAME_MIN - pos));
        pos = EC_FRAME_MIN;
    }
    return pos;
}

bool ec_frame_match(const uint8_t *frame, int len, EcDgram *dg, int n, uint8_t first_index)
{
    if (len < EC_ETH_HEADER + EC_ECAT_HEADER) {
        return false;
    }
    if (((frame[2 * EC_ETH_ADDR] << 8) | frame[2 * EC_ETH_ADDR + 1]) != EC_ETHERTYPE) {
        return false;
    }
    uint16_t hdr = ec_get16(frame + EC_ETH_HEADER);
    if ((hdr >> EC_ECAT_TYPE_SHIFT) != EC_ECAT_TYPE_DLPDU) {
        return false;
    }
    int end = EC_ETH_HEADER + EC_ECAT_HEADER + (hdr & EC_ECAT_LEN_MASK);
    if (end > len) {
        return false;
    }
    // Check the whole frame before copying anything out of it.
    int pos = EC_ETH_HEADER + EC_ECAT_HEADER;
    for (int i = 0; i < n; ++i) {
        if (pos + EC_DGRAM_HEADER > end) {
            return false;
        }
        const uint8_t *d = frame + pos;
        uint16_t lenf = ec_get16(d + 6);
        bool more = (lenf & EC_DGRAM_MORE) != 0;
        if (d[0] != dg[i].cmd || d[1] != static_cast<uint8_t>(first_index + i) ||
            (lenf & EC_DGRAM_LEN_MASK) != dg[i].len || more != (i + 1 < n)) {
            return false;
        }
        pos += ec_dgram_size(&dg[i]);
        if (pos > end) {
            return false;
        }
    }
    pos = EC_ETH_HEADER + EC_ECAT_HEADER;
    for (int i = 0; i < n; ++i) {
        const uint8_t *d = frame + pos;
        if (dg[i].in != nullptr) {
            memcpy(dg[i].in, d + EC_DGRAM_HEADER, dg[i].len);
        }
        dg[i].wkc = ec_get16(d + EC_DGRAM_HEADER + dg[i].len);
        pos += ec_dgram_size(&dg[i]);
    }
    return true;
}

namespace
{

// Attempts of one exchange whose answers are still accepted: a late answer
// to an earlier sending is as good as the answer to the last.
constexpr int EC_REMEMBERED_ATTEMPTS = 8;

// Waits for the answer to the frame sent with one of the indexes in
// firsts[0..attempts); true when dg holds it. Lock held.
bool await_answer(const EcCall *call, EcPort *port, EcDgram *dg, int n, const uint8_t *firsts,
                  int attempts, int64_t deadline, int *error)
{
    for (;;) {
        int64_t left = deadline - ec_now(call);
        if (left <= 0) {
            return false;
        }
        int len = port->backend.nic->recv(port->backend.nic_ctx, port->handle, port->rx,
                                          EC_FRAME_MAX, static_cast<int>(left));
        if (len < 0) {
            *error = len;
            return false;
        }
        if (len == 0) {
            continue;
        }
        for (int a = attempts - 1; a >= 0; --a) {
            if (ec_frame_match(port->rx, len, dg, n, firsts[a])) {
                return true;
            }
        }
        port->stats.stale++;
    }
}

} // namespace

int ec_exchange(const EcCall *call, EcDgram *dg, int n, int timeout_us)
{
    EcPort *port = call->port;
    std::lock_guard<std::mutex> guard(port->lock);
    if (!port->open || port->generation != call->generation) {
        return EC_ERR_CLOSED;
    }
    for (int i = 0; i < n; ++i) {
        dg[i].wkc = 0;
    }
    int64_t start = ec_now(call);
    int64_t end = start + (timeout_us > 0 ? timeout_us : 0);
    uint8_t firsts[EC_REMEMBERED_ATTEMPTS];
    int attempts = 0;
    int error = 0;
    for (;;) {
        uint8_t first = port->next_index;
        port->next_index = static_cast<uint8_t>(first + n);
        int len = ec_frame_build(port->tx, port->mac, dg, n, first);
        if (len == 0) {
            return EC_ERR_PACKET;
        }
        if (attempts == EC_REMEMBERED_ATTEMPTS) {
            memmove(firsts, firsts + 1, EC_REMEMBERED_ATTEMPTS - 1);
            attempts--;
        }
        firsts[attempts++] = first;
        int sent = port->backend.nic->send(port->backend.nic_ctx, port->handle, port->tx, len);
        port->stats.frames_sent++;
        if (sent < 0) {
            return sent;
        }
        int64_t now = ec_now(call);
        int64_t deadline = now + EC_TIMEOUTRET < end ? now + EC_TIMEOUTRET : end;
        if (deadline <= now) {
            deadline = now + 1;
        }
        if (await_answer(call, port, dg, n, firsts, attempts, deadline, &error)) {
            return n;
        }
        if (error != 0) {
            return error;
        }
        if (ec_now(call) >= end) {
            return EC_ERR_TIMEOUT;
        }
        port->stats.retries++;
    }
}

int ec_exchange_batch(const EcCall *call, EcDgram *dg, int n, int timeout_us)
{
    int answered = 0;
    int i = 0;
    while (i < n) {
        int bytes = 0;
        int k = 0;
        while (i + k < n && k < EC_MAX_DGRAMS_PER_FRAME &&
               bytes + ec_dgram_size(&dg[i + k]) <= EC_FRAME_PAYLOAD) {
            bytes += ec_dgram_size(&dg[i + k]);
            ++k;
        }
        if (k == 0) {
            return EC_ERR_PACKET; // a datagram larger than a frame
        }
        int rc = ec_exchange(call, dg + i, k, timeout_us);
        if (rc == EC_ERR_CLOSED) {
            return rc;
        }
        if (rc > 0) {
            answered += k;
        }
        i += k;
    }
    return answered;
}

int ec_rw(const EcCall *call, uint8_t cmd, uint16_t adp, uint16_t ado, const void *out, void *in,
          uint16_t len, int timeout_us)
{
    EcDgram dg = {cmd, adp, ado, len, static_cast<const uint8_t *>(out), static_cast<uint8_t *>(in),
                  0};
    int rc = ec_exchange(call, &dg, 1, timeout_us);
    return rc < 0 ? rc : dg.wkc;
}
