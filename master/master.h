// Brings the EtherCAT master up on an interface, brings all slaves to
// PRE-OP, takes them back to INIT and closes the master again.
#pragma once

#include <cstdint>

// 0, or RESULT_MASTER_INIT_FAILED.
int32_t master_init(const char *ifname);
void master_close();
uint16_t master_slave_count();
// Asks every slave for the state and waits up to 8 s for them to reach it.
void request_state_all(uint16_t target);
