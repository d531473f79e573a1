// The master lifecycle calls of the master layer (init, configuration,
// states, close) as a fake segment whose behaviour a fuzz input chooses;
// the EoE calls come from the EoE tests' fake (tests/eoe/fake_ecat.cpp).
// Nothing here touches a network interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ecat/ecat.h"

struct FakeSegment {
    int slaves;             // found by ecx_config_init
    bool init_fails;        // ecx_init refuses the interface
    bool last_stays_safeop; // the last slave never leaves SAFE-OP for PRE-OP
    bool error_flag;        // the slaves come up showing the error flag
    // The name the next ecx_init must be given (the request's name field,
    // not necessarily terminated) and its field width.
    const uint8_t *expected_name;
    size_t name_field;

    // What happened.
    bool open;
    int inits;
    uint16_t state[EC_MAXSLAVE]; // AL state of each slave (1-based)
};

extern FakeSegment fake_segment;

// A closed segment with the given behaviour.
void fake_segment_reset(int slaves, bool init_fails, bool last_stays_safeop, bool error_flag);
