// Functions shared between the core's files (ESC, firmware, segment).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/sim/sim.h"

// ESC memory access as the ECAT side sees it, sync manager rules included.
// Both return false when the access is refused (the working counter is then
// not incremented): outside the memory, into a full write mailbox, from an
// empty read mailbox, into a read mailbox.
bool esc_read(SimSlave *slave, uint32_t addr, uint8_t *dst, size_t len);
bool esc_write(SimSlave *slave, uint32_t addr, const uint8_t *src, size_t len);
// Logical access through the FMMUs; returns the working counter increment.
uint16_t esc_logical(SimSlave *slave, uint8_t cmd, uint32_t logical, uint8_t *data, size_t len);

void esc_power_on(SimSlave *slave);
// Refreshes the per-frame registers (system time) before a frame passes.
void esc_frame_start(SimSlave *slave);
// Sets the DL status for the slave's place in the line.
void esc_set_links(SimSlave *slave, bool has_next);
bool esc_sm_window(const SimSlave *slave, int sm, uint32_t *start, uint32_t *len);
bool esc_sm_full(const SimSlave *slave, int sm);
void esc_sm_set_full(SimSlave *slave, int sm, bool full);
uint16_t esc_station_address(const SimSlave *slave);
bool esc_address_matches(const SimSlave *slave, uint16_t adp);
void esc_eeprom_tick(SimSlave *slave, int64_t now_ns);

// Firmware: AL state machine, mailbox, EoE.
void fw_poll(SimSegment *seg, int index, int64_t now_ns);
void fw_set_error(SimSlave *slave, uint16_t code);
void fw_reset_mailboxes(SimSlave *slave);
bool fw_busy(const SimSlave *slave);
// Queues a message for the read mailbox exactly as given (K:mbx-inject):
// 0, -EINVAL (empty or larger than any mailbox) or -ENOBUFS (queue full).
int fw_inject(SimSlave *slave, const uint8_t *msg, size_t len);
void fw_clear_injections(SimSlave *slave);

// Hardware address translation at the TAP boundary (wire = EtherCAT side).
void eoe_translate_to_tap(const SimSlave *slave, uint8_t *frame, size_t len);
void eoe_translate_from_tap(const SimSlave *slave, uint8_t *frame, size_t len);
