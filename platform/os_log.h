// What the log asks of the operating system, behind the platform seam: the
// system's UTC time for its lines, where standard error goes, and the
// names of error numbers. One backend per OS in platform/linux/ and
// platform/windows/.
#pragma once

#include <cstdint>

// Looks up what the log's time needs (on Windows NtQuerySystemTime of
// ntdll, by name). Called once at start-up before anything is logged;
// before it, or when the lookup failed, os_log_wall_us reads the
// ordinary wall clock.
void os_log_time_init();
// Microseconds since 1970-01-01 UTC as the log stamps its lines; a clock
// installed with os_clock_set gives its wall time here too.
int64_t os_log_wall_us();

// The device and inode of the file standard error writes to; false when
// there is none or the system has no such identity.
bool os_stderr_file_id(uint64_t *device, uint64_t *inode);

// The symbolic name of an errno value ("EADDRINUSE"), or nullptr.
const char *os_errno_name(int number);
