// Sizes and time-outs of the EtherCAT master layer, named once.
#pragma once

#include <cstdint>

constexpr int EC_MAXSLAVE = 200; // slave list entries, entry 0 included
constexpr int EC_MAXGROUP = 2;
constexpr int EC_MAXMBX = 1486;  // largest mailbox in bytes
constexpr int EC_MAXNAME = 40;
constexpr int EC_EOE_DNS_NAME_LENGTH = 32;

constexpr int EC_TIMEOUTRET = 2000;     // us, one frame round trip
constexpr int EC_TIMEOUTRET3 = 6000;    // us, AL control write
constexpr int EC_TIMEOUTSAFE = 20000;   // us, a safe read during configuration
constexpr int EC_TIMEOUTEEP = 20000;    // us, one SII EEPROM access
constexpr int EC_TIMEOUTTXM = 200000;   // us, write mailbox to become free
constexpr int EC_TIMEOUTRXM = 700000;   // us, read mailbox to fill
constexpr int EC_TIMEOUTSTATE = 2000000; // us, a state change during configuration

constexpr int EC_ERR_TIMEOUT = -5; // result code of a mailbox exchange that timed out
