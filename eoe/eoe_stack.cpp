// The gateway's interface in the embedded stack: its set-up, its link
// output into stack_queue and the worker that feeds it the slaves' ARP.
//
// The stack has no lock: the main thread uses it only while no EoE worker
// runs, stack_worker in between.
#include <cstring>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_wire.h"
#include "lwip/etharp.h"
#include "lwip/timeouts.h"
#include "netif/ethernet.h"

namespace
{

// Only whole ARP messages that do not claim the gateway's own address may
// reach the stack: it reads all 28 bytes of the message without checking
// the frame length, and it would answer a request sent "from" 192.168.3.1.
bool arp_frame_acceptable(const GatewayContext *context, const uint8_t *frame, uint16_t length)
{
    if (length <= ETH_HEADER_LEN) {
        return false;
    }
    uint16_t type = read_be16(frame + ETH_TYPE_OFFSET);
    if (type != ETH_TYPE_ARP) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "Frame of Ethernet Type %d not given to the stack", type);
        return false;
    }
    if (length < ARP_FRAME_LEN) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "ARP frame of %d bytes too short, dropped",
                    length);
        return false;
    }
    uint32_t sender;
    std::memcpy(&sender, frame + ARP_SENDER_IP_OFFSET, sizeof sender); // network order
    if (sender == ip4_addr_get_u32(&context->gateway_ip)) {
        log_message(LOG_WARNING, LOG_CAT_GENERAL,
                    "ARP operation %d claiming the gateway address, dropped",
                    read_be16(frame + ARP_OPCODE_OFFSET));
        return false;
    }
    return true;
}

} // namespace

err_t gateway_netif_init(struct netif *interface)
{
    // netif_add has cleared mtu and flags before it calls this.
    interface->linkoutput = gateway_link_output;
    interface->output = etharp_output;
    interface->mtu = GATEWAY_NETIF_MTU;
    interface->hwaddr_len = ETH_ADDR_LEN;
    interface->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP;
    return ERR_OK;
}

err_t gateway_link_output(struct netif *interface, struct pbuf *packet)
{
    (void)interface;
    const QueueEndpoint &endpoint = gateway_context.eoe_stack_endpoint;
    if (packet->next == nullptr) {
        queue_push(endpoint.ref, endpoint.to_slaves_tag,
                   static_cast<const uint8_t *>(packet->payload), packet->len);
        return ERR_OK;
    }
    // The stack sends its ARP frames in one buffer; a chained packet is
    // gathered so that nothing is cut off.
    uint8_t frame[EOE_FRAME_MAX];
    if (packet->tot_len > sizeof frame) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Stack frame of %d bytes too long, dropped",
                    packet->tot_len);
        return ERR_OK;
    }
    uint16_t length = pbuf_copy_partial(packet, frame, packet->tot_len, 0);
    queue_push(endpoint.ref, endpoint.to_slaves_tag, frame, length);
    return ERR_OK;
}

void gateway_netif_up(GatewayContext *context)
{
    struct netif *interface = &context->gateway_netif;
    if (context->gateway_netif_added) {
        return; // netif_add would assert on an interface already listed
    }
    eoe_mac_of(0, interface->hwaddr);
    if (netif_add(interface, &context->gateway_ip, &context->gateway_netmask, &context->gateway_gw,
                  nullptr, gateway_netif_init, nullptr) == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error %d adding the gateway interface", ERR_IF);
        return;
    }
    context->gateway_netif_added = true;
    if (!context->stack_timers_started) {
        // The stack's cyclic timers (ARP ageing, once a second), once per
        // process: stack_worker runs them with sys_check_timeouts.
        sys_timeouts_init();
        context->stack_timers_started = true;
    }
    netif_set_default(interface);
    netif_set_up(interface);
}

void gateway_netif_down(GatewayContext *context)
{
    struct netif *interface = &context->gateway_netif;
    if (netif_is_up(interface)) {
        netif_set_down(interface); // drops its ARP entries
    }
    // Removed whenever it was added, so that the next start can add it.
    if (context->gateway_netif_added) {
        netif_remove(interface);
        context->gateway_netif_added = false;
    }
}

void stack_worker_pass(GatewayContext *context)
{
    const QueueEndpoint &endpoint = context->eoe_stack_endpoint;
    QueuePeek peek =
        queue_peek(endpoint.ref, endpoint.from_slaves_tag, context->stack_frame, EOE_FRAME_MAX);
    if (peek.length > EOE_FRAME_MAX) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Frame of %d bytes too long for the stack, dropped",
                    peek.length);
        queue_remove(endpoint.ref, peek.id);
    } else if (peek.length > 0) {
        if (!arp_frame_acceptable(context, context->stack_frame, peek.length)) {
            queue_remove(endpoint.ref, peek.id);
        } else {
            struct pbuf *packet = pbuf_alloc(PBUF_RAW, peek.length, PBUF_RAM);
            if (packet == nullptr) {
                // Left queued: the next pass tries again.
                log_message(LOG_ERROR, LOG_CAT_GENERAL,
                            "Cannot allocate a stack packet of %d bytes, error %d", peek.length,
                            ERR_MEM);
            } else {
                // The stack reads the frame in place and frees only the
                // packet before ethernet_input returns (ARP is never kept).
                packet->payload = context->stack_frame;
                ethernet_input(packet, &context->gateway_netif);
                queue_remove(endpoint.ref, peek.id);
            }
        }
    }
    sys_check_timeouts();
}

namespace
{

// The stack's next timer from now, in monotonic microseconds: its clock
// (sys_now) counts milliseconds of the same monotonic clock.
int64_t next_timer_us()
{
    uint32_t left_ms = sys_timeouts_sleeptime();
    int64_t left_us = left_ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE
                          ? EOE_STACK_SLEEP_MAX_US
                          : static_cast<int64_t>(left_ms) * MICROSECONDS_PER_MILLISECOND;
    if (left_us > EOE_STACK_SLEEP_MAX_US) {
        left_us = EOE_STACK_SLEEP_MAX_US;
    }
    return monotonic_microseconds() + left_us;
}

} // namespace

int stack_worker(GatewayContext *context)
{
    const QueueEndpoint &endpoint = context->eoe_stack_endpoint;
    while (!context->eoe_stop_flag.load()) {
        stack_worker_pass(context);
        // Asleep until a frame from the slaves, the next timer, or the stop
        // request (queue_wake); a frame still queued returns at once.
        queue_wait(endpoint.ref, endpoint.from_slaves_tag, next_timer_us());
    }
    return 0;
}
