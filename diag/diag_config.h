// Sizes and masks of the log writer and the clock, named once.
#pragma once

#include <cstdint>

// Categories that are written; 0x0004 (queue) and 0x0010 (EoE fragment
// trace) are left out of the shipped build.
constexpr uint32_t LOG_ENABLED_CATEGORIES = 0xFFEB;
// Message text buffer, terminating zero included: at most 4095 characters.
constexpr int LOG_MESSAGE_BUFFER = 4096;
// Room in front of and behind the message text in one written line: the
// journal priority, the timestamp, the marker, the line ends.
constexpr int LOG_LINE_FRAME = 64;
// The longest escape of one byte ("\xNN").
constexpr int LOG_ESCAPE_MAX = 4;

// A line identical to the last one written and coming less than this long
// after it is counted instead of written.
constexpr int64_t LOG_REPEAT_WINDOW_US = 1000000;
// How often the start-up's ticker writes a pending count whose window has
// passed, in milliseconds.
constexpr int LOG_REPEAT_FLUSH_MS = 250;

// The environment variable systemd sets to "device:inode" of the journal
// stream it gives a service as standard output and standard error.
constexpr char LOG_JOURNAL_STREAM_ENV[] = "JOURNAL_STREAM";
// syslog priorities of the three levels (the journal's "<N>" line prefix).
constexpr int LOG_PRIORITY_ERROR = 3;
constexpr int LOG_PRIORITY_WARNING = 4;
constexpr int LOG_PRIORITY_INFO = 6;

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr int64_t NANOSECONDS_PER_MICROSECOND = 1000;
// Busy polling, a build-time option (0 in the shipped paced build): a
// worker that moved a packet less than this long ago looks for the next
// one without sleeping, so that no wake-up of a sleeping thread lies on the
// packet's way. It costs a core per such worker while traffic lasts.
constexpr int64_t BUSY_POLL_US = GW_BUSY_POLL_US;
// A look of a busy-polling loop this long after the last one: other threads
// held the processor meanwhile, and the loop stops (a look without them
// takes a few microseconds).
constexpr int64_t BUSY_POLL_WANTED_US = 200;
// Busy polling needs a processor for each of the four polling workers and
// more for everything else; with fewer the workers sleep as without it.
constexpr int BUSY_POLL_MIN_PROCESSORS = 6;
// Shortest pause of short_wait, in microseconds.
constexpr int64_t SHORT_WAIT_MIN_US = 1;
// The log's calendar: seconds of a day, days of a 400-year era, and the
// days from 0000-03-01 (where the eras are counted from) to 1970-01-01.
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t DAYS_PER_ERA = 146097;
constexpr int64_t DAYS_0000_03_01_TO_1970 = 719468;
