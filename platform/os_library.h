// Run-time loading of a library and the folder of the running executable,
// behind the platform seam: one backend per OS in platform/linux/ and
// platform/windows/.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the library at an absolute path (UTF-8). A relative name is refused
// without a search: a search list is something whoever starts the service
// can point at a library of their own. On Windows the library's own
// dependencies come from the executable's folder and System32 only.
// nullptr when the file is missing or cannot be loaded.
void *os_library_open(const char *path);
// The address of an exported name, or nullptr when the library lacks it.
void *os_library_symbol(void *library, const char *name);
void os_library_close(void *library);
// The folder of the running executable (UTF-8, no trailing separator).
// false when it cannot be learnt or does not fit in size bytes.
bool os_executable_folder(char *folder, size_t size);
// The calling thread's last system error number (GetLastError on Windows,
// errno on Linux).
uint32_t os_last_error();
