// eoe_transmit_worker: the one thread that sends toward the slaves. Each
// pass takes one packet, the PC's (adapter_queue) and the stack's
// (stack_queue) in turn when both wait, and sends it as the gateway's
// interface would on an Ethernet segment: from the gateway's station
// address to the station that owns the destination, through the slave that
// reaches it. A destination nobody is known for goes to every slave with an
// EoE address, broadcast, while an ARP request asks who has it. Such a
// fan-out goes one slave per pass, in turn with the other queued packets.
//
// A slave whose send fails is held back for a short, growing time so that
// one bad slave never stalls the others: the PC's packets for it wait in
// adapter_queue (and age out there), the stack's frames for it are dropped
// (ARP is retried by whoever asked).
#include "eoe/eoe_transmit.h"

#include <cstdint>
#include <cstring>

#include "diag/clock.h"
#include "diag/diag_config.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"
#include "platform/os_time.h"

namespace
{

struct TxPacket {
    QueueRef *queue;
    uint32_t id;
    int frame_length;
    bool from_stack;
};

// Where a frame goes: one slave (with the station's address), or every
// slave with an EoE address (destination broadcast or a group address).
struct TxRoute {
    uint16_t slave; // 0: every slave
    uint8_t mac[ETH_ADDR_LEN];
    bool resolve; // an unknown station of the gateway's subnet: ask for it
    uint32_t ip;
};

enum class TakeResult { none, taken, dropped };

bool master_ready(const GatewayContext *context)
{
    return (context->GatewayStatus.load() & GATEWAY_MASTER_READY) != 0;
}

bool slave_takes_part(const GatewayContext *context, int slave)
{
    return slave >= 1 && slave <= context->slave_count.load() && slave <= EOE_LAST_ENTRY &&
           context->eoe_table[slave].in_use.load();
}

bool entry_holds(const GatewayContext *context, int slave, uint32_t key)
{
    const SlaveEoeEntry &entry = context->eoe_table[slave];
    return entry.in_use.load() && entry.ip_address.load() == key;
}

// The highest-numbered slave within 1..slave_count (at most 127) whose
// entry holds the key; 0 for none.
uint16_t entry_slave(const GatewayContext *context, uint32_t key)
{
    int count = context->slave_count.load();
    uint16_t chosen = 0;
    for (int slave = 1; slave <= count && slave <= EOE_LAST_ENTRY; ++slave) {
        if (entry_holds(context, slave, key)) {
            chosen = static_cast<uint16_t>(slave);
        }
    }
    return chosen;
}

// The one slave that reaches the IPv4 address, with the station address
// there: a station known from the slaves' frames, or seeded when its slave
// took the address the gateway gave it. A configured slave's address that
// is not known so goes to that slave alone, broadcast, and is asked for
// (*resolve). 0 when no slave is known for it.
uint16_t unicast_slave(GatewayContext *context, uint32_t key, int64_t now_us,
                       uint8_t mac[ETH_ADDR_LEN], bool *resolve)
{
    EoeNeighbour neighbour;
    if (neighbour_find(&context->neighbours, key, now_us, &neighbour) &&
        slave_takes_part(context, neighbour.slave)) {
        std::memcpy(mac, neighbour.mac, ETH_ADDR_LEN);
        *resolve = false;
        return neighbour.slave;
    }
    uint16_t slave = entry_slave(context, key);
    std::memset(mac, ETH_BROADCAST_BYTE, ETH_ADDR_LEN);
    *resolve = slave != 0;
    return slave;
}

bool in_gateway_subnet(uint32_t key)
{
    return (key & GATEWAY_NETMASK_HOST) == (GATEWAY_IP_HOST & GATEWAY_NETMASK_HOST);
}

TxRoute route_pc_packet(GatewayContext *context, const uint8_t *frame, int frame_length,
                        int64_t now_us)
{
    TxRoute route{};
    std::memset(route.mac, ETH_BROADCAST_BYTE, ETH_ADDR_LEN);
    // A frame too short to hold bytes 30..33 has no key and matches nobody.
    if (frame_length < EOE_KEY_END) {
        return route;
    }
    uint32_t key = read_be32(frame + EOE_KEY_OFFSET);
    route.ip = key;
    route.slave = unicast_slave(context, key, now_us, route.mac, &route.resolve);
    if (route.slave != 0) {
        return route;
    }
    if ((key & IPV4_MULTICAST_MASK) == IPV4_MULTICAST_NET) {
        std::memcpy(route.mac, ETH_IPV4_MULTICAST_PREFIX, sizeof ETH_IPV4_MULTICAST_PREFIX);
        uint32_t low = key & IPV4_MULTICAST_MAC_BITS;
        route.mac[3] = static_cast<uint8_t>(low >> 16);
        route.mac[4] = static_cast<uint8_t>((low >> 8) & 0xFFu);
        route.mac[5] = static_cast<uint8_t>(low & 0xFFu);
        return route;
    }
    constexpr uint32_t host_bits = ~GATEWAY_NETMASK_HOST;
    bool broadcast =
        key == IPV4_LIMITED_BROADCAST || (key & host_bits) == host_bits || (key & host_bits) == 0;
    route.resolve = !broadcast && in_gateway_subnet(key);
    return route;
}

// The stack's frames carry their destination already: a configured slave's
// station address, a learned station's, or broadcast.
TxRoute route_stack_frame(GatewayContext *context, const uint8_t *frame, int frame_length,
                          int64_t now_us)
{
    TxRoute route{};
    if (frame_length < ETH_HEADER_LEN) {
        return route;
    }
    const uint8_t *destination = frame + ETH_DEST_OFFSET;
    std::memcpy(route.mac, destination, ETH_ADDR_LEN);
    int count = context->slave_count.load();
    for (int slave = 1; slave <= count && slave <= EOE_LAST_ENTRY; ++slave) {
        uint8_t own[ETH_ADDR_LEN];
        eoe_mac_of(static_cast<uint16_t>(slave), own);
        if (context->eoe_table[slave].in_use.load() &&
            std::memcmp(own, destination, ETH_ADDR_LEN) == 0) {
            route.slave = static_cast<uint16_t>(slave);
            return route;
        }
    }
    EoeNeighbour neighbour;
    if (neighbour_find_mac(&context->neighbours, destination, now_us, &neighbour) &&
        slave_takes_part(context, neighbour.slave)) {
        route.slave = neighbour.slave;
    }
    return route;
}

void write_pc_header(uint8_t *frame, const uint8_t destination[ETH_ADDR_LEN])
{
    std::memcpy(frame + ETH_DEST_OFFSET, destination, ETH_ADDR_LEN);
    eoe_mac_of(EOE_GATEWAY_STATION, frame + ETH_SOURCE_OFFSET);
    write_be16(frame + ETH_TYPE_OFFSET, ETH_TYPE_IPV4);
}

// Under adapter_queue's mutex: passes over the PC's packets for a slave
// that is held back, and while a fan-out runs those for every slave (its
// own among them: they wait for it to end, in their order), so that the
// packets behind them go out.
bool pc_packet_passed_over(const uint8_t *data, uint16_t length, void *argument)
{
    auto *context = static_cast<GatewayContext *>(argument);
    const EoeTransmitState &state = context->transmit;
    constexpr int key_in_packet = EOE_KEY_OFFSET - ETH_HEADER_LEN;
    if (length < EOE_KEY_END - ETH_HEADER_LEN) {
        return state.fan.active;
    }
    int64_t now_us = monotonic_microseconds();
    uint8_t mac[ETH_ADDR_LEN];
    bool resolve = false;
    uint16_t slave = unicast_slave(context, read_be32(data + key_in_packet), now_us, mac, &resolve);
    return slave == 0 ? state.fan.active : eoe_slave_held_back(&state, slave, now_us);
}

// Under stack_queue's mutex, while a fan-out runs: passes over the stack's
// frames for every slave.
bool stack_frame_passed_over(const uint8_t *data, uint16_t length, void *argument)
{
    auto *context = static_cast<GatewayContext *>(argument);
    return route_stack_frame(context, data, length, monotonic_microseconds()).slave == 0;
}

TakeResult take_pc_packet(GatewayContext *context, TxPacket *packet)
{
    const QueueEndpoint &adapter = context->eoe_adapter_endpoint;
    const EoeTransmitState &state = context->transmit;
    uint8_t *payload = context->tx_frame + ETH_HEADER_LEN;
    QueuePeek peek =
        state.held_back == 0 && !state.fan.active
            ? queue_peek(adapter.ref, adapter.to_slaves_tag, payload, EOE_TX_PAYLOAD_MAX)
            : queue_peek_unskipped(adapter.ref, adapter.to_slaves_tag, payload, EOE_TX_PAYLOAD_MAX,
                                   pc_packet_passed_over, context);
    if (peek.length == 0) {
        return TakeResult::none;
    }
    if (peek.length > EOE_TX_PAYLOAD_MAX) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "IP packet of %d bytes too long for EOE, dropped",
                    peek.length);
        queue_remove(adapter.ref, peek.id);
        eoe_count(context->stats.slaves[0].dropped_oversize);
        return TakeResult::dropped;
    }
    *packet = TxPacket{adapter.ref, peek.id, peek.length + ETH_HEADER_LEN, false};
    return TakeResult::taken;
}

