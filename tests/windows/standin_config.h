// Sizes, names and defaults of the stand-in wintun.dll and wpcap.dll, named
// once. These libraries exist for the tests under Wine only: they let the
// Windows executables run where neither the Wintun driver nor Npcap exists.
#pragma once

#include <cstdint>

// --- wpcap.dll ---------------------------------------------------------
// Every frame goes as one UDP datagram to 127.0.0.1:<port>, port taken from
// this environment variable, the default when it is unset or not a port.
constexpr char STANDIN_RELAY_PORT_VARIABLE[] = "GW_PCAP_RELAY_PORT";
constexpr uint16_t STANDIN_RELAY_PORT_DEFAULT = 34980;
constexpr uint8_t STANDIN_LOOPBACK[4] = {127, 0, 0, 1};
// The largest datagram a frame can come as; a frame is never longer.
constexpr int STANDIN_FRAME_MAX = 65535;
// pcap's error buffer, as the callers size it.
constexpr int STANDIN_PCAP_ERRBUF_SIZE = 256;
constexpr int STANDIN_WINSOCK_MAJOR = 2;
constexpr int STANDIN_WINSOCK_MINOR = 2;

// --- wintun.dll --------------------------------------------------------
// Bits 16..23 major, 0..7 minor: the stand-in reports itself as 0.14.
constexpr uint32_t STANDIN_WINTUN_VERSION = 0x0000000E;
constexpr int STANDIN_MAX_ADAPTERS = 4;
// Adapter names are kept as wide strings of at most this many characters
// (Windows interface aliases are shorter still).
constexpr int STANDIN_ADAPTER_NAME_MAX = 128;
// Ring capacities a session accepts: a power of two in this range, as the
// driver asks.
constexpr uint32_t STANDIN_MIN_RING_CAPACITY = 0x20000;
constexpr uint32_t STANDIN_MAX_RING_CAPACITY = 0x4000000;
// Largest packet either ring carries.
constexpr uint32_t STANDIN_MAX_IP_PACKET_SIZE = 0xFFFF;
// Packet slots of the ring toward the gateway.
constexpr int STANDIN_RECEIVE_SLOTS = 64;
// The LUID: interface type IF_TYPE_PROP_VIRTUAL (53) at bit 48, the
// adapter's index (from 1) at bit 24, as a NET_LUID lays them out.
constexpr uint64_t STANDIN_LUID_IF_TYPE = 53;
constexpr int STANDIN_LUID_IF_TYPE_SHIFT = 48;
constexpr int STANDIN_LUID_INDEX_SHIFT = 24;
// When set, every entry-point call is appended as one line to the file this
// variable names (a Windows path): the tests read what the gateway called.
constexpr char STANDIN_TRACE_VARIABLE[] = "GW_STANDIN_TRACE";
constexpr int STANDIN_TRACE_LINE_MAX = 512;
