// The diagnostics channel's document from a snapshot, the snapshot taken
// from the live records, and the crediting of aged-out packets to slaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ecat/ecat.h"
#include "eoe/gateway_context.h"
#include "queue/packet_queue.h"
#include "service/diag_snapshot.h"
#include "tests/foundation/test_clock.h"

namespace
{

DiagSnapshot test_snapshot; // too large for the stack of a test

DiagSnapshot *fresh_snapshot()
{
    test_snapshot = DiagSnapshot{};
    return &test_snapshot;
}

TEST(DiagSnapshot, DocumentOfOneSlaveOneEntryAndOneNeighbour)
{
    DiagSnapshot *s = fresh_snapshot();
    s->now_us = 10000000;
    s->status = 0x000B;
    s->slave_count = 1;
    s->slave_rows = 1;
    DiagSlave &slave = s->slaves[0];
    slave = DiagSlave{1, 0x1001,     0,      0x12,    0x0011, 1486, 256,
                      2, 0x5EC0DE00, 0xE0E5, 0x10000, 0x1001, {}};
    std::strcpy(slave.name, "EK\"1100");
    s->eoe_rows = 2;
    s->eoe[0] = DiagEoeRow{};
    s->eoe[0].dropped_aged_out = 3;
    DiagEoeRow &row = s->eoe[1];
    row = DiagEoeRow{};
    row.slave = 1;
    row.in_use = true;
    row.ip = 0xC0A8030A;
    const uint8_t mac[] = {0x02, 0x00, 0x04, 0x03, 0x02, 0x01};
    std::memcpy(row.mac, mac, sizeof mac);
    row.frames_to_slave = 5;
    row.bytes_to_slave = 490;
    row.frames_from_slave = 4;
    row.bytes_from_slave = 392;
    row.dropped_oversize = 1;
    row.dropped_no_slave = 2;
    row.dropped_send_failed = 3;
    row.dropped_reassembly = 4;
    row.dropped_forged = 5;
    row.last_error = -5;
    row.last_heard_us = 9750000;
    s->adapter_queue = DiagQueueDepth{7, 1};
    s->stack_queue = DiagQueueDepth{0, 2};
    s->neighbour_count = 1;
    s->neighbours[0] = EoeNeighbour{0xC0A80364, {0x02, 0x5E, 0xC0, 0, 0, 1}, 1, 8000000, true};

    EXPECT_EQ(
        diag_render_json(s),
        R"j({"format":1,"master":{"ready":true,"eoe_running":true,"status":11,"slave_count":1},)j"
        R"j("slaves":[{"position":1,"station_address":4097,"alias":0,"name":"EK\"1100",)j"
        R"j("vendor_id":1589698048,"product_code":57573,"revision":65536,"serial":4097,)j"
        R"j("al_state":2,"al_state_name":"PRE-OP","al_error":true,"al_status_code":17,)j"
        R"j("mailbox_write":1486,"mailbox_read":256,"mailbox_protocols":2}],)j"
        R"j("eoe":[{"slave":0,"configured":false,"ip":null,"mac":null,"frames_to_slave":0,)j"
        R"j("bytes_to_slave":0,"frames_from_slave":0,"bytes_from_slave":0,"dropped":{"aged_out":3,)j"
        R"j("oversize":0,"no_slave":0,"send_failed":0,"reassembly":0,"forged":0},"last_error":0,)j"
        R"j("last_heard_ms_ago":null},{"slave":1,"configured":true,"ip":"192.168.3.10",)j"
        R"j("mac":"02:00:04:03:02:01","frames_to_slave":5,"bytes_to_slave":490,)j"
        R"j("frames_from_slave":4,"bytes_from_slave":392,"dropped":{"aged_out":0,"oversize":1,)j"
        R"j("no_slave":2,"send_failed":3,"reassembly":4,"forged":5},"last_error":-5,)j"
        R"j("last_heard_ms_ago":250}],"queues":{"adapter_queue":{"to_slaves":7,"from_slaves":1},)j"
        R"j("stack_queue":{"to_slaves":0,"from_slaves":2}},"neighbours":[{"ip":"192.168.3.100",)j"
        R"j("mac":"02:5e:c0:00:00:01","slave":1,"last_seen_ms_ago":2000}]})j"
        "\n");
}