TakeResult take_stack_frame(GatewayContext *context, TxPacket *packet)
{
    const QueueEndpoint &stack = context->eoe_stack_endpoint;
    QueuePeek peek =
        context->transmit.fan.active
            ? queue_peek_unskipped(stack.ref, stack.to_slaves_tag, context->tx_frame, EOE_FRAME_MAX,
                                   stack_frame_passed_over, context)
            : queue_peek(stack.ref, stack.to_slaves_tag, context->tx_frame, EOE_FRAME_MAX);
    if (peek.length == 0) {
        return TakeResult::none;
    }
    if (peek.length > EOE_FRAME_MAX) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Stack frame of %d bytes too long for EOE, dropped",
                    peek.length);
        queue_remove(stack.ref, peek.id);
        eoe_count(context->stats.slaves[0].dropped_oversize);
        return TakeResult::dropped;
    }
    *packet = TxPacket{stack.ref, peek.id, peek.length, true};
    return TakeResult::taken;
}

// The two queues in turn while both hold something, so that the stack's
// ARP frames never wait behind a stream of the PC's packets, nor the PC's
// behind the stack's.
TakeResult take_packet(GatewayContext *context, TxPacket *packet)
{
    EoeTransmitState &state = context->transmit;
    TakeResult (*const order[2])(GatewayContext *, TxPacket *) = {
        state.stack_turn ? take_stack_frame : take_pc_packet,
        state.stack_turn ? take_pc_packet : take_stack_frame};
    for (auto take : order) {
        TakeResult result = take(context, packet);
        if (result == TakeResult::taken) {
            state.stack_turn = !packet->from_stack;
        }
        if (result != TakeResult::none) {
            return result;
        }
    }
    return TakeResult::none;
}

