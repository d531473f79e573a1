// Constants of the embedded stack's port, named once.
#pragma once

#include <cstdint>

// sys_now counts milliseconds of monotonic_microseconds().
constexpr uint64_t STACK_MICROSECONDS_PER_MS = 1000;
