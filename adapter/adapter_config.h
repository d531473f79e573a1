// Names, sizes and status codes of the virtual adapter, named once.
#pragma once

#include <cstdint>

#include "platform/wintun.h"

// The driver library is loaded by absolute path only: <directory of the
// executable> followed by these, then the package's place (none on
// Windows). Never by bare name through a search path (LD_LIBRARY_PATH, the
// DLL search order).
#ifdef _WIN32
// wintun.dll beside the executable.
constexpr char ADAPTER_LIBRARY_FILE[] = "wintun.dll";
constexpr char ADAPTER_LIBRARY_DIR_FROM_EXE[] = "\\";
constexpr char ADAPTER_LIBRARY_INSTALLED[] = "";
// Windows keeps the last error beside the library, not in it.
constexpr bool ADAPTER_LAST_ERROR_IN_LIBRARY = false;
#else
// The build puts executables in bin/ and libraries in lib/; so does every
// install prefix.
constexpr char ADAPTER_LIBRARY_FILE[] = "libvelkora-tun.so";
constexpr char ADAPTER_LIBRARY_DIR_FROM_EXE[] = "/../lib/";
constexpr char ADAPTER_LIBRARY_INSTALLED[] = "/usr/lib/libvelkora-tun.so";
constexpr bool ADAPTER_LAST_ERROR_IN_LIBRARY = true;
#endif
// Longest library path, terminating zero included.
constexpr int ADAPTER_PATH_MAX = 4096;

constexpr WintunChar ADAPTER_NAME[] = WINTUN_TEXT("Velkora Adapter");
constexpr WintunChar ADAPTER_TUNNEL_TYPE[] = WINTUN_TEXT("Velkora ECAT GW");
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

// A driver message converted to UTF-8 for the log, terminating zero included.
constexpr int ADAPTER_LOG_TEXT_MAX = 512;

// Number of entry points bound by name, the last-error reader not counted.
constexpr int ADAPTER_ENTRY_POINT_COUNT = 14;