// One send, its pause, its counters, and the slave's hold after a failure:
// the first failure of an episode is logged, the ones after it are not.
int send_one(GatewayContext *context, uint16_t slave, const uint8_t *frame, int frame_length)
{
    bool failing = context->transmit.slaves[slave].backoff_us != 0;
    int timeout = failing ? EOE_PROBE_SEND_TIMEOUT_US : EOE_SEND_TIMEOUT_US;
    auto *bytes = const_cast<uint8_t *>(frame);
    // Unpaced, nothing waits between two mailbox writes, so the status
    // round trip before each fragment is most of a send's time: the write
    // checks the mailbox itself. Paced, the wire stays as it always was.
    if (BUSY_POLL_US > 0) {
        eoe_note_sending(true);
    }
    int result =
        context->eoe_pause_ms == 0
            ? ecx_EOEsend_combined(&ecx_context, slave, EOE_PORT, frame_length, bytes, timeout)
            : ecx_EOEsend(&ecx_context, slave, EOE_PORT, frame_length, bytes, timeout);
    if (BUSY_POLL_US > 0) {
        eoe_note_sending(false);
    }
    if (result > 0) {
        // Before the pause: the answer may come while this worker waits,
        // and an idle receive worker would otherwise sleep through it.
        eoe_note_activity(context);
    }
    eoe_pace_pause(&context->transmit.pace);
    EoeSlaveStats &row = context->stats.slaves[slave];
    if (result > 0) {
        eoe_count(row.frames_to_slave);
        eoe_count(row.bytes_to_slave, static_cast<uint64_t>(frame_length));
        uint32_t failures = eoe_slave_succeeded(&context->transmit, slave);
        if (failures > 0) {
            log_message(LOG_INFO, LOG_CAT_GENERAL,
                        "EOE send to slave %d works again after %d failed sends", slave, failures);
        }
        return result;
    }
    row.last_error.store(result, std::memory_order_relaxed);
    // The hold starts when the failed send has returned (it may have waited).
    if (eoe_slave_failed(&context->transmit, slave, monotonic_microseconds())) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error sending EOE: %d", result);
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "EOE send to slave %d failed with %d, slave held back", slave, result);
    }
    return result;
}

