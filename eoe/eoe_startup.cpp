#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "lwip/def.h"
#include "lwip/ip4_addr.h"

int32_t eoe_startup_init()
{
    GatewayContext &context = gateway_context;
    context.eoe_pause_ms = EOE_PAUSE_MS_DEFAULT;
    context.GatewayStatus.store(0);
    eoe_reassembly_clear(&context);
    context.eoe_stop_flag.store(false);
    context.slave_count.store(0);
    ip4_addr_set_u32(&context.gateway_ip, lwip_htonl(GATEWAY_IP_HOST));
    ip4_addr_set_u32(&context.gateway_netmask, lwip_htonl(GATEWAY_NETMASK_HOST));
    ip4_addr_set_u32(&context.gateway_gw, lwip_htonl(GATEWAY_GW_HOST));

    QueueRef *stack_queue = queue_create(QUEUE_SLOT_STACK);
    if (stack_queue == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot create the stack queue, error %d",
                    EOE_STARTUP_FAILED);
        return EOE_STARTUP_FAILED;
    }
    context.eoe_stack_endpoint =
        QueueEndpoint{stack_queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
    // The interface module only: the stack's pools and timers stay unused.
    netif_init();
    return 0;
}

void eoe_adapter_endpoint_init(QueueRef *adapter_queue)
{
    gateway_context.eoe_adapter_endpoint =
        QueueEndpoint{adapter_queue, QUEUE_TAG_TO_SLAVES, QUEUE_TAG_FROM_SLAVES};
}

void eoe_mac_of(uint16_t slave, uint8_t mac[ETH_ADDR_LEN])
{
    uint64_t number = EOE_MAC_BASE + slave;
    for (int i = 0; i < ETH_ADDR_LEN; ++i) {
        mac[i] = static_cast<uint8_t>((number >> (8 * i)) & 0xFFu);
    }
}
