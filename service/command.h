// Carries out one 55-byte command request and gives its result.
#pragma once

#include <cstdint>
#include <mutex>

// Held around each command's work and around the console handler's
// master close, so that the two never use the master at the same time.
extern std::mutex command_lock;

int32_t command_execute(const uint8_t *request);

// The virtual adapter's interface index (0: none). Set by the start-up.
void command_set_adapter_index(uint32_t index);
// Whether a datagram that came in through interface arrival_index (0: not
// named for this datagram) from sender_address is refused unanswered: the
// slaves reach the host's addresses through the virtual adapter, and none
// of them may command the gateway; the host itself may, at any of its
// addresses. Where the system cannot name arrival interfaces at all
// (DATAGRAM_ARRIVAL_UNKNOWN), every 192.168.3.x sender other than .1 is
// refused. Logs a warning naming the sender, at most once a second.
bool command_origin_refused(uint32_t arrival_index, uint32_t sender_address, const char *sender);
// Forgets the refusals counted and when the last line was written (tests).
void command_reset_refusals();
