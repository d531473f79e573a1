// Messages about the command line: plain lines on standard error, the
// tool's name in front, no time stamp and no error number.
#pragma once

#include <cstdio>

// MinGW's own printf (C99 conversions such as %zu) where the C library is
// MinGW's; the checks then follow it rather than the older Microsoft one.
#ifdef __MINGW_PRINTF_FORMAT
#define CTL_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define CTL_PRINTF_FORMAT printf
#endif

__attribute__((format(CTL_PRINTF_FORMAT, 1, 2))) void ctl_usage_error(const char *format, ...);
__attribute__((format(CTL_PRINTF_FORMAT, 1, 2))) void ctl_warning(const char *format, ...);
__attribute__((format(CTL_PRINTF_FORMAT, 1, 2))) void ctl_hint(const char *format, ...);
