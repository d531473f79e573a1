// eoe_transmit_worker: the one thread that sends toward the slaves. It
// takes the PC's IP packets (adapter_queue) before the stack's frames
// (stack_queue), one packet per pass, and sends each to the slave that
// owns its destination address, or to every slave with an EoE address.
#include <cstring>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"

namespace
{

struct TxPacket {
    QueueRef *queue;
    uint32_t id;
    int frame_length;
};

enum class SendResult { sent, failed, no_slave, master_closed };

bool master_ready(const GatewayContext *context)
{
    return (context->GatewayStatus.load() & GATEWAY_MASTER_READY) != 0;
}

void write_pc_header(uint8_t *frame)
{
    std::memset(frame + ETH_DEST_OFFSET, ETH_BROADCAST_BYTE, ETH_ADDR_LEN);
    std::memset(frame + ETH_SOURCE_OFFSET, EOE_PC_SOURCE_BYTE, ETH_ADDR_LEN);
    write_be16(frame + ETH_TYPE_OFFSET, ETH_TYPE_IPV4);
}

// Fills tx_frame with the next packet. False when none waits, or when the
// one that waited did not fit and was dropped (then *dropped is set).
bool take_packet(GatewayContext *context, TxPacket *packet, bool *dropped)
{
    const QueueEndpoint &adapter = context->eoe_adapter_endpoint;
    QueuePeek peek = queue_peek(adapter.ref, adapter.to_slaves_tag,
                                context->tx_frame + ETH_HEADER_LEN, EOE_TX_PAYLOAD_MAX);
    if (peek.length > 0) {
        if (peek.length > EOE_TX_PAYLOAD_MAX) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL,
                        "IP packet of %d bytes too long for EOE, dropped", peek.length);
            queue_remove(adapter.ref, peek.id);
            *dropped = true;
            return false;
        }
        write_pc_header(context->tx_frame);
        *packet = TxPacket{adapter.ref, peek.id, peek.length + ETH_HEADER_LEN};
        return true;
    }
    const QueueEndpoint &stack = context->eoe_stack_endpoint;
    peek = queue_peek(stack.ref, stack.to_slaves_tag, context->tx_frame, EOE_FRAME_MAX);
    if (peek.length > 0) {
        if (peek.length > EOE_FRAME_MAX) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL,
                        "Stack frame of %d bytes too long for EOE, dropped", peek.length);
            queue_remove(stack.ref, peek.id);
            *dropped = true;
            return false;
        }
        *packet = TxPacket{stack.ref, peek.id, peek.length};
        return true;
    }
    return false;
}

int send_to(GatewayContext *context, uint16_t slave, int frame_length)
{
    int result = ecx_EOEsend(&ecx_context, slave, EOE_PORT, frame_length, context->tx_frame,
                             EOE_SEND_TIMEOUT_US);
    eoe_os.pause_ms(context->eoe_pause_ms);
    return result;
}

bool entry_holds(const GatewayContext *context, int slave, uint32_t key)
{
    const SlaveEoeEntry &entry = context->eoe_table[slave];
    return entry.in_use.load() && entry.ip_address.load() == key;
}

// The highest-numbered slave within 1..slave_count (at most 127) whose
// entry holds the key; 0 for none. A frame too short to hold bytes 30..33
// has no key and matches nobody.
uint16_t chosen_slave(const GatewayContext *context, const uint8_t *frame, int frame_length)
{
    if (frame_length < EOE_KEY_END) {
        return 0;
    }
    uint32_t key = read_be32(frame + EOE_KEY_OFFSET);
    int count = context->slave_count.load();
    uint16_t chosen = 0;
    for (int slave = 1; slave <= count && slave <= EOE_LAST_ENTRY; ++slave) {
        if (entry_holds(context, slave, key)) {
            chosen = static_cast<uint16_t>(slave);
        }
    }
    return chosen;
}

SendResult send_to_all(GatewayContext *context, int frame_length)
{
    // Only the last send's result counts; none at all means no slave.
    bool any_sent = false;
    int last = 0;
    for (int slave = 1; slave <= context->slave_count.load() && slave <= EOE_LAST_ENTRY; ++slave) {
        if (!context->eoe_table[slave].in_use.load()) {
            continue;
        }
        if (!master_ready(context)) {
            return SendResult::master_closed; // closed mid-way: the packet waits
        }
        last = send_to(context, static_cast<uint16_t>(slave), frame_length);
        any_sent = true;
    }
    if (!any_sent) {
        return SendResult::no_slave;
    }
    if (last <= 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error sending EOE: %d", last);
        return SendResult::failed;
    }
    return SendResult::sent;
}

SendResult send_packet(GatewayContext *context, int frame_length)
{
    uint16_t slave = chosen_slave(context, context->tx_frame, frame_length);
    if (slave == 0) {
        return send_to_all(context, frame_length);
    }
    int result = send_to(context, slave, frame_length);
    if (result <= 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error sending EOE: %d", result);
        return SendResult::failed;
    }
    return SendResult::sent;
}

} // namespace

EoeTransmitOutcome eoe_transmit_pass(GatewayContext *context)
{
    // A closed master is not touched; what waits stays queued.
    if (!master_ready(context)) {
        return EoeTransmitOutcome::master_closed;
    }
    TxPacket packet{};
    bool dropped = false;
    if (!take_packet(context, &packet, &dropped)) {
        return dropped ? EoeTransmitOutcome::dropped_large : EoeTransmitOutcome::idle;
    }
    switch (send_packet(context, packet.frame_length)) {
    case SendResult::sent:
        queue_remove(packet.queue, packet.id);
        return EoeTransmitOutcome::sent;
    case SendResult::no_slave:
        // Nobody to send to: kept, it would be retried at every pass (a
        // stack frame for good, since stack_queue never ages out).
        queue_remove(packet.queue, packet.id);
        return EoeTransmitOutcome::no_slave;
    case SendResult::master_closed:
        return EoeTransmitOutcome::master_closed;
    case SendResult::failed:
        break;
    }
    return EoeTransmitOutcome::send_failed;
}

int eoe_transmit_worker(GatewayContext *context)
{
    while (!context->eoe_stop_flag.load()) {
        eoe_transmit_pass(context);
        short_wait();
    }
    return 0;
}
