// Start and end of the service process, behind the platform seam.
#pragma once

#include <cstdint>

// Once in main, before any thread: on Linux a vanished log reader (SIGPIPE)
// no longer ends the process; on Windows Winsock 2.2 is started and the
// timer resolution set to 1 ms, which the clocks and sleeps rely on.
// 0, or a negative error code after logging.
int os_process_startup();
// Ends the process with code, without running static destructors under
// live workers; stdout and stderr are flushed first. Windows keeps all 32
// bits of the code, Linux its low 8.
[[noreturn]] void os_process_exit(uint32_t code);