TEST(DiagSnapshot, SlaveNamesThatAreNoUtf8StillGiveADocument)
{
    DiagSnapshot *s = fresh_snapshot();
    s->slave_rows = 1;
    std::strcpy(s->slaves[0].name, "a\xff"
                                   "b");
    std::string document = diag_render_json(s);
    EXPECT_NE(document.find("\"name\":\"a\xef\xbf\xbd"
                            "b\""),
              std::string::npos)
        << document;
}

// The records the snapshot copies, set as commands would leave them.
struct LiveRecords : ::testing::Test {
    QueueRef *adapter = nullptr;
    QueueRef *stack = nullptr;

    void SetUp() override
    {
        adapter = queue_create(QUEUE_SLOT_ADAPTER);
        stack = queue_create(QUEUE_SLOT_STACK);
        eoe_stats_clear(&gateway_context.stats);
        for (SlaveEoeEntry &entry : gateway_context.eoe_table) {
            entry.in_use = false;
            entry.ip_address = 0;
        }
        neighbour_clear(&gateway_context.neighbours);
    }

    void TearDown() override
    {
        gateway_status_clear(GATEWAY_MASTER_READY | GATEWAY_EOE_RUNNING);
        gateway_context.slave_count = 0;
        for (SlaveEoeEntry &entry : gateway_context.eoe_table) {
            entry.in_use = false;
        }
    }

    void enter(uint16_t slave, uint32_t ip)
    {
        gateway_context.eoe_table[slave].in_use = true;
        gateway_context.eoe_table[slave].ip_address = ip;
    }
};

TEST_F(LiveRecords, SnapshotCopiesReadySlavesEntriesQueuesAndNeighbours)
{
    gateway_status_set(GATEWAY_MASTER_READY);
    gateway_context.slave_count = 2;
    ecx_context.slavelist[2].configadr = 0x1002;
    ecx_context.slavelist[2].mbx_l = 128;
    enter(2, 0xC0A8030B);
    // Slave 5 has no entry any more but still has counts: it is shown.
    eoe_count(gateway_context.stats.slaves[5].frames_to_slave);
    const uint8_t packet[] = {0x45, 0};
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet, sizeof packet);
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet, sizeof packet);
    queue_push(stack, QUEUE_TAG_FROM_SLAVES, packet, sizeof packet);
    const uint8_t mac[ETH_ADDR_LEN] = {2, 0, 0, 0, 0, 9};
    neighbour_learn(&gateway_context.neighbours, 0xC0A80309, mac, 2, 1000);

    DiagSnapshot *s = fresh_snapshot();
    diag_snapshot_take(s, adapter, stack);
    EXPECT_EQ(s->slave_rows, 2);
    EXPECT_EQ(s->slaves[1].position, 2);
    EXPECT_EQ(s->slaves[1].station_address, 0x1002);
    EXPECT_EQ(s->slaves[1].mailbox_write, 128);
    ASSERT_EQ(s->eoe_rows, 3);
    EXPECT_EQ(s->eoe[0].slave, 0);
    EXPECT_EQ(s->eoe[1].slave, 2);
    EXPECT_EQ(s->eoe[1].ip, 0xC0A8030Bu);
    EXPECT_EQ(s->eoe[2].slave, 5);
    EXPECT_FALSE(s->eoe[2].in_use);
    EXPECT_EQ(s->eoe[2].frames_to_slave, 1u);
    EXPECT_EQ(s->adapter_queue.to_slaves, 2u);
    EXPECT_EQ(s->adapter_queue.from_slaves, 0u);
    EXPECT_EQ(s->stack_queue.from_slaves, 1u);
    ASSERT_EQ(s->neighbour_count, 1);
    EXPECT_EQ(s->neighbours[0].ip, 0xC0A80309u);

    // A closed master lists no slaves, whatever its list still holds.
    gateway_status_clear(GATEWAY_MASTER_READY);
    diag_snapshot_take(s, adapter, stack);
    EXPECT_EQ(s->slave_rows, 0);
}