void build_arp_request(GatewayContext *context, uint32_t target_ip)
{
    uint8_t *frame = context->transmit.arp_request;
    std::memset(frame, 0, ARP_FRAME_LEN);
    std::memset(frame + ETH_DEST_OFFSET, ETH_BROADCAST_BYTE, ETH_ADDR_LEN);
    eoe_mac_of(EOE_GATEWAY_STATION, frame + ETH_SOURCE_OFFSET);
    write_be16(frame + ETH_TYPE_OFFSET, ETH_TYPE_ARP);
    write_be16(frame + ARP_HTYPE_OFFSET, ARP_HTYPE_ETHERNET);
    write_be16(frame + ARP_PTYPE_OFFSET, ETH_TYPE_IPV4);
    frame[ARP_HLEN_OFFSET] = ARP_HLEN_ETHERNET;
    frame[ARP_PLEN_OFFSET] = ARP_PLEN_IPV4;
    write_be16(frame + ARP_OPCODE_OFFSET, ARP_OP_REQUEST);
    eoe_mac_of(EOE_GATEWAY_STATION, frame + ARP_SENDER_MAC_OFFSET);
    write_be32(frame + ARP_SENDER_IP_OFFSET, GATEWAY_IP_HOST);
    write_be32(frame + ARP_TARGET_IP_OFFSET, target_ip);
}

// Asks for the station with ARP through the slave it is known behind.
void resolve(GatewayContext *context, uint32_t ip, uint16_t slave)
{
    if (!eoe_resolve_due(&context->transmit, ip, monotonic_microseconds())) {
        return;
    }
    build_arp_request(context, ip);
    if (!eoe_slave_held_back(&context->transmit, slave, monotonic_microseconds())) {
        send_one(context, slave, context->transmit.arp_request, ARP_FRAME_LEN);
    }
}

// A stack frame that could not be sent is not kept: stack_queue never ages
// out, and the ARP that it carries is asked again by whoever needs it.
void drop_stack_frame(GatewayContext *context, const TxPacket &packet, uint16_t slave)
{
    queue_remove(packet.queue, packet.id);
    eoe_count(context->stats.slaves[slave].dropped_send_failed);
}

EoeTransmitOutcome send_unicast(GatewayContext *context, const TxPacket &packet,
                                const TxRoute &route)
{
    uint16_t slave = route.slave;
    if (eoe_slave_held_back(&context->transmit, slave, monotonic_microseconds())) {
        if (packet.from_stack) {
            drop_stack_frame(context, packet, slave);
        }
        return EoeTransmitOutcome::held_back;
    }
    if (send_one(context, slave, context->tx_frame, packet.frame_length) > 0) {
        queue_remove(packet.queue, packet.id);
        if (route.resolve) {
            resolve(context, route.ip, slave);
        }
        return EoeTransmitOutcome::sent;
    }
    if (packet.from_stack) {
        drop_stack_frame(context, packet, slave);
    }
    return EoeTransmitOutcome::send_failed;
}

// The next slave from `from` on that has an EoE address; 0 when none is left.
uint16_t next_target(const GatewayContext *context, int from)
{
    int count = context->slave_count.load();
    for (int slave = from; slave <= count && slave <= EOE_LAST_ENTRY; ++slave) {
        if (context->eoe_table[slave].in_use.load()) {
            return static_cast<uint16_t>(slave);
        }
    }
    return 0;
}

