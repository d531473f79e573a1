#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diag/diag_config.h"
#include "platform/os_log.h"

namespace
{

// Wall-clock time for the log line, UTC.
struct LogTime {
    int64_t seconds;       // since 1970-01-01 UTC
    uint32_t microseconds; // 0..999999
};

LogTime log_time_now()
{
    int64_t us = os_log_wall_us();
    int64_t seconds = us / MICROSECONDS_PER_SECOND;
    int64_t micros = us % MICROSECONDS_PER_SECOND;
    if (micros < 0) {
        seconds -= 1;
        micros += MICROSECONDS_PER_SECOND;
    }
    return LogTime{seconds, static_cast<uint32_t>(micros)};
}

// The UTC calendar fields of a line's time.
struct CivilTime {
    int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
    unsigned hour;
    unsigned minute;
    unsigned second;
};

// Days since 1970-01-01 to the proleptic Gregorian date, counted in
// 400-year eras of 146097 days from 0000-03-01, so that the leap day is
// the last day of each counted year; no table and no time zone.
CivilTime civil_from_seconds(int64_t seconds)
{
    int64_t days = seconds / SECONDS_PER_DAY;
    int64_t rest = seconds % SECONDS_PER_DAY;
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        days -= 1;
    }
    int64_t z = days + DAYS_0000_03_01_TO_1970;
    int64_t era = (z >= 0 ? z : z - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
    int64_t day_of_era = z - era * DAYS_PER_ERA;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t month_from_march = (5 * day_of_year + 2) / 153;
    CivilTime t{};
    t.day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    t.month =
        static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<unsigned>(rest / 3600);
    t.minute = static_cast<unsigned>(rest / 60 % 60);
    t.second = static_cast<unsigned>(rest % 60);
    return t;
}

// The last line written, kept to fold repeats of it into a count.
struct RepeatState {
    char text[LOG_MESSAGE_BUFFER];
    int level;
    bool newline; // the format's own final newline
    bool present;
    int64_t written_us; // log time of the last line written
    uint32_t repeats;   // identical lines not written since
};

struct LogState {
    // Written once at start-up (or by a test before any thread logs),
    // only read afterwards.
    bool journal;
    // Guards repeat and keeps the compare and the write together.
    std::mutex lock;
    RepeatState repeat;
};

LogState log_state{false, {}, {}};

char level_marker(int level)
{
    switch (level) {
    case LOG_INFO:
        return '+';
    case LOG_WARNING:
        return '-';
    case LOG_ERROR:
        return '!';
    default:
        return 0;
    }
}

int level_priority(int level)
{
    switch (level) {
    case LOG_ERROR:
        return LOG_PRIORITY_ERROR;
    case LOG_WARNING:
        return LOG_PRIORITY_WARNING;
    default:
        return LOG_PRIORITY_INFO;
    }
}

int64_t log_time_us(const LogTime &time)
{
    return time.seconds * MICROSECONDS_PER_SECOND + time.microseconds;
}

// The escape of one byte, or nullptr when the byte is written as it is.
const char *escape_of(unsigned char byte, char scratch[LOG_ESCAPE_MAX + 1])
{
    switch (byte) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\\':
        return "\\\\";
    default:
        break;
    }
    if (byte < 0x20 || byte > 0x7E) {
        std::snprintf(scratch, LOG_ESCAPE_MAX + 1, "\\x%02x", byte);
        return scratch;
    }
    return nullptr;
}

// Copies raw into out with every byte escape_of names escaped; cuts at the
// last whole escape that fits in LOG_MESSAGE_BUFFER - 1 characters.
void escape_text(const char *raw, char out[LOG_MESSAGE_BUFFER])
{
    size_t used = 0;
    const size_t limit = LOG_MESSAGE_BUFFER - 1;
    char scratch[LOG_ESCAPE_MAX + 1];
    for (const char *p = raw; *p != '\0' && used < limit; ++p) {
        const char *escape = escape_of(static_cast<unsigned char>(*p), scratch);
        if (escape == nullptr) {
            out[used++] = *p;
            continue;
        }
        size_t length = std::strlen(escape);
        if (used + length > limit) {
            break;
        }
        std::memcpy(out + used, escape, length);
        used += length;
    }
    out[used] = '\0';
}

