#include "fake_ecat.h"

#include <algorithm>
#include <cstring>

#include "diag/clock.h"
#include "eoe/eoe_config.h"
#include "eoe/eoe_wire.h"
#include "eoe/gateway_context.h"

ecx_contextt ecx_context{};
FakeMaster fake_master;
std::atomic<int64_t> fake_clock_us{0};
int64_t fake_clock_origin_us = 0;

namespace
{

// Caller holds the lock.
void note_call(const std::string &event)
{
    fake_clock_us += fake_master.call_time_us;
    fake_master.events.push_back(event);
    if ((gateway_context.GatewayStatus.load() & GATEWAY_MASTER_READY) == 0) {
        fake_master.calls_while_closed += 1;
    }
}

} // namespace

void fake_master_reset()
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.events.clear();
    fake_master.sends.clear();
    fake_master.send_results.clear();
    fake_master.default_send_result = 1;
    fake_master.set_ips.clear();
    fake_master.set_ip_results.clear();
    fake_master.mailboxes.clear();
    fake_master.polls.clear();
    fake_master.calls_while_closed = 0;
    fake_master.close_after_sends = 0;
    fake_master.on_send = nullptr;
    fake_master.status_override.clear();
    fake_master.poll_results.clear();
    fake_master.call_time_us = 0;
    for (ec_slavet &slave : ecx_context.slavelist) {
        slave.state = 0;
    }
    ecx_context.slavecount = 0;
    ecx_context.EOEhook = nullptr;
}

void fake_master_reset_events()
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.events.clear();
}

std::vector<std::string> fake_events()
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    return fake_master.events;
}

std::vector<FakeSend> fake_sends()
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    return fake_master.sends;
}

std::vector<uint16_t> fake_polls()
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    return fake_master.polls;
}

void fake_script_mailbox(uint16_t slave, const std::vector<uint8_t> &mailbox)
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.mailboxes[slave].push_back(mailbox);
}

void fake_script_send_results(std::initializer_list<int> results)
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.send_results.insert(fake_master.send_results.end(), results);
}

void fake_pause_left(int64_t deadline_us)
{
    int64_t left_us = deadline_us - monotonic_microseconds();
    int64_t milliseconds = left_us <= 0 ? 0 : (left_us + 500) / 1000;
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.events.push_back("pause " + std::to_string(milliseconds));
}

int ecx_EOEsetIp(ecx_contextt *context, uint16_t slave, uint8_t port, eoe_param_t *ipparam,
                 int timeout)
{
    (void)context;
    std::lock_guard<std::mutex> hold(fake_master.lock);
    note_call("setip " + std::to_string(slave));
    fake_master.set_ips.push_back(FakeSetIp{slave, port, *ipparam, timeout});
    auto found = fake_master.set_ip_results.find(slave);
    return found == fake_master.set_ip_results.end() ? 1 : found->second;
}

int ecx_EOEdefinehook(ecx_contextt *context, ec_eoe_hook hook)
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.events.push_back(hook != nullptr ? "hook on" : "hook off");
    context->EOEhook = hook;
    return 1;
}

namespace
{

int record_send(uint16_t slave, int psize, void *p, int timeout, bool combined)
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    note_call("send " + std::to_string(slave) + " " + std::to_string(psize));
    const auto *bytes = static_cast<const uint8_t *>(p);
    fake_master.sends.push_back(FakeSend{slave, std::vector<uint8_t>(bytes, bytes + psize), timeout,
                                         combined, monotonic_microseconds()});
    if (fake_master.on_send != nullptr) {
        fake_master.on_send();
    }
    if (fake_master.close_after_sends > 0 && --fake_master.close_after_sends == 0) {
        gateway_context.GatewayStatus.fetch_and(static_cast<uint16_t>(~GATEWAY_MASTER_READY));
    }
    if (fake_master.send_results.empty()) {
        return fake_master.default_send_result;
    }
    int result = fake_master.send_results.front();
    fake_master.send_results.pop_front();
    return result;
}

} // namespace

