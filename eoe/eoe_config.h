// Sizes, addresses and times of the EoE bridge, named once.
#pragma once

#include <cstdint>

constexpr int EOE_TABLE_SIZE = 128; // entries 0..127, indexed by slave number
constexpr int EOE_LAST_ENTRY = EOE_TABLE_SIZE - 1;
constexpr int EOE_FRAME_MAX = 1536; // largest Ethernet frame on the EtherCAT side
constexpr int ETH_HEADER_LEN = 14;
constexpr int PROCESS_IMAGE_SIZE = 4096;
constexpr uint16_t EOE_PAUSE_MS_DEFAULT = 10;

// 192.168.3.1/24, gateway 192.168.3.1, as host-order numbers.
constexpr uint32_t GATEWAY_IP_HOST = 0xC0A80301u;
constexpr uint32_t GATEWAY_NETMASK_HOST = 0xFFFFFF00u;
constexpr uint32_t GATEWAY_GW_HOST = 0xC0A80301u;

// Results of the EoE commands.
constexpr int32_t RESULT_EOE_CONFIG_FAILED = -4;
constexpr int32_t RESULT_SLAVE_STATE_INVALID = -6;
