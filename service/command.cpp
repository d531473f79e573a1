#include "service/command.h"

#include <cstring>

#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/gateway_context.h"
#include "master/master.h"
#include "master/master_config.h"
#include "service/service_config.h"

std::mutex command_lock;

namespace
{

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