int ecx_EOEsend(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                int timeout)
{
    (void)context;
    (void)port;
    return record_send(slave, psize, p, timeout, false);
}

int ecx_EOEsend_combined(ecx_contextt *context, uint16_t slave, uint8_t port, int psize, void *p,
                         int timeout)
{
    (void)context;
    (void)port;
    return record_send(slave, psize, p, timeout, true);
}

namespace
{

// One scripted mailbox of the slave into mbx and on to the hook, as the
// master hands it on; 0 when none is scripted.
int read_scripted(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx, const char *what)
{
    std::vector<uint8_t> mailbox;
    {
        std::lock_guard<std::mutex> hold(fake_master.lock);
        note_call(std::string(what) + " " + std::to_string(slave));
        fake_master.polls.push_back(slave);
        auto forced = fake_master.poll_results.find(slave);
        if (std::string(what) == "poll" && forced != fake_master.poll_results.end()) {
            return forced->second;
        }
        auto &script = fake_master.mailboxes[slave];
        if (script.empty()) {
            return 0;
        }
        mailbox = script.front();
        script.pop_front();
    }
    size_t count = std::min(mailbox.size(), sizeof(ec_mbxbuft));
    std::memcpy(*mbx, mailbox.data(), count);
    // Like the master: only EoE fragment data goes to the hook.
    bool eoe = ((*mbx)[MBX_TYPE_OFFSET] & MBX_TYPE_MASK) == MBX_TYPE_EOE;
    bool fragment = (read_le16(*mbx + EOE_INFO1_OFFSET) & EOE_INFO1_FRAME_TYPE_MASK) == 0;
    if (eoe && fragment && context->EOEhook != nullptr) {
        context->EOEhook(context, slave, *mbx, static_cast<int>(count));
    }
    return static_cast<int>(count);
}

} // namespace

int ecx_mbxreceive(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx, int timeout)
{
    (void)timeout;
    return read_scripted(context, slave, mbx, "poll");
}

int ecx_mbxreceive_full(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx)
{
    return read_scripted(context, slave, mbx, "read");
}

int ecx_mbxreceive_next(ecx_contextt *context, uint16_t slave, ec_mbxbuft *mbx)
{
    return read_scripted(context, slave, mbx, "next");
}

int ecx_mbxstatus(ecx_contextt *context, const uint16_t *slaves, int count, uint8_t *state)
{
    (void)context;
    std::lock_guard<std::mutex> hold(fake_master.lock);
    std::string event = "status";
    int full = 0;
    for (int i = 0; i < count; ++i) {
        event += " " + std::to_string(slaves[i]);
        auto forced = fake_master.status_override.find(slaves[i]);
        if (forced != fake_master.status_override.end()) {
            state[i] = forced->second;
        } else {
            state[i] =
                fake_master.mailboxes[slaves[i]].empty() ? EC_MBX_STATE_EMPTY : EC_MBX_STATE_FULL;
        }
        full += state[i] == EC_MBX_STATE_FULL ? 1 : 0;
    }
    note_call(event);
    return full;
}

int64_t fake_clock()
{
    return fake_clock_us.load();
}

void fake_pause_until(int64_t deadline_us)
{
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.events.push_back("pause until " +
                                 std::to_string(deadline_us - fake_clock_origin_us));
    if (deadline_us > fake_clock_us.load()) {
        fake_clock_us.store(deadline_us);
    }
}

void fake_wait_event_until(int event, int64_t deadline_us)
{
    (void)event;
    std::lock_guard<std::mutex> hold(fake_master.lock);
    fake_master.events.push_back("sleep until " +
                                 std::to_string(deadline_us - fake_clock_origin_us));
    if (deadline_us > fake_clock_us.load()) {
        fake_clock_us.store(deadline_us);
    }
}
