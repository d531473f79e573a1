// Control calls of libvelkora-tun-fake.so: the library's own core over an
// in-memory TUN backend. "From the PC" packets are the ones the library's
// receive side reads; "to the PC" packets are the ones it writes.
#pragma once

#include <cstdint>

// Interface index the fake gives every device.
constexpr uint32_t FAKE_TUN_IFINDEX = 42;

extern "C" {
typedef void FAKE_TUN_RESET_FUNC(void);
typedef void FAKE_TUN_FROM_PC_FUNC(const uint8_t *packet, uint32_t length);
// Oldest packet written toward the PC: its length, or -1 when none.
typedef int FAKE_TUN_TO_PC_FUNC(uint8_t *buffer, uint32_t capacity);
typedef uint32_t FAKE_TUN_TO_PC_COUNT_FUNC(void);
// Every later read fails with this errno (0 ends the failure).
typedef void FAKE_TUN_FAIL_RECEIVE_FUNC(int error);
// The next device open fails with this errno (0: opens succeed).
typedef void FAKE_TUN_FAIL_OPEN_FUNC(int error);
// What the TUN facility reports as its version; negative: -errno.
typedef void FAKE_TUN_SET_VERSION_FUNC(int64_t version);
typedef const char *FAKE_TUN_OPENED_NAME_FUNC(void);
// A message of the library itself, through the installed logger.
typedef void FAKE_TUN_LOG_FUNC(const char *message);
// Allocations refused because the ring toward the PC was full.
typedef uint64_t FAKE_TUN_SEND_REFUSED_FUNC(void);

__attribute__((visibility("default"))) FAKE_TUN_RESET_FUNC fake_tun_reset;
__attribute__((visibility("default"))) FAKE_TUN_FROM_PC_FUNC fake_tun_from_pc;
__attribute__((visibility("default"))) FAKE_TUN_TO_PC_FUNC fake_tun_to_pc;
__attribute__((visibility("default"))) FAKE_TUN_TO_PC_COUNT_FUNC fake_tun_to_pc_count;
__attribute__((visibility("default"))) FAKE_TUN_FAIL_RECEIVE_FUNC fake_tun_fail_receive;
__attribute__((visibility("default"))) FAKE_TUN_FAIL_OPEN_FUNC fake_tun_fail_open;
__attribute__((visibility("default"))) FAKE_TUN_SET_VERSION_FUNC fake_tun_set_version;
__attribute__((visibility("default"))) FAKE_TUN_OPENED_NAME_FUNC fake_tun_opened_name;
__attribute__((visibility("default"))) FAKE_TUN_LOG_FUNC fake_tun_log;
__attribute__((visibility("default"))) FAKE_TUN_SEND_REFUSED_FUNC fake_tun_send_refused;
}
