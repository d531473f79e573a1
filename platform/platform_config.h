// Sizes, names and time-outs of platform/ (libvelkora-tun and the host
// calls), named once.
#pragma once

#include <cstdint>

// Linux interface names hold at most 15 bytes before the terminating zero.
constexpr int TUN_IFNAME_MAX = 15;
constexpr uint32_t TUN_MTU = 1500;
constexpr uint32_t TUN_MAX_PACKET = 0xFFFF;

// Adapters one process can hold at once.
constexpr int TUN_MAX_ADAPTERS = 8;
// Ring sizes accepted by WintunStartSession.
constexpr uint32_t VELKORA_TUN_MIN_RING_CAPACITY = 0x20000;   // 128 KiB
constexpr uint32_t VELKORA_TUN_MAX_RING_CAPACITY = 0x4000000; // 64 MiB
// Every ring entry starts with a size word and a state word; entries are
// kept 8-byte aligned.
constexpr uint32_t TUN_RING_HEADER = 8;
constexpr uint32_t TUN_RING_ALIGN = 8;

// Version reported by WintunGetRunningDriverVersion: major in bits 16..23,
// minor in bits 0..7.
constexpr uint32_t TUN_VERSION_MAJOR = 0;
constexpr uint32_t TUN_VERSION_MINOR = 1;
constexpr int TUN_VERSION_MAJOR_SHIFT = 16;

constexpr char TUN_CLONE_DEVICE[] = "/dev/net/tun";
constexpr uint64_t TUN_NANOSECONDS_PER_SECOND = 1000000000u;
// Offset of the state word in a ring entry, behind the size word.
constexpr uint32_t TUN_RING_STATE_OFFSET = 4;
// One library message, terminating zero included.
constexpr int TUN_LOG_BUFFER = 512;

// rtnetlink requests of the address call: one request or answer fits in
// this many bytes, and the kernel's answer is awaited this long.
constexpr int NETLINK_BUFFER = 256;
constexpr int NETLINK_RECEIVE_TIMEOUT_S = 2;
constexpr uint16_t NETLINK_IPV4_LENGTH = 4;

// Local stream sockets: the folder made for a socket, pending connections.
constexpr uint32_t UNIX_SOCKET_FOLDER_MODE = 0750;
constexpr int UNIX_SOCKET_BACKLOG = 8;

// Windows: how long the console handler holds off the system's end of the
// process after close, log-off and shut-down; more than one pass of the
// command loop (5 s). The system's own limit still applies.
constexpr uint32_t SHUTDOWN_CLOSE_GRACE_MS = 6000;
