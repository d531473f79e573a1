#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "diag/diag_config.h"

namespace
{

LogTime system_log_time()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return LogTime{static_cast<int64_t>(now.tv_sec),
                   static_cast<uint32_t>(now.tv_nsec / NANOSECONDS_PER_MICROSECOND)};
}

struct LogState {
    // Written once at start-up (or by a test before any thread logs),
    // only read afterwards.
    LogTimeSource time_source;
};

LogState log_state{system_log_time};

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

} // namespace

void log_time_source_init()
{
    log_state.time_source = system_log_time;
}

void log_set_time_source(LogTimeSource source)
{
    log_state.time_source = source != nullptr ? source : system_log_time;
}

void log_message(int level, int category, const char *format, ...)
{
    if ((static_cast<uint32_t>(category) & 0xFFFFu & LOG_ENABLED_CATEGORIES) == 0) {
        return;
    }
    char marker = level_marker(level);
    if (marker == 0) {
        return;
    }

    char text[LOG_MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 4095 characters and always terminates it.
    int written = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) {
        text[0] = '\0';
    }

    LogTime now = log_state.time_source();
    time_t seconds = static_cast<time_t>(now.seconds);
    tm fields{};
    gmtime_r(&seconds, &fields);
    unsigned milliseconds = now.microseconds / 1000u;

    // One formatted write: stdio's per-call lock keeps lines whole.
    std::fprintf(stderr, "%04u-%02u-%02u %02u:%02u:%02u.%04u [%c] %s\n",
                 static_cast<unsigned>(fields.tm_year + 1900),
                 static_cast<unsigned>(fields.tm_mon + 1), static_cast<unsigned>(fields.tm_mday),
                 static_cast<unsigned>(fields.tm_hour), static_cast<unsigned>(fields.tm_min),
                 static_cast<unsigned>(fields.tm_sec), milliseconds, marker, text);
}
