#include "service/command.h"

#include <cstring>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/gateway_context.h"
#include "master/master.h"
#include "master/master_config.h"
#include "platform/command_socket.h"
#include "platform/net_interface.h"
#include "service/service_config.h"

std::mutex command_lock;

namespace
{

// Refused datagrams: one warning a second at most, with the number of
// refusals since the last one. Used by the main thread only.
struct RefusalLog {
    bool logged;
    int64_t last_line_us;
    uint32_t refused;
};
RefusalLog refusal_log{false, 0, 0};

// The virtual adapter's interface index, 0 without an adapter. Set at
// start-up before the command loop runs.
struct CommandOrigins {
    uint32_t adapter_index;
};
CommandOrigins command_origins{0};

// An interface that cannot carry an EtherCAT line; the reason, or nullptr.
const char *unusable_interface(const char *name)
{
    NetInterfaceInfo info = net_interface_info(name);
    if (info.index == 0) {
        return nullptr; // not an interface: the master's own open says so
    }
    if (info.loopback) {
        return "it is a loopback interface";
    }
    uint32_t adapter = command_origins.adapter_index;
    if (adapter != 0 && info.index == adapter) {
        return "it is the gateway's own virtual adapter";
    }
    return nullptr;
}

uint16_t read_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t read_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t command_master_init(const uint8_t *request)
{
    // The name field is 53 bytes; a name must end with a zero inside it.
    char name[COMMAND_IFNAME_LENGTH + 1];
    std::memcpy(name, request + COMMAND_IFNAME_OFFSET, COMMAND_IFNAME_LENGTH);
    name[COMMAND_IFNAME_LENGTH] = '\0';
    if (std::memchr(request + COMMAND_IFNAME_OFFSET, 0, COMMAND_IFNAME_LENGTH) == nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ECAT master cannot be initialized on %s", name);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Interface name is not terminated, error %d",
                    RESULT_MASTER_INIT_FAILED);
        return RESULT_MASTER_INIT_FAILED;
    }
    const char *reason = unusable_interface(name);
    if (reason != nullptr) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "ECAT master cannot be initialized on %s", name);
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Interface %s refused, %s, error %d", name, reason,
                    RESULT_MASTER_INIT_FAILED);
        return RESULT_MASTER_INIT_FAILED;
    }
    return master_init(name);
}

} // namespace

int32_t command_execute(const uint8_t *request)
{
    std::lock_guard<std::mutex> hold(command_lock);
    switch (read_le16(request + COMMAND_CODE_OFFSET)) {
    case CMD_MASTER_INIT:
        return command_master_init(request);
    case CMD_MASTER_CLOSE:
        master_close();
        return 0;
    case CMD_SLAVE_COUNT:
        return master_slave_count();
    case CMD_EOE_SET_SLAVE:
        return eoe_entry_set(read_le16(request + COMMAND_SLAVE_OFFSET),
                             read_le32(request + COMMAND_ADDRESS_OFFSET),
                             read_le32(request + COMMAND_VALUE_OFFSET));
    case CMD_EOE_CLEAR:
        eoe_table_clear();
        return 0;
    case CMD_EOE_START:
        return eoe_bridge_start();
    case CMD_EOE_STOP:
        eoe_bridge_stop();
        return 0;
    case CMD_STATUS:
        return gateway_status();
    default:
        return RESULT_UNKNOWN_COMMAND;
    }
}

void command_set_adapter_index(uint32_t index)
{
    command_origins.adapter_index = index;
}

namespace
{

// Where the system cannot name a datagram's arrival interface, the
// adapter's subnet stands for it: a sender there other than the adapter's
// own address is a slave or a device behind one.
bool sender_in_adapter_subnet(uint32_t sender_address)
{
    return (sender_address & COMMAND_ADAPTER_SUBNET_MASK) == COMMAND_ADAPTER_SUBNET &&
           sender_address != COMMAND_ADAPTER_ADDRESS;
}

bool came_through_adapter(uint32_t arrival_index, uint32_t sender_address)
{
    uint32_t adapter = command_origins.adapter_index;
    if (arrival_index == DATAGRAM_ARRIVAL_UNKNOWN) {
        return sender_in_adapter_subnet(sender_address);
    }
    if (adapter == 0 || arrival_index != adapter) {
        return false;
    }
    // The host's own datagrams to 192.168.3.1 are named with the adapter
    // too; their source is one of the host's addresses, which no slave's
    // can be. Slaves' datagrams are few (the bridge's pace), so the
    // address look-up costs nothing that matters.
    return !net_ipv4_is_local(sender_address);
}

} // namespace

bool command_origin_refused(uint32_t arrival_index, uint32_t sender_address, const char *sender)
{
    if (!came_through_adapter(arrival_index, sender_address)) {
        return false;
    }
    ++refusal_log.refused;
    int64_t now = monotonic_microseconds();
    if (refusal_log.logged && now - refusal_log.last_line_us < COMMAND_REFUSAL_LOG_INTERVAL_US) {
        return true;
    }
    log_message(LOG_WARNING, LOG_CAT_GENERAL,
                "Command datagram from %s refused: it came in through the virtual adapter (%u "
                "refused)",
                sender, refusal_log.refused);
    refusal_log.logged = true;
    refusal_log.last_line_us = now;
    refusal_log.refused = 0;
    return true;
}

void command_reset_refusals()
{
    refusal_log = RefusalLog{false, 0, 0};
}