void begin_fan_out(GatewayContext *context, QueueRef *queue, uint32_t id, bool from_stack,
                   const uint8_t *frame, int frame_length)
{
    EoeFanOut &fan = context->transmit.fan;
    fan.active = true;
    fan.queued = queue != nullptr;
    fan.from_stack = from_stack;
    fan.queue = queue;
    fan.id = id;
    fan.frame_length = frame_length;
    fan.next_slave = 1;
    fan.sent = 0;
    fan.failed = 0;
    fan.held = 0;
    fan.resolve = false;
    fan.ip = 0;
    fan.started_us = monotonic_microseconds();
    std::memcpy(fan.frame, frame, static_cast<size_t>(frame_length));
    context->transmit.fan_turn = false;
}

// The master closed half-way: a frame that has left its queue goes back
// into it and waits there as before, to start again from the first slave
// (a new master may number its slaves otherwise).
EoeTransmitOutcome abandon_fan_out(GatewayContext *context)
{
    EoeFanOut &fan = context->transmit.fan;
    if (fan.active && !fan.queued && fan.queue != nullptr) {
        const QueueEndpoint &from =
            fan.from_stack ? context->eoe_stack_endpoint : context->eoe_adapter_endpoint;
        int skipped = fan.from_stack ? 0 : ETH_HEADER_LEN;
        queue_push(fan.queue, from.to_slaves_tag, fan.frame + skipped,
                   static_cast<uint16_t>(fan.frame_length - skipped));
    }
    fan.active = false;
    return EoeTransmitOutcome::master_closed;
}

// Every slave had its turn. A frame that no slave took: the stack's is
// dropped, the PC's waits in its queue for the holds to end or its age
// limit. Sending to some is done (sending again would repeat it to them).
// An unknown destination is then asked for through every slave, as a
// fan-out of its own.
EoeTransmitOutcome finish_fan_out(GatewayContext *context)
{
    EoeFanOut &fan = context->transmit.fan;
    fan.active = false;
    if (fan.queue == nullptr) {
        return fan.sent > 0     ? EoeTransmitOutcome::sent
               : fan.failed > 0 ? EoeTransmitOutcome::send_failed
                                : EoeTransmitOutcome::held_back;
    }
    if (fan.sent + fan.failed + fan.held == 0) {
        // Nobody to send to: kept, it would be retried at every pass (a
        // stack frame for good, since stack_queue never ages out).
        queue_remove(fan.queue, fan.id);
        eoe_count(context->stats.slaves[0].dropped_no_slave);
        return EoeTransmitOutcome::no_slave;
    }
    EoeTransmitOutcome outcome = EoeTransmitOutcome::sent;
    if (fan.sent == 0 && fan.from_stack) {
        queue_remove(fan.queue, fan.id);
        eoe_count(context->stats.slaves[0].dropped_send_failed);
        outcome = EoeTransmitOutcome::send_failed;
    } else if (fan.sent == 0) {
        outcome = fan.failed > 0 ? EoeTransmitOutcome::send_failed : EoeTransmitOutcome::held_back;
    }
    if (fan.resolve && eoe_resolve_due(&context->transmit, fan.ip, monotonic_microseconds())) {
        build_arp_request(context, fan.ip);
        begin_fan_out(context, nullptr, 0, true, context->transmit.arp_request, ARP_FRAME_LEN);
    }
    return outcome;
}

// One slave of the fan-out: the next one with an EoE address that is not
// held back (those are passed over at no cost). The frame leaves its queue
// at its first delivery. Before that it is a waiting packet: the PC's is
// given up once it is certainly past its age limit (the age-out has then
// counted it), as it would have been in the queue.
EoeTransmitOutcome fan_out_step(GatewayContext *context)
{
    EoeFanOut &fan = context->transmit.fan;
    for (;;) {
        uint16_t slave = next_target(context, fan.next_slave);
        if (slave == 0) {
            return finish_fan_out(context);
        }
        if (!master_ready(context)) {
            return abandon_fan_out(context);
        }
        fan.next_slave = static_cast<uint16_t>(slave + 1);
        int64_t now_us = monotonic_microseconds();
        if (eoe_slave_held_back(&context->transmit, slave, now_us)) {
            fan.held += 1;
            continue;
        }
        if (fan.queued && !fan.from_stack && now_us - fan.started_us > QUEUE_MAX_AGE_US) {
            queue_remove(fan.queue, fan.id);
            fan.active = false;
            return EoeTransmitOutcome::held_back;
        }
        int result = send_one(context, slave, fan.frame, fan.frame_length);
        if (result > 0) {
            fan.sent += 1;
            if (fan.queued) {
                queue_remove(fan.queue, fan.id);
                fan.queued = false;
            }
        } else {
            fan.failed += 1;
        }
        if (next_target(context, fan.next_slave) == 0) {
            return finish_fan_out(context);
        }
        return result > 0 ? EoeTransmitOutcome::sent : EoeTransmitOutcome::send_failed;
    }
}

} // namespace

