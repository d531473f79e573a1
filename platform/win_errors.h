// Last-error numbers that callers of the adapter library and of the address
// call test by value. On Windows they are the system's own; on Linux the
// same numbers stand here, and every other failure is reported as the errno
// of the failed system call.
#pragma once

#include <cstdint>

#ifdef _WIN32

#include <winerror.h>

#else

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;

#endif
