// Messages about the command line: plain lines on standard error, the
// tool's name in front, no time stamp and no error number.
#pragma once

__attribute__((format(printf, 1, 2))) void ctl_usage_error(const char *format, ...);
__attribute__((format(printf, 1, 2))) void ctl_warning(const char *format, ...);
__attribute__((format(printf, 1, 2))) void ctl_hint(const char *format, ...);