// One line, written with one call; a failed write (a reader that went
// away, a full disk) is forgotten: the log never stops the service.
void write_line(int level, const LogTime &now, const char *text, bool format_newline)
{
    CivilTime fields = civil_from_seconds(now.seconds);
    unsigned milliseconds = now.microseconds / 1000u;

    char line[LOG_MESSAGE_BUFFER + LOG_LINE_FRAME];
    int used = 0;
    if (log_state.journal) {
        used = std::snprintf(line, sizeof line, "<%d>", level_priority(level));
    }
    // The journal takes each line as an entry of its own: the empty line
    // of a format ending in a newline is left out there.
    const char *tail = format_newline && !log_state.journal ? "\n\n" : "\n";
    int rest =
        std::snprintf(line + used, sizeof line - static_cast<size_t>(used),
                      "%04u-%02u-%02u %02u:%02u:%02u.%04u [%c] %s%s",
                      static_cast<unsigned>(fields.year), fields.month, fields.day, fields.hour,
                      fields.minute, fields.second, milliseconds, level_marker(level), text, tail);
    if (rest < 0) {
        return;
    }
    size_t length = static_cast<size_t>(used + rest);
    if (length >= sizeof line) {
        length = sizeof line - 1;
    }
    // Each line reaches the file or pipe at once: a C runtime may buffer a
    // standard error that is not a terminal (Windows' does), and a log held
    // back until exit is lost with the process.
    if (std::fwrite(line, 1, length, stderr) != length || std::fflush(stderr) != 0) {
        std::clearerr(stderr);
    }
}

// Writes the count of the lines folded into the last one; lock held.
void write_repeat_count(const LogTime &now)
{
    RepeatState &r = log_state.repeat;
    if (r.repeats == 0) {
        return;
    }
    char text[LOG_LINE_FRAME];
    std::snprintf(text, sizeof text, "Last message repeated %u times", r.repeats);
    r.repeats = 0;
    write_line(r.level, now, text, false);
}

bool repeats_last(int level, const char *text, bool newline, int64_t now_us)
{
    const RepeatState &r = log_state.repeat;
    if (!r.present || r.level != level || r.newline != newline || std::strcmp(r.text, text) != 0) {
        return false;
    }
    // A clock that went back ends the burst as well.
    int64_t since = now_us - r.written_us;
    return since >= 0 && since < LOG_REPEAT_WINDOW_US;
}

bool format_ends_in_newline(const char *format)
{
    size_t length = std::strlen(format);
    return length > 0 && format[length - 1] == '\n';
}

} // namespace

void log_time_source_init()
{
    os_log_time_init();
    log_detect_journal();
}

bool log_detect_journal()
{
    log_state.journal = false;
    const char *stream = std::getenv(LOG_JOURNAL_STREAM_ENV);
    uint64_t stderr_device = 0;
    uint64_t stderr_inode = 0;
    if (stream == nullptr || !os_stderr_file_id(&stderr_device, &stderr_inode)) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
        return false;
    }
    log_state.journal = device == stderr_device && inode == stderr_inode;
    return log_state.journal;
}

void log_message(int level, int category, const char *format, ...)
{
    if ((static_cast<uint32_t>(category) & 0xFFFFu & LOG_ENABLED_CATEGORIES) == 0) {
        return;
    }
    if (level_marker(level) == 0) {
        return;
    }

    char raw[LOG_MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 4095 characters and always terminates it.
    int written = vsnprintf(raw, sizeof raw, format, args);
    va_end(args);
    if (written < 0) {
        raw[0] = '\0';
    }
    // The format's own final newline is the service's, not outside text.
    bool format_newline = false;
    size_t raw_length = std::strlen(raw);
    if (format_ends_in_newline(format) && raw_length > 0 && raw[raw_length - 1] == '\n' &&
        written >= 0 && static_cast<size_t>(written) == raw_length) {
        raw[raw_length - 1] = '\0';
        format_newline = true;
    }
    char text[LOG_MESSAGE_BUFFER];
    escape_text(raw, text);

    std::lock_guard<std::mutex> hold(log_state.lock);
    LogTime now = log_time_now();
    int64_t now_us = log_time_us(now);
    RepeatState &r = log_state.repeat;
    if (repeats_last(level, text, format_newline, now_us)) {
        ++r.repeats;
        return;
    }
    write_repeat_count(now);
    std::memcpy(r.text, text, sizeof text);
    r.level = level;
    r.newline = format_newline;
    r.present = true;
    r.written_us = now_us;
    write_line(level, now, text, format_newline);
}

void log_flush_repeats()
{
    std::lock_guard<std::mutex> hold(log_state.lock);
    RepeatState &r = log_state.repeat;
    if (r.repeats == 0) {
        return;
    }
    LogTime now = log_time_now();
    int64_t since = log_time_us(now) - r.written_us;
    if (since >= 0 && since < LOG_REPEAT_WINDOW_US) {
        return;
    }
    write_repeat_count(now);
}

void log_reset_repeats()
{
    std::lock_guard<std::mutex> hold(log_state.lock);
    log_state.repeat.present = false;
    log_state.repeat.repeats = 0;
}

const char *log_errno_name(int number)
{
    const char *name = os_errno_name(number);
    return name != nullptr ? name : "unknown";
}
