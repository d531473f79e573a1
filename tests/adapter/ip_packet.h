// IPv4/UDP packets for the namespace checks and the benchmark, written
// field by field in network byte order (RFC 791, RFC 768).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace adapter_test
{

constexpr size_t IPV4_HEADER_LEN = 20;
constexpr size_t UDP_HEADER_LEN = 8;
constexpr size_t ETH_LEN = 14;
constexpr uint8_t IPV4_VERSION_IHL = 0x45;
constexpr uint8_t IP_PROTOCOL_UDP = 17;
constexpr uint8_t IPV4_TTL = 64;
constexpr uint16_t IP_FLAG_DONT_FRAGMENT = 0x4000;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
// Offsets in the IPv4 header.
constexpr size_t IP_TOTAL_LENGTH = 2;
constexpr size_t IP_FLAGS = 6;
constexpr size_t IPV4_TTL_AT = 8;
constexpr size_t IP_PROTOCOL = 9;
constexpr size_t IPV4_CHECKSUM_AT = 10;
constexpr size_t IP_SOURCE = 12;
constexpr size_t IP_DESTINATION = 16;

inline void put_be16(uint8_t *at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

inline uint16_t get_be16(const uint8_t *at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

inline uint16_t ipv4_checksum(const uint8_t *header)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < IPV4_HEADER_LEN; i += 2) {
        sum += get_be16(header + i);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none) of exactly total bytes.
inline std::vector<uint8_t> udp_packet(const uint8_t source[4], const uint8_t destination[4],
                                       uint16_t source_port, uint16_t destination_port,
                                       const uint8_t *payload, size_t payload_length)
{
    std::vector<uint8_t> packet(IPV4_HEADER_LEN + UDP_HEADER_LEN + payload_length, 0);
    uint8_t *ip = packet.data();
    ip[0] = IPV4_VERSION_IHL;
    put_be16(ip + IP_TOTAL_LENGTH, static_cast<uint16_t>(packet.size()));
    put_be16(ip + IP_FLAGS, IP_FLAG_DONT_FRAGMENT);
    ip[IPV4_TTL_AT] = IPV4_TTL;
    ip[IP_PROTOCOL] = IP_PROTOCOL_UDP;
    std::memcpy(ip + IP_SOURCE, source, 4);
    std::memcpy(ip + IP_DESTINATION, destination, 4);
    put_be16(ip + IPV4_CHECKSUM_AT, ipv4_checksum(ip));
    uint8_t *udp = ip + IPV4_HEADER_LEN;
    put_be16(udp, source_port);
    put_be16(udp + 2, destination_port);
    put_be16(udp + 4, static_cast<uint16_t>(UDP_HEADER_LEN + payload_length));
    std::memcpy(udp + UDP_HEADER_LEN, payload, payload_length);
    return packet;
}

// The packet behind an Ethernet II header as the EoE side queues it:
// broadcast destination, source 01:01:01:01:01:01, type IPv4.
inline std::vector<uint8_t> ethernet_frame(const std::vector<uint8_t> &ip_packet)
{
    std::vector<uint8_t> frame(ETH_LEN + ip_packet.size());
    std::memset(frame.data(), 0xFF, 6);
    std::memset(frame.data() + 6, 0x01, 6);
    put_be16(frame.data() + 12, ETHERTYPE_IPV4);
    std::memcpy(frame.data() + ETH_LEN, ip_packet.data(), ip_packet.size());
    return frame;
}

} // namespace adapter_test
