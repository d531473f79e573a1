// One timestamped, level-marked line per message on standard error.
#pragma once

#include <cstdint>

constexpr int LOG_INFO = 0;
constexpr int LOG_WARNING = 1;
constexpr int LOG_ERROR = 2;

constexpr int LOG_CAT_GENERAL = 0x0001;
constexpr int LOG_CAT_MASTER = 0x0002;
constexpr int LOG_CAT_QUEUE = 0x0004;
constexpr int LOG_CAT_EOE_FRAGMENT = 0x0010;

// Wall-clock time for the log line, UTC.
struct LogTime {
    int64_t seconds;       // since 1970-01-01 UTC
    uint32_t microseconds; // 0..999999
};
using LogTimeSource = LogTime (*)();

// Installs the system's UTC clock as the log's time source. Called first
// at start-up, before anything is logged.
void log_time_source_init();
// Replaces the time source (tests); nullptr restores the system clock.
void log_set_time_source(LogTimeSource source);

void log_message(int level, int category, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
