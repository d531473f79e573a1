#include <gtest/gtest.h>

#include "eoe/gateway_context.h"

namespace
{

class EoeTableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        gateway_context.GatewayStatus = 0;
        gateway_context.slave_count = 0;
        gateway_context.configured_count = 0;
        for (SlaveEoeEntry &e : gateway_context.eoe_table) {
            e.in_use = false;
            e.ip_address = 0;
            e.second_value = 0;
        }
    }
    void ready_with(uint16_t slaves, bool running = false)
    {
        gateway_context.slave_count = slaves;
        gateway_context.GatewayStatus =
            static_cast<uint16_t>(GATEWAY_MASTER_READY | (running ? GATEWAY_EOE_RUNNING : 0));
    }
};

struct SetCase {
    const char *what;
    uint16_t status;
    uint16_t slave_count;
    uint16_t slave;
    int32_t first;
    int32_t second;
};

TEST_F(EoeTableTest, SetSlaveRefusalTable)
{
    const uint16_t READY = GATEWAY_MASTER_READY;
    const uint16_t RUNNING = GATEWAY_MASTER_READY | GATEWAY_EOE_RUNNING;
    const SetCase cases[] = {
        {"above the count, ready, stopped: once", READY, 3, 5, 0, -4},
        {"within the count: always", READY, 3, 2, 0, 0},
        {"slave 0 accepted", READY, 3, 0, 0, 0},
        {"not ready: any index", 0, 0, 127, 0, 0},
        {"running: any index", RUNNING, 3, 100, 0, 0},
        {"index 128 stores nothing", READY, 3, 128, -4, -4},
        {"index 65535 stores nothing", 0, 0, 65535, -4, -4},
    };
    for (const SetCase &c : cases) {
        SetUp();
        gateway_context.GatewayStatus = c.status;
        gateway_context.slave_count = c.slave_count;
        EXPECT_EQ(eoe_entry_set(c.slave, 0xC0A8030A, 7), c.first) << c.what;
        EXPECT_EQ(eoe_entry_set(c.slave, 0xC0A8030B, 8), c.second) << c.what;
        uint16_t accepted = static_cast<uint16_t>((c.first == 0) + (c.second == 0));
        EXPECT_EQ(gateway_context.configured_count, accepted) << c.what;
        if (c.slave < EOE_TABLE_SIZE) {
            const SlaveEoeEntry &e = gateway_context.eoe_table[c.slave];
            EXPECT_TRUE(e.in_use.load()) << c.what;
            EXPECT_EQ(e.ip_address.load(), c.second == 0 ? 0xC0A8030Bu : 0xC0A8030Au) << c.what;
            EXPECT_EQ(e.second_value, c.second == 0 ? 8u : 7u) << c.what;
        }
    }
}

TEST_F(EoeTableTest, SameSlaveTwiceCountsTwice)
{
    ready_with(1);
    EXPECT_EQ(eoe_entry_set(1, 0xC0A8030A, 0), 0);
    EXPECT_EQ(eoe_entry_set(1, 0xC0A8030A, 0), 0);
    EXPECT_EQ(gateway_context.configured_count, 2);
}

TEST_F(EoeTableTest, ClearOnlyOnReadyStoppedMaster)
{
    struct ClearCase {
        const char *what;
        uint16_t status;
        bool cleared;
    };
    const ClearCase cases[] = {
        {"not ready: unchanged", 0, false},
        {"running: unchanged", GATEWAY_MASTER_READY | GATEWAY_EOE_RUNNING, false},
        {"ready and stopped: cleared", GATEWAY_MASTER_READY, true},
    };
    for (const ClearCase &c : cases) {
        SetUp();
        EXPECT_EQ(eoe_entry_set(2, 0xC0A8030B, 9), 0);
        gateway_context.GatewayStatus = c.status;
        eoe_table_clear();
        const SlaveEoeEntry &e = gateway_context.eoe_table[2];
        EXPECT_EQ(e.in_use.load(), !c.cleared) << c.what;
        EXPECT_EQ(e.ip_address.load(), c.cleared ? 0u : 0xC0A8030Bu) << c.what;
        EXPECT_EQ(gateway_context.configured_count, c.cleared ? 0 : 1) << c.what;
    }
}

TEST_F(EoeTableTest, StatusWordHelpersKeepOtherBits)
{
    gateway_context.GatewayStatus = GATEWAY_EOE_RUNNING;
    gateway_status_set(GATEWAY_MASTER_READY);
    gateway_status_set_requested_state(2);
    EXPECT_EQ(gateway_status(), 0x000B);
    gateway_status_clear(GATEWAY_MASTER_READY);
    gateway_status_set_requested_state(1);
    EXPECT_EQ(gateway_status(), 0x0006);
    gateway_status_set_requested_state(0x1FF); // only the low 8 bits count
    EXPECT_EQ(gateway_status(), static_cast<uint16_t>(0x0002 | (0xFF << 2)));
}

} // namespace
