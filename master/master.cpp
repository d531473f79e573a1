#include "master/master.h"

#include "diag/log.h"
#include "ecat/ecat.h"
#include "eoe/gateway_context.h"
#include "master/master_config.h"

namespace
{

bool master_ready()
{
    return (gateway_status() & GATEWAY_MASTER_READY) != 0;
}

// The slave list has EC_MAXSLAVE entries, entry 0 included.
uint16_t last_listed_slave(uint16_t count)
{
    return count < EC_MAXSLAVE ? count : static_cast<uint16_t>(EC_MAXSLAVE - 1);
}

void log_missed_state(uint16_t target, const uint16_t *states, uint16_t count)
{
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "Slaves don't reach 0x%02X state", target);
    for (uint16_t slave = 1; slave <= count; ++slave) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Slave %d state 0x%02X", slave, states[slave]);
    }
}

} // namespace

void request_state_all(uint16_t target)
{
    if (gateway_context.slave_count.load() == 0) {
        return;
    }
    ecx_readstate(&ecx_context);
    uint16_t requests[EC_MAXSLAVE];
    int count_requested = 0;
    for (uint16_t slave = 1; slave <= last_listed_slave(gateway_context.slave_count.load());
         ++slave) {
        ec_slavet &entry = ecx_context.slavelist[slave];
        if (entry.state == target) {
            continue;
        }
        log_message(LOG_INFO, LOG_CAT_GENERAL, "Slave %d state 0x%02X target state 0x%02X", slave,
                    entry.state, target);
        // A slave showing the error flag gets the acknowledge with its request.
        entry.state = static_cast<uint16_t>(target | (entry.state & MASTER_STATE_ERROR_FLAG));
        requests[count_requested++] = slave;
    }
    // Every request in one exchange rather than a frame per slave.
    ecx_writestates(&ecx_context, requests, count_requested);
    ecx_readstate(&ecx_context);

    // The states as read now are the ones reported if the target is missed.
    uint16_t count = last_listed_slave(gateway_context.slave_count.load());
    uint16_t states[EC_MAXSLAVE] = {};
    for (uint16_t slave = 1; slave <= count; ++slave) {
        states[slave] = ecx_context.slavelist[slave].state;
    }

    gateway_status_set_requested_state(target);
    uint16_t reached = ecx_statecheck(&ecx_context, 0, target, MASTER_STATE_TIMEOUT_US);
    if (reached != target) {
        log_missed_state(target, states, count);
    }
}

int32_t master_init(const char *ifname)
{
    if (master_ready()) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ECAT master cannot be initialized on %s", ifname);
        return RESULT_MASTER_INIT_FAILED;
    }
    if (ecx_init(&ecx_context, ifname) <= 0) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ECAT master cannot be initialized on %s", ifname);
        return RESULT_MASTER_INIT_FAILED;
    }
    log_message(LOG_INFO, LOG_CAT_MASTER, "ECAT master on %s succeeded.", ifname);

    ecx_context.manualstatechange = 0;
    int found = ecx_config_init(&ecx_context, 0);
    if ((found & 0xFFFF) != 0) {
        log_message(LOG_INFO, LOG_CAT_GENERAL, "Detected %d slaves.", ecx_context.slavecount);
    } else {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "No slaves found");
    }
    gateway_context.slave_count = static_cast<uint16_t>(ecx_context.slavecount & 0xFFFF);
    gateway_context.configured_count = 0;

    ecx_config_map_group(&ecx_context, gateway_context.process_image, MASTER_PROCESS_GROUP);
    request_state_all(EC_STATE_PRE_OP);

    gateway_status_set(GATEWAY_MASTER_READY);
    return 0;
}

void master_close()
{
    if (!master_ready()) {
        return;
    }
    request_state_all(EC_STATE_INIT);
    // Not ready first: the EoE workers look at this bit before every
    // mailbox operation, and the master layer refuses calls once closed.
    gateway_status_clear(GATEWAY_MASTER_READY);
    ecx_close(&ecx_context);
    gateway_context.slave_count = 0;
    // Slave numbers of the next master may name other devices.
    neighbour_clear(&gateway_context.neighbours);
}

uint16_t master_slave_count()
{
    return master_ready() ? gateway_context.slave_count.load() : 0;
}
