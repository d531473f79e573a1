#include "eoe/gateway_context.h"

#include "diag/log.h"

GatewayContext gateway_context{};

uint16_t gateway_status()
{
    return gateway_context.GatewayStatus.load();
}

void gateway_status_set(uint16_t bits)
{
    gateway_context.GatewayStatus.fetch_or(bits);
}

void gateway_status_clear(uint16_t bits)
{
    gateway_context.GatewayStatus.fetch_and(static_cast<uint16_t>(~bits));
}

void gateway_status_set_requested_state(uint16_t state)
{
    uint16_t word = gateway_context.GatewayStatus.load();
    uint16_t next;
    do {
        next =
            static_cast<uint16_t>((word & ~GATEWAY_STATE_MASK) |
                                  (((state & 0xFFu) << GATEWAY_STATE_SHIFT) & GATEWAY_STATE_MASK));
    } while (!gateway_context.GatewayStatus.compare_exchange_weak(word, next));
}

void eoe_reassembly_clear(GatewayContext *context)
{
    for (EoeReassemblyState &state : context->reassembly) {
        state.expected_fragment = 0;
        state.frame_size = 0;
        state.frame_offset = 0;
        state.frame_number = 0;
        state.forged_logged_us = 0;
        state.refused_logged_us = 0;
    }
}

int32_t eoe_entry_set(uint16_t slave, uint32_t address, uint32_t second_value)
{
    // There is no entry for slave 128 or above: nothing may be stored.
    if (slave >= EOE_TABLE_SIZE) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "No EOE entry for slave %d, error %d", slave,
                    RESULT_EOE_CONFIG_FAILED);
        return RESULT_EOE_CONFIG_FAILED;
    }
    SlaveEoeEntry &entry = gateway_context.eoe_table[slave];
    uint16_t status = gateway_status();
    if ((status & GATEWAY_MASTER_READY) != 0 && (status & GATEWAY_EOE_RUNNING) == 0 &&
        slave > gateway_context.slave_count.load() && entry.in_use.load()) {
        return RESULT_EOE_CONFIG_FAILED;
    }
    // The address is published before in_use so that a worker that sees
    // the entry in use also sees its address.
    entry.ip_address.store(address);
    entry.second_value = second_value;
    entry.in_use.store(true);
    gateway_context.configured_count = static_cast<uint16_t>(gateway_context.configured_count + 1);
    return 0;
}

void eoe_table_clear()
{
    uint16_t status = gateway_status();
    if ((status & GATEWAY_MASTER_READY) == 0 || (status & GATEWAY_EOE_RUNNING) != 0) {
        return;
    }
    for (SlaveEoeEntry &entry : gateway_context.eoe_table) {
        entry.in_use.store(false);
        entry.ip_address.store(0);
        entry.second_value = 0;
    }
    gateway_context.configured_count = 0;
}
