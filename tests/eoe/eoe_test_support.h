// Shared fixture and frame builders of the EoE bridge tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eoe/eoe_bridge.h"
#include "fake_ecat.h"

constexpr uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(c) << 8) | d;
}

QueueRef *adapter_ref();
QueueRef *stack_ref();

// One EoE fragment as a slave puts it into its read mailbox.
struct FragmentSpec {
    uint16_t fragment = 0;
    uint16_t offset_field = 0;
    uint16_t frame_number = 0;
    bool last = false;
    bool time_appended = false;
    std::vector<uint8_t> data{};
    uint8_t mailbox_type = MBX_TYPE_EOE;
    int length_field = -1; // -1: data length + 4
};
// A whole 1487-byte mailbox buffer holding the fragment.
std::vector<uint8_t> make_mailbox(const FragmentSpec &piece);

// A frame of the given length with a recognisable byte pattern (seeded),
// and the EtherType in bytes 12 and 13.
std::vector<uint8_t> pattern_frame(size_t length, uint16_t type, uint8_t seed = 0);
// An IPv4 packet (no link header) of the given length to the address.
std::vector<uint8_t> ip_packet(size_t length, uint32_t destination);
// A 42-byte ARP frame.
std::vector<uint8_t> arp_frame(const uint8_t destination[6], const uint8_t sender_mac[6],
                               uint16_t operation, uint32_t sender_ip, const uint8_t target_mac[6],
                               uint32_t target_ip);

// Oldest-first copies of every packet with the tag (removing them).
std::vector<std::vector<uint8_t>> drain(QueueRef *queue, uint16_t tag);
// Number of lines of the captured text that contain the piece.
int count_lines(const std::string &text, const std::string &piece);

// Test names of a table of cases: the case's own name.
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &param_info)
{
    return param_info.param.name;
}

// Resets the gateway record, the queues and the fake master; pauses go
// to the fake (recorded, not slept).
class EoeTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Puts an entry in use directly, as CMD_EOE_SET_SLAVE would.
    static void set_entry(uint16_t slave, uint32_t address);
    static void clear_entries();
};