void eoe_transmit_reset(EoeTransmitState *state)
{
    for (EoeSlaveBackoff &slave : state->slaves) {
        slave = EoeSlaveBackoff{};
    }
    state->held_back = 0;
    state->stack_turn = false;
    state->fan_turn = false;
    state->fan.active = false;
    for (EoeResolveSlot &slot : state->resolving) {
        slot = EoeResolveSlot{};
    }
    state->pace = EoePace{};
}

bool eoe_slave_held_back(const EoeTransmitState *state, uint16_t slave, int64_t now_us)
{
    if (slave >= EOE_TABLE_SIZE) {
        return false;
    }
    const EoeSlaveBackoff &backoff = state->slaves[slave];
    return backoff.backoff_us != 0 && now_us < backoff.until_us;
}

bool eoe_slave_failed(EoeTransmitState *state, uint16_t slave, int64_t now_us)
{
    if (slave >= EOE_TABLE_SIZE) {
        return false;
    }
    EoeSlaveBackoff &backoff = state->slaves[slave];
    bool opened = backoff.backoff_us == 0;
    if (opened) {
        backoff.backoff_us = EOE_BACKOFF_FIRST_US;
        state->held_back += 1;
    } else if (backoff.backoff_us < EOE_BACKOFF_MAX_US) {
        backoff.backoff_us = backoff.backoff_us * 2 < EOE_BACKOFF_MAX_US ? backoff.backoff_us * 2
                                                                         : EOE_BACKOFF_MAX_US;
    }
    backoff.failures += 1;
    backoff.until_us = now_us + backoff.backoff_us;
    return opened;
}

uint32_t eoe_slave_succeeded(EoeTransmitState *state, uint16_t slave)
{
    if (slave >= EOE_TABLE_SIZE) {
        return 0;
    }
    EoeSlaveBackoff &backoff = state->slaves[slave];
    if (backoff.backoff_us == 0) {
        return 0;
    }
    uint32_t failures = backoff.failures;
    backoff = EoeSlaveBackoff{};
    state->held_back -= 1;
    return failures;
}

bool eoe_resolve_due(EoeTransmitState *state, uint32_t ip, int64_t now_us)
{
    EoeResolveSlot *oldest = &state->resolving[0];
    for (EoeResolveSlot &slot : state->resolving) {
        if (slot.ip == ip) {
            if (now_us - slot.asked_us < EOE_RESOLVE_INTERVAL_US) {
                return false;
            }
            slot.asked_us = now_us;
            return true;
        }
        if (slot.ip == 0 || (oldest->ip != 0 && slot.asked_us < oldest->asked_us)) {
            oldest = &slot;
        }
    }
    *oldest = EoeResolveSlot{ip, now_us};
    return true;
}

bool eoe_fan_out_pending(const EoeTransmitState *state)
{
    return state->fan.active;
}

