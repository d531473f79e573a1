// Names, sizes and status codes of the virtual adapter, named once.
#pragma once

#include <cstdint>

// The driver library is loaded by absolute path only: <directory of the
// executable>/../lib/ followed by this name (the build puts executables in
// bin/ and libraries in lib/; so does every install prefix), then the
// package's place. Never by bare name through the dynamic linker's search
// path (LD_LIBRARY_PATH).
constexpr char ADAPTER_LIBRARY_FILE[] = "libvelkora-tun.so";
constexpr char ADAPTER_LIBRARY_DIR_FROM_EXE[] = "/../lib/";
constexpr char ADAPTER_LIBRARY_INSTALLED[] = "/usr/lib/libvelkora-tun.so";

constexpr char ADAPTER_NAME[] = "Velkora Adapter";
constexpr char ADAPTER_TUNNEL_TYPE[] = "Velkora ECAT GW";
constexpr uint8_t ADAPTER_IPV4_ADDRESS[4] = {192, 168, 3, 1};
constexpr uint8_t ADAPTER_PREFIX_LENGTH = 24;

// Ring capacity of the packet session, bytes.
constexpr uint32_t ADAPTER_RING_CAPACITY = 0x400000;

// Ethernet header in front of every frame the send worker takes.
constexpr uint16_t ADAPTER_ETH_HEADER_LEN = 14;
// The send worker's copy buffer: the largest queued packet.
constexpr uint32_t ADAPTER_SEND_BUFFER = 65535;

// Driver version: bits 16..23 shown as major, bits 0..7 as minor.
constexpr int ADAPTER_VERSION_MAJOR_SHIFT = 16;
constexpr uint32_t ADAPTER_VERSION_BYTE_MASK = 0xFF;

// Status of wintun_bind and adapter_create.
constexpr int ADAPTER_OK = 0;
constexpr int ADAPTER_ERR_SETUP = -20;
constexpr int ADAPTER_ERR_NOT_ADMIN = -21;
constexpr int ADAPTER_ERR_ADDRESS = -22;

// Number of entry points bound by name, the last-error reader not counted.
constexpr int ADAPTER_ENTRY_POINT_COUNT = 14;
