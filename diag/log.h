// One timestamped, level-marked line per message on standard error.
//
// What comes from outside (interface names, driver messages, anything a
// format's %s carries) cannot forge or colour lines: every control byte,
// every byte above 0x7E and the backslash of the formatted text are written
// escaped ("\n", "\x1b", "\\"). Only a newline that the format itself ends
// with stays a newline.
//
// A line identical (level and text) to the last line written that comes
// less than a second after it is not written but counted. The count is
// written as "Last message repeated N times", with the level of that line,
// by the first of: the next line that is written (the count goes first),
// or log_flush_repeats once the second has passed.
#pragma once

#include <cstdint>

constexpr int LOG_INFO = 0;
constexpr int LOG_WARNING = 1;
constexpr int LOG_ERROR = 2;

constexpr int LOG_CAT_GENERAL = 0x0001;
constexpr int LOG_CAT_MASTER = 0x0002;
constexpr int LOG_CAT_QUEUE = 0x0004;
constexpr int LOG_CAT_EOE_FRAGMENT = 0x0010;

// Looks up the system's UTC clock for the log's lines and looks at where
// standard error goes (log_detect_journal). Called first at start-up,
// before anything is logged. The lines' time is the wall time of the
// service's clock, which a test replaces with os_clock_set.
void log_time_source_init();
// Standard error is the journal when JOURNAL_STREAM ("device:inode") names
// the file that descriptor 2 is; each line then starts with its syslog
// priority (<3> error, <4> warning, <6> info). Returns whether it is.
bool log_detect_journal();

void log_message(int level, int category, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the pending count of repeated lines once their second has passed.
void log_flush_repeats();
// Forgets the last line and its count without writing (tests).
void log_reset_repeats();

// The symbolic name of an errno value ("EADDRINUSE"), or "unknown".
const char *log_errno_name(int number);
