#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "diag/log.h"
#include "stderr_capture.h"

namespace
{

// 2024-01-15 12:00:05 UTC
constexpr int64_t BASE_SECONDS = 1705320005;

LogTime fake_time;
LogTime read_fake_time()
{
    return fake_time;
}

struct LogCase {
    const char *name;
    int level;
    int category;
    LogTime time;
    std::string message;
    std::string expected; // empty: nothing written
};

std::string run_case(const LogCase &c)
{
    fake_time = c.time;
    log_set_time_source(read_fake_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(c.level, c.category, "%s", c.message.c_str());
    std::string out = stderr_capture_end(capture);
    log_set_time_source(nullptr);
    return out;
}

TEST(LogMessage, FormatAndFilterTable)
{
    const LogTime t42{BASE_SECONDS, 42000};
    const std::string long_text(5000, 'x');
    const LogCase cases[] = {
        {"info marker", LOG_INFO, LOG_CAT_GENERAL, t42, "Init workers",
         "2024-01-15 12:00:05.0042 [+] Init workers\n"},
        {"warning marker", LOG_WARNING, LOG_CAT_GENERAL, t42, "w",
         "2024-01-15 12:00:05.0042 [-] w\n"},
        {"error marker", LOG_ERROR, LOG_CAT_GENERAL, t42, "e", "2024-01-15 12:00:05.0042 [!] e\n"},
        {"master category written", LOG_INFO, LOG_CAT_MASTER, t42, "m",
         "2024-01-15 12:00:05.0042 [+] m\n"},
        {"unknown level", 3, LOG_CAT_GENERAL, t42, "x", ""},
        {"negative level", -1, LOG_CAT_GENERAL, t42, "x", ""},
        {"category 0", LOG_INFO, 0, t42, "x", ""},
        {"queue category", LOG_INFO, 0x0004, t42, "x", ""},
        {"fragment category", LOG_INFO, 0x0010, t42, "x", ""},
        {"both filtered bits", LOG_INFO, 0x0014, t42, "x", ""},
        {"general plus queue", LOG_INFO, 0x0005, t42, "x", "2024-01-15 12:00:05.0042 [+] x\n"},
        {"bit above 16 bits", LOG_INFO, 0x10000, t42, "x", ""},
        {"unused bit 0x0008", LOG_INFO, 0x0008, t42, "x", "2024-01-15 12:00:05.0042 [+] x\n"},
        {"999 ms", LOG_INFO, LOG_CAT_GENERAL, LogTime{BASE_SECONDS, 999999}, "x",
         "2024-01-15 12:00:05.0999 [+] x\n"},
        {"0 ms", LOG_INFO, LOG_CAT_GENERAL, LogTime{BASE_SECONDS, 999}, "x",
         "2024-01-15 12:00:05.0000 [+] x\n"},
        {"message ending in newline", LOG_INFO, LOG_CAT_GENERAL, t42,
         "Error receiving message. Error code : 90\n",
         "2024-01-15 12:00:05.0042 [+] Error receiving message. Error code : 90\n\n"},
        {"cut at 4095", LOG_INFO, LOG_CAT_GENERAL, t42, long_text,
         "2024-01-15 12:00:05.0042 [+] " + std::string(4095, 'x') + "\n"},
    };
    for (const LogCase &c : cases) {
        EXPECT_EQ(run_case(c), c.expected) << c.name;
    }
}

TEST(LogMessage, DateIsUtcInZoneAheadOfUtc)
{
    // 2024-01-14 23:30:00 UTC is 00:30 on the 15th one hour east of UTC.
    const char *old_tz = std::getenv("TZ");
    std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "GWT-1", 1);
    tzset();
    LogCase c{"utc",
              LOG_INFO,
              LOG_CAT_GENERAL,
              LogTime{1705275000, 0},
              "x",
              "2024-01-14 23:30:00.0000 [+] x\n"};
    EXPECT_EQ(run_case(c), c.expected);
    if (old_tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LogMessage, FormatArgumentsAreFormatted)
{
    fake_time = LogTime{BASE_SECONDS, 42000};
    log_set_time_source(read_fake_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Unexpected message length. Message length: %d %d\n", 54,
                56);
    std::string out = stderr_capture_end(capture);
    log_set_time_source(nullptr);
    EXPECT_EQ(out,
              "2024-01-15 12:00:05.0042 [+] Unexpected message length. Message length: 54 56\n\n");
}

TEST(LogMessage, SystemClockLineHasTheFormat)
{
    log_time_source_init();
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "Failed %d", -2);
    std::string out = stderr_capture_end(capture);
    // YYYY-MM-DD HH:MM:SS.0mmm [!] Failed -2
    ASSERT_EQ(out.size(), std::string("2024-01-15 12:00:05.0042 [!] Failed -2\n").size());
    EXPECT_EQ(out.substr(19, 2), ".0");
    EXPECT_EQ(out.substr(24), " [!] Failed -2\n");
}

} // namespace
