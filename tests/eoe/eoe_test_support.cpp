#include "eoe_test_support.h"

#include <cstring>
#include <sstream>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_os.h"
#include "eoe/eoe_wire.h"
#include "tests/foundation/test_clock.h"

namespace
{

QueueRef *adapter_queue_ref = nullptr;

// The start-up of the service, once per process.
class EoeEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        log_time_source_init();
        adapter_queue_ref = queue_create(QUEUE_SLOT_ADAPTER);
        ASSERT_NE(adapter_queue_ref, nullptr);
        ASSERT_EQ(eoe_startup_init(), 0);
        eoe_adapter_endpoint_init(adapter_queue_ref);
    }
};

} // namespace

QueueRef *adapter_ref()
{
    return gateway_context.eoe_adapter_endpoint.ref;
}

QueueRef *stack_ref()
{
    return gateway_context.eoe_stack_endpoint.ref;
}

std::vector<uint8_t> make_mailbox(const FragmentSpec &piece)
{
    std::vector<uint8_t> mailbox(EOE_MAILBOX_BUFFER, 0);
    uint16_t length = piece.length_field >= 0 ? static_cast<uint16_t>(piece.length_field)
                                              : static_cast<uint16_t>(piece.data.size() + 4);
    write_le16(&mailbox[MBX_LENGTH_OFFSET], length);
    mailbox[MBX_TYPE_OFFSET] = piece.mailbox_type;
    uint16_t info1 = 0;
    if (piece.last) {
        info1 |= EOE_INFO1_LAST_FRAGMENT;
    }
    if (piece.time_appended) {
        info1 |= EOE_INFO1_TIME_APPENDED;
    }
    write_le16(&mailbox[EOE_INFO1_OFFSET], info1);
    uint16_t info2 = static_cast<uint16_t>((piece.fragment << EOE_INFO2_FRAGMENT_SHIFT) |
                                           (piece.offset_field << EOE_INFO2_OFFSET_SHIFT) |
                                           (piece.frame_number << EOE_INFO2_FRAME_SHIFT));
    write_le16(&mailbox[EOE_INFO2_OFFSET], info2);
    size_t room = mailbox.size() - EOE_DATA_OFFSET;
    std::memcpy(&mailbox[EOE_DATA_OFFSET], piece.data.data(), std::min(room, piece.data.size()));
    return mailbox;
}

std::vector<uint8_t> pattern_frame(size_t length, uint16_t type, uint8_t seed)
{
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<uint8_t>(i * 7 + 3 + seed * 31);
    }
    if (length >= ETH_HEADER_LEN) {
        write_be16(&frame[ETH_TYPE_OFFSET], type);
    }
    return frame;
}

std::vector<uint8_t> ip_packet(size_t length, uint32_t destination)
{
    std::vector<uint8_t> packet = pattern_frame(length, 0, 5);
    if (length >= 20) {
        packet[0] = 0x45;
        write_be32(&packet[16], destination);
    }
    return packet;
}

std::vector<uint8_t> arp_frame(const uint8_t destination[6], const uint8_t sender_mac[6],
                               uint16_t operation, uint32_t sender_ip, const uint8_t target_mac[6],
                               uint32_t target_ip)
{
    std::vector<uint8_t> frame(ARP_FRAME_LEN, 0);
    std::memcpy(&frame[0], destination, 6);
    std::memcpy(&frame[6], sender_mac, 6);
    write_be16(&frame[12], ETH_TYPE_ARP);
    write_be16(&frame[14], 1);      // Ethernet
    write_be16(&frame[16], 0x0800); // IPv4
    frame[18] = 6;
    frame[19] = 4;
    write_be16(&frame[20], operation);
    std::memcpy(&frame[22], sender_mac, 6);
    write_be32(&frame[28], sender_ip);
    std::memcpy(&frame[32], target_mac, 6);
    write_be32(&frame[38], target_ip);
    return frame;
}

std::vector<std::vector<uint8_t>> drain(QueueRef *queue, uint16_t tag)
{
    std::vector<std::vector<uint8_t>> packets;
    for (;;) {
        std::vector<uint8_t> buffer(65535);
        QueuePeek peek =
            queue_peek(queue, tag, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (peek.length == 0) {
            return packets;
        }
        buffer.resize(peek.length);
        packets.push_back(buffer);
        queue_remove(queue, peek.id);
    }
}

int count_lines(const std::string &text, const std::string &piece)
{
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.find(piece) != std::string::npos) {
            count += 1;
        }
    }
    return count;
}

void EoeTest::SetUp()
{
    // Each case's log starts afresh: no line folded into an earlier case's.
    log_reset_repeats();
    fake_master_reset();
    eoe_os_use_system();
    test_clock_reset();
    queue_create(QUEUE_SLOT_ADAPTER); // empties the queue; the ref stays the same
    queue_create(QUEUE_SLOT_STACK);
    GatewayContext &context = gateway_context;
    context.GatewayStatus.store(0);
    context.slave_count.store(0);
    clear_entries();
    context.configured_count = 0;
    context.eoe_pause_ms = EOE_PAUSE_MS_DEFAULT;
    eoe_reassembly_clear(&context);
    eoe_stats_clear(&context.stats);
    neighbour_clear(&context.neighbours);
    context.fragment_trace = EoeFragmentTrace{};
    context.eoe_stop_flag.store(false);
}

void EoeTest::TearDown()
{
    eoe_bridge_stop();
    eoe_os_use_system();
    test_clock_reset();
}

void EoeTest::set_entry(uint16_t slave, uint32_t address)
{
    gateway_context.eoe_table[slave].ip_address.store(address);
    gateway_context.eoe_table[slave].in_use.store(true);
}

void EoeTest::clear_entries()
{
    for (SlaveEoeEntry &entry : gateway_context.eoe_table) {
        entry.in_use.store(false);
        entry.ip_address.store(0);
        entry.second_value = 0;
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new EoeEnvironment);
    return RUN_ALL_TESTS();
}