// While a fan-out runs, its slaves and the other queued packets take turns:
// nothing waits behind more than one send of it, and it goes on in the
// passes that find nothing else to send.
EoeTransmitOutcome eoe_transmit_pass(GatewayContext *context)
{
    EoeTransmitState &state = context->transmit;
    // A closed master is not touched; what waits stays queued.
    if (!master_ready(context)) {
        return abandon_fan_out(context);
    }
    if (state.fan.active && state.fan_turn) {
        state.fan_turn = false;
        return fan_out_step(context);
    }
    TxPacket packet{};
    switch (take_packet(context, &packet)) {
    case TakeResult::none:
        return state.fan.active ? fan_out_step(context) : EoeTransmitOutcome::idle;
    case TakeResult::dropped:
        state.fan_turn = state.fan.active;
        return EoeTransmitOutcome::dropped_large;
    case TakeResult::taken:
        break;
    }
    int64_t now_us = monotonic_microseconds();
    TxRoute route = packet.from_stack
                        ? route_stack_frame(context, context->tx_frame, packet.frame_length, now_us)
                        : route_pc_packet(context, context->tx_frame, packet.frame_length, now_us);
    if (!packet.from_stack) {
        write_pc_header(context->tx_frame, route.mac);
    }
    if (route.slave != 0) {
        state.fan_turn = state.fan.active;
        return send_unicast(context, packet, route);
    }
    if (state.fan.active) {
        // Passed over as a unicast a moment ago, for every slave now: it
        // waits for the fan-out that runs.
        return fan_out_step(context);
    }
    begin_fan_out(context, packet.queue, packet.id, packet.from_stack, context->tx_frame,
                  packet.frame_length);
    state.fan.resolve = route.resolve;
    state.fan.ip = route.ip;
    return fan_out_step(context);
}

namespace
{

// The earliest end of a hold after now_us; INT64_MAX when none.
int64_t next_hold_end(const EoeTransmitState *state, int64_t now_us)
{
    int64_t next = INT64_MAX;
    if (state->held_back == 0) {
        return next;
    }
    for (const EoeSlaveBackoff &backoff : state->slaves) {
        if (backoff.backoff_us != 0 && backoff.until_us > now_us && backoff.until_us < next) {
            next = backoff.until_us;
        }
    }
    return next;
}

bool did_work(EoeTransmitOutcome outcome)
{
    return outcome != EoeTransmitOutcome::idle && outcome != EoeTransmitOutcome::held_back &&
           outcome != EoeTransmitOutcome::master_closed;
}

// After a pass that found nothing to send: sleeps until a packet is pushed,
// a hold ends or the master may be back. A queue that still holds packets
// the pass could not send would end a wait on it at once, so it is looked
// at again on a timer instead.
void wait_for_work(GatewayContext *context, EoeTransmitOutcome last)
{
    const QueueEndpoint &adapter = context->eoe_adapter_endpoint;
    const QueueEndpoint &stack = context->eoe_stack_endpoint;
    bool closed = last == EoeTransmitOutcome::master_closed;
    bool pc_stuck = (closed || context->transmit.held_back != 0) &&
                    queue_depth(adapter.ref, adapter.to_slaves_tag) > 0;
    bool stack_stuck = closed && queue_depth(stack.ref, stack.to_slaves_tag) > 0;
    int64_t now = monotonic_microseconds();
    int64_t deadline = now + EOE_TX_IDLE_WAIT_US;
    if (pc_stuck || stack_stuck) {
        int64_t recheck = now + (closed ? EOE_TX_CLOSED_RECHECK_US : EOE_TX_HELD_RECHECK_US);
        int64_t hold_end = next_hold_end(&context->transmit, now);
        deadline = hold_end < recheck ? hold_end : recheck;
    }
    QueueWatch watches[2];
    int count = 0;
    if (!pc_stuck) {
        watches[count++] = QueueWatch{adapter.ref, adapter.to_slaves_tag};
    }
    if (!stack_stuck) {
        watches[count++] = QueueWatch{stack.ref, stack.to_slaves_tag};
    }
    if (count == 0) {
        os_sleep_until_us(deadline);
        return;
    }
    queue_wait_many(watches, count, deadline);
}

} // namespace

void eoe_transmit_wake(GatewayContext *context)
{
    const QueueEndpoint &adapter = context->eoe_adapter_endpoint;
    queue_wake(adapter.ref, adapter.to_slaves_tag);
}

int eoe_transmit_worker(GatewayContext *context)
{
    eoe_pace_start(&context->transmit.pace, context->eoe_pause_ms);
    while (!context->eoe_stop_flag.load()) {
        EoeTransmitOutcome outcome = eoe_transmit_pass(context);
        if (!did_work(outcome) && !eoe_fan_out_pending(&context->transmit) &&
            !context->eoe_stop_flag.load()) {
            wait_for_work(context, outcome);
        }
    }
    return 0;
}