std::vector<uint8_t> ipv4_packet(uint32_t source, uint32_t destination)
{
    std::vector<uint8_t> p(28, 0);
    p[0] = 0x45;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
    return p;
}

std::vector<uint8_t> ethernet(uint16_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> frame(14 + payload.size(), 0xFF);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type);
    for (size_t i = 0; i < payload.size(); ++i) {
        frame[14 + i] = payload[i];
    }
    return frame;
}

struct AgedOutCase {
    const char *name;
    uint16_t queue;
    uint16_t tag;
    std::vector<uint8_t> data;
    uint16_t row;
};

TEST_F(LiveRecords, AgedOutPacketsAreCreditedToTheSlaveThatHoldsTheirAddress)
{
    enter(1, 0xC0A8030A);
    enter(3, 0xC0A8030C);
    const uint32_t pc = 0xC0A80301;
    std::vector<uint8_t> to_three = ipv4_packet(pc, 0xC0A8030C);
    std::vector<uint8_t> short_packet(to_three.begin(), to_three.begin() + 19);
    std::vector<uint8_t> ipv6(40, 0);
    ipv6[0] = 0x60;
    const AgedOutCase cases[] = {
        {"to slave 3", QUEUE_SLOT_ADAPTER, QUEUE_TAG_TO_SLAVES, to_three, 3},
        {"to an address nobody holds", QUEUE_SLOT_ADAPTER, QUEUE_TAG_TO_SLAVES,
         ipv4_packet(pc, 0xC0A8034D), 0},
        {"IPv6", QUEUE_SLOT_ADAPTER, QUEUE_TAG_TO_SLAVES, ipv6, 0},
        {"shorter than an IPv4 header", QUEUE_SLOT_ADAPTER, QUEUE_TAG_TO_SLAVES, short_packet, 0},
        {"from slave 1 to the PC", QUEUE_SLOT_ADAPTER, QUEUE_TAG_FROM_SLAVES,
         ethernet(0x0800, ipv4_packet(0xC0A8030A, pc)), 1},
        {"ARP from a slave", QUEUE_SLOT_ADAPTER, QUEUE_TAG_FROM_SLAVES,
         ethernet(0x0806, ipv4_packet(0xC0A8030A, pc)), 0},
        {"a frame's payload is no bare packet", QUEUE_SLOT_ADAPTER, QUEUE_TAG_TO_SLAVES,
         ethernet(0x0800, to_three), 0},
    };
    for (const AgedOutCase &c : cases) {
        SCOPED_TRACE(c.name);
        eoe_stats_clear(&gateway_context.stats);
        diag_aged_out_observer(c.queue, c.tag, c.data.data(), static_cast<uint16_t>(c.data.size()));
        for (uint16_t row = 0; row < EOE_TABLE_SIZE; ++row) {
            EXPECT_EQ(gateway_context.stats.slaves[row].dropped_aged_out.load(),
                      row == c.row ? 1u : 0u)
                << "row " << row;
        }
    }
}

TEST_F(LiveRecords, TheAgeOutWorkerTellsTheObserver)
{
    enter(2, 0xC0A8030B);
    queue_set_discard_observer(diag_aged_out_observer);
    std::vector<uint8_t> packet = ipv4_packet(0xC0A80301, 0xC0A8030B);
    // Pushed a second ago by the queue's clock.
    test_clock_set_wall([]() -> int64_t { return 1000000000LL * 1000000LL; });
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet.data(), static_cast<uint16_t>(packet.size()));
    queue_push(adapter, QUEUE_TAG_TO_SLAVES, packet.data(), static_cast<uint16_t>(packet.size()));
    test_clock_set_wall([]() -> int64_t { return 1000000001LL * 1000000LL; });
    EXPECT_EQ(age_out_pass(adapter), 2);
    test_clock_set_wall(nullptr);
    queue_set_discard_observer(nullptr);
    EXPECT_EQ(gateway_context.stats.slaves[2].dropped_aged_out.load(), 2u);
    EXPECT_EQ(queue_depth(adapter, QUEUE_TAG_TO_SLAVES), 0u);
}

} // namespace
