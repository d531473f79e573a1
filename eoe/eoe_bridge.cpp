// CMD_EOE_START and CMD_EOE_STOP: the slaves' EoE IP parameters, the
// gateway interface, the master's EoE hook and the three workers.
#include <cstring>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "lwip/def.h"

namespace
{

void receive_entry(void *argument)
{
    eoe_receive_worker(static_cast<GatewayContext *>(argument));
}

void stack_entry(void *argument)
{
    stack_worker(static_cast<GatewayContext *>(argument));
}

void transmit_entry(void *argument)
{
    eoe_transmit_worker(static_cast<GatewayContext *>(argument));
}

struct WorkerSlot {
    const char *name;
    EoeThreadEntry entry;
    EoeWorkerHandle GatewayContext::*handle;
};

// Started in this order and joined in this order.
constexpr WorkerSlot WORKERS[] = {
    {"receive", receive_entry, &GatewayContext::receive_worker},
    {"stack", stack_entry, &GatewayContext::stack_worker},
    {"transmit", transmit_entry, &GatewayContext::transmit_worker},
};

void fill_parameters(const GatewayContext *context, uint16_t slave, eoe_param_t *parameters)
{
    std::memset(parameters, 0, sizeof *parameters);
    parameters->mac_set = 1;
    parameters->ip_set = 1;
    parameters->subnet_set = 1;
    parameters->default_gateway_set = 1;
    eoe_mac_of(slave, parameters->mac.addr);
    parameters->ip.addr = lwip_htonl(context->eoe_table[slave].ip_address.load());
    parameters->subnet.addr = ip4_addr_get_u32(&context->gateway_netmask);
    parameters->default_gateway.addr = ip4_addr_get_u32(&context->gateway_gw);
}

// Gives every slave with an entry its parameters; stops at the first slave
// that is not in PRE-OP or does not take them.
int32_t configure_slaves(GatewayContext *context, int count)
{
    for (int slave = 1; slave <= count && slave < EC_MAXSLAVE; ++slave) {
        uint16_t state = ecx_context.slavelist[slave].state;
        if (state != EOE_SLAVE_STATE_PRE_OP) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "Slave %d in non valid state, status %d", slave,
                        state);
            return RESULT_SLAVE_STATE_INVALID;
        }
        if (slave > EOE_LAST_ENTRY || !context->eoe_table[slave].in_use.load()) {
            continue;
        }
        eoe_param_t parameters;
        fill_parameters(context, static_cast<uint16_t>(slave), &parameters);
        int result = ecx_EOEsetIp(&ecx_context, static_cast<uint16_t>(slave), EOE_PORT, &parameters,
                                  EOE_SET_IP_TIMEOUT_US);
        // 0: the request never reached the slave's mailbox, so the slave
        // never got its address; that is a failure like a refusal.
        if (result <= 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL,
                        "Error %d setting EOE configuration, lib error %d.",
                        RESULT_EOE_CONFIG_FAILED, result);
            log_message(LOG_ERROR, LOG_CAT_GENERAL,
                        "Slave %d did not take its EOE configuration, lib error %d", slave, result);
            return RESULT_EOE_CONFIG_FAILED;
        }
        if (result > 0) {
            // The slave answers on the address it was just given.
            neighbour_learn(&context->neighbours, context->eoe_table[slave].ip_address.load(),
                            parameters.mac.addr, static_cast<uint16_t>(slave),
                            monotonic_microseconds());
        }
    }
    return 0;
}

void join_workers(GatewayContext *context)
{
    for (const WorkerSlot &slot : WORKERS) {
        EoeWorkerHandle &handle = context->*slot.handle;
        if (!handle.started) {
            continue;
        }
        int result = eoe_os.thread_join(handle.thread);
        if (result != 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "Error %d joining EOE %s worker", -result,
                        slot.name);
        }
        handle.started = false;
    }
}

// 0, or the negative error of the thread that could not be created; the
// workers started before it keep running.
int start_workers(GatewayContext *context)
{
    // The workers' wake-up events exist before any of them waits.
    const QueueEndpoint &adapter = context->eoe_adapter_endpoint;
    const QueueEndpoint &stack = context->eoe_stack_endpoint;
    queue_prepare_wait(adapter.ref, adapter.to_slaves_tag);
    queue_prepare_wait(stack.ref, stack.to_slaves_tag);
    queue_prepare_wait(stack.ref, stack.from_slaves_tag);
    eoe_activity_open();
    for (const WorkerSlot &slot : WORKERS) {
        EoeWorkerHandle &handle = context->*slot.handle;
        int result = eoe_os.thread_create(&handle.thread, slot.entry, context);
        if (result != 0) {
            log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot create EOE %s worker, error %d",
                        slot.name, -result);
            return result;
        }
        handle.started = true;
    }
    return 0;
}

// Takes the bridge back down: workers first, so that the stack and the
// hook are free of them before they go.
void take_down(GatewayContext *context)
{
    context->eoe_stop_flag.store(true);
    eoe_transmit_wake(context);
    join_workers(context);
    // What was learned and held back belongs to this run of the bridge.
    neighbour_clear(&context->neighbours);
    eoe_transmit_reset(&context->transmit);
    gateway_netif_down(context);
    ecx_EOEdefinehook(&ecx_context, nullptr);
    gateway_status_clear(GATEWAY_EOE_RUNNING);
}

} // namespace

int32_t eoe_bridge_start()
{
    GatewayContext *context = &gateway_context;
    uint16_t status = gateway_status();
    if ((status & GATEWAY_MASTER_READY) == 0 || (status & GATEWAY_EOE_RUNNING) != 0) {
        return 0;
    }
    int count = context->slave_count.load();
    if (context->configured_count != count) {
        log_message(LOG_INFO, LOG_CAT_GENERAL,
                    "There are %d slaves, and %d slaves configured with EOE", count,
                    context->configured_count);
    }
    // Frames left half-built by an earlier run are not continued.
    eoe_reassembly_clear(context);
    int32_t result = configure_slaves(context, count);

    // The interface comes up whatever the slaves said; its announcement
    // waits in stack_queue for the transmit worker.
    gateway_netif_up(context);
    gateway_status_set(GATEWAY_EOE_RUNNING);
    ecx_EOEdefinehook(&ecx_context, eoe_fragment_hook);
    context->eoe_stop_flag.store(false);
    if (start_workers(context) != 0) {
        take_down(context);
        return RESULT_EOE_CONFIG_FAILED;
    }
    return result;
}

void eoe_bridge_stop()
{
    if ((gateway_status() & GATEWAY_EOE_RUNNING) == 0) {
        return;
    }
    take_down(&gateway_context);
}
