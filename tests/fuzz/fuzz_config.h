// Sizes and limits of the fuzz targets, named once.
#pragma once

#include <cstddef>
#include <cstdint>

// --- command datagrams --------------------------------------------------
// Datagrams of one run, and the largest one sent (the loopback UDP limit).
constexpr int FUZZ_COMMAND_MAX_DATAGRAMS = 64;
constexpr size_t FUZZ_COMMAND_MAX_DATAGRAM = 65507;
// How long the client waits for a reply that must come.
constexpr int FUZZ_COMMAND_REPLY_WAIT_MS = 2000;
// Slaves the fake master finds at most (3 bits of the set-up byte).
constexpr int FUZZ_COMMAND_MAX_SLAVES = 7;

// --- EoE fragments --------------------------------------------------------
constexpr int FUZZ_EOE_MAX_MAILBOXES = 256;
// Mailbox header (6) and EoE header (4) taken from the input per mailbox.
constexpr size_t FUZZ_EOE_MAILBOX_HEADER = 10;
// Largest fragment number plus one: the expected fragment never passes it.
constexpr int FUZZ_EOE_FRAGMENT_LIMIT = 64;
constexpr int FUZZ_EOE_FRAME_NUMBER_LIMIT = 16;

// --- frames into the stack --------------------------------------------
constexpr int FUZZ_STACK_MAX_FRAMES = 64;

// --- master layer over the stub link -----------------------------------
constexpr int FUZZ_ECAT_MAILBOX_SLAVES = 4;    // garbage mailboxes go to the first four
constexpr int FUZZ_ECAT_LONG_LINE_EXTRA = 120; // slaves beyond the first four
constexpr int FUZZ_ECAT_MAX_MAILBOXES = 8;     // garbage mailboxes offered per run
// Virtual time passes this many times faster while the master sleeps, so
// that its fixed configuration time-outs (2 s) end after twenty polls, even
// on a line of a hundred slaves; a slave that needs more than one extra
// look at its EEPROM or its mailbox is then too slow for the master.
constexpr int FUZZ_ECAT_SLEEP_STRETCH = 1000;
// Time-outs the target gives the calls that take one, in microseconds.
constexpr int FUZZ_ECAT_STATECHECK_US = 5000;
constexpr int FUZZ_ECAT_SETIP_US = 5000;
constexpr int FUZZ_ECAT_SEND_US = 3000;
constexpr int FUZZ_ECAT_RECEIVE_US = 2000;
constexpr int FUZZ_ECAT_MAX_CALLS = 24;
// An answer frame rewritten from the input is at most this long.
constexpr size_t FUZZ_ECAT_MAX_FORGED = 1600;

// --- simulated segment ----------------------------------------------------
constexpr int FUZZ_SIM_MAX_SLAVES = 8;
constexpr int FUZZ_SIM_MAX_RECORDS = 128;
// Virtual time that passes with every record, in nanoseconds: more than the
// EEPROM busy time, so that EEPROM commands finish between frames.
constexpr int64_t FUZZ_SIM_TICK_NS = 25000;
constexpr size_t FUZZ_SIM_MAX_COMMAND = 96;
