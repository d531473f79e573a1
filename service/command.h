// Carries out one 55-byte command request and gives its result.
#pragma once

#include <cstdint>
#include <mutex>

// Held around each command's work and around the console handler's
// master close, so that the two never use the master at the same time.
extern std::mutex command_lock;

int32_t command_execute(const uint8_t *request);
