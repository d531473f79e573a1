// Which command datagrams the service refuses by where they came from: the
// arrival interface where the system names it, the adapter's subnet where
// it cannot.
#include <gtest/gtest.h>

#include "platform/command_socket.h"
#include "service/command.h"

namespace
{

constexpr uint32_t ADAPTER_INDEX = 7;
constexpr uint32_t OTHER_INDEX = 2;
constexpr uint32_t SLAVE = 0xC0A8030A;       // 192.168.3.10
constexpr uint32_t GATEWAY = 0xC0A80301;     // 192.168.3.1
constexpr uint32_t LOOPBACK = 0x7F000001;    // 127.0.0.1, the host's own
constexpr uint32_t CONTROLLER = 0x0A000005;  // 10.0.0.5
constexpr uint32_t NEXT_SUBNET = 0xC0A8040A; // 192.168.4.10

struct OriginCase {
    const char *name;
    uint32_t adapter_index;
    uint32_t arrival_index;
    uint32_t sender;
    bool refused;
};

TEST(CommandOrigin, RefusedWhenItCameThroughTheAdapter)
{
    const OriginCase cases[] = {
        {"slave through the adapter", ADAPTER_INDEX, ADAPTER_INDEX, SLAVE, true},
        {"host's own through the adapter", ADAPTER_INDEX, ADAPTER_INDEX, LOOPBACK, false},
        {"another interface", ADAPTER_INDEX, OTHER_INDEX, SLAVE, false},
        {"interface not named", ADAPTER_INDEX, 0, SLAVE, false},
        {"no adapter", 0, 0, SLAVE, false},
        {"unknown arrival, slave subnet", ADAPTER_INDEX, DATAGRAM_ARRIVAL_UNKNOWN, SLAVE, true},
        {"unknown arrival, no adapter", 0, DATAGRAM_ARRIVAL_UNKNOWN, SLAVE, true},
        {"unknown arrival, the gateway's address", ADAPTER_INDEX, DATAGRAM_ARRIVAL_UNKNOWN, GATEWAY,
         false},
        {"unknown arrival, a controller", ADAPTER_INDEX, DATAGRAM_ARRIVAL_UNKNOWN, CONTROLLER,
         false},
        {"unknown arrival, the next subnet", ADAPTER_INDEX, DATAGRAM_ARRIVAL_UNKNOWN, NEXT_SUBNET,
         false},
    };
    for (const OriginCase &c : cases) {
        command_reset_refusals();
        command_set_adapter_index(c.adapter_index);
        EXPECT_EQ(command_origin_refused(c.arrival_index, c.sender, "sender"), c.refused) << c.name;
    }
    command_set_adapter_index(0);
    command_reset_refusals();
}

} // namespace
