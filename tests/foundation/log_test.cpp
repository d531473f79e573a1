#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "stderr_capture.h"
#include "test_clock.h"

namespace
{

// 2024-01-15 12:00:05 UTC
constexpr int64_t BASE_SECONDS = 1705320005;

// The wall time of a line, UTC.
struct LogTime {
    int64_t seconds;       // since 1970-01-01 UTC
    uint32_t microseconds; // 0..999999
};

LogTime fake_time;
int64_t read_fake_time()
{
    return fake_time.seconds * 1000000 + fake_time.microseconds;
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
    test_clock_set_wall(read_fake_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(c.level, c.category, "%s", c.message.c_str());
    std::string out = stderr_capture_end(capture);
    test_clock_set_wall(nullptr);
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
        // Only a newline of the format itself ends the line (see
        // FormatArgumentsAreFormatted); one inside outside text is escaped.
        {"outside text ending in newline", LOG_INFO, LOG_CAT_GENERAL, t42,
         "Error receiving message. Error code : 90\n",
         "2024-01-15 12:00:05.0042 [+] Error receiving message. Error code : 90\\n\n"},
        {"cut at 4095", LOG_INFO, LOG_CAT_GENERAL, t42, long_text,
         "2024-01-15 12:00:05.0042 [+] " + std::string(4095, 'x') + "\n"},
    };
    for (const LogCase &c : cases) {
        EXPECT_EQ(run_case(c), c.expected) << c.name;
    }
}

// The environment, on either C library (Windows' has no setenv).
void set_env(const char *name, const char *value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

void unset_env(const char *name)
{
#ifdef _WIN32
    _putenv_s(name, ""); // an empty value removes the variable there
#else
    unsetenv(name);
#endif
}

TEST(LogMessage, DateIsUtcInZoneAheadOfUtc)
{
    // 2024-01-14 23:30:00 UTC is 00:30 on the 15th one hour east of UTC.
    const char *old_tz = std::getenv("TZ");
    const bool had_tz = old_tz != nullptr;
    std::string saved = had_tz ? old_tz : "";
    set_env("TZ", "GWT-1");
    tzset();
    LogCase c{"utc",
              LOG_INFO,
              LOG_CAT_GENERAL,
              LogTime{1705275000, 0},
              "x",
              "2024-01-14 23:30:00.0000 [+] x\n"};
    EXPECT_EQ(run_case(c), c.expected);
    if (had_tz) {
        set_env("TZ", saved.c_str());
    } else {
        unset_env("TZ");
    }
    tzset();
}

#ifdef _WIN32
// Windows' C runtime has no calendar after 3000-12-31 23:59:59 UTC.
constexpr int64_t C_LIBRARY_LAST_SECOND = 32535215999;
#else
constexpr int64_t C_LIBRARY_LAST_SECOND = INT64_MAX;
#endif

// The C library's UTC calendar of a second as a line would show it; false
// where the library has none for it.
bool c_library_line(int64_t at, char line[64])
{
    time_t t = static_cast<time_t>(at);
    tm fields{};
#ifdef _WIN32
    if (gmtime_s(&fields, &t) != 0) {
        return false;
    }
#else
    if (gmtime_r(&t, &fields) == nullptr) {
        return false;
    }
#endif
    std::strftime(line, 64, "%Y-%m-%d %H:%M:%S.0000 [+] x\n", &fields);
    return true;
}

// The calendar of the line is worked out without the C library: it must
// agree with the library's (gmtime_r) on the days where calendars go wrong.
TEST(LogMessage, CalendarAgreesWithTheCLibrary)
{
    const struct {
        int64_t seconds;
        const char *utc;
    } days[] = {
        {0, "1970-01-01 00:00:00"},
        {951782399, "2000-02-28 23:59:59"}, // a leap year by the 400 rule
        {951782400, "2000-02-29 00:00:00"},
        {951868800, "2000-03-01 00:00:00"},
        {2147483647, "2038-01-19 03:14:07"}, // the last 32-bit second
        {2147483648, "2038-01-19 03:14:08"}, // one second after
        {4107542399, "2100-02-28 23:59:59"}, // no leap day by the 100 rule
        {4107542400, "2100-03-01 00:00:00"},
        {1709164800, "2024-02-29 00:00:00"},
        {1735689599, "2024-12-31 23:59:59"},
        {253402300799, "9999-12-31 23:59:59"},
    };
    for (const auto &day : days) {
        const std::string expected = std::string(day.utc) + ".0000 [+] x\n";
        char library[64];
        if (day.seconds <= C_LIBRARY_LAST_SECOND) {
            ASSERT_TRUE(c_library_line(day.seconds, library)) << day.seconds;
            EXPECT_EQ(library, expected) << "the C library, " << day.seconds;
        }
        LogCase c{"calendar", LOG_INFO, LOG_CAT_GENERAL, LogTime{day.seconds, 0}, "x", expected};
        EXPECT_EQ(run_case(c), c.expected) << day.seconds;
    }
}

TEST(LogMessage, FormatArgumentsAreFormatted)
{
    fake_time = LogTime{BASE_SECONDS, 42000};
    test_clock_set_wall(read_fake_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(LOG_INFO, LOG_CAT_GENERAL, "Unexpected message length. Message length: %d %d\n", 54,
                56);
    std::string out = stderr_capture_end(capture);
    test_clock_set_wall(nullptr);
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

// What a slave, a command datagram or the driver library puts into a
// message cannot start a line of its own or reach the terminal as a
// control sequence.
TEST(LogMessage, OutsideTextIsEscaped)
{
    const LogTime t42{BASE_SECONDS, 42000};
    const std::string forged = "eth0\n2024-01-15 12:00:05.0042 [+] Detected 9 slaves.";
    const std::string prefix = "2024-01-15 12:00:05.0042 [+] ";
    const LogCase cases[] = {
        {"planted line", LOG_INFO, LOG_CAT_GENERAL, t42, forged,
         prefix + "eth0\\n2024-01-15 12:00:05.0042 [+] Detected 9 slaves.\n"},
        {"terminal colour", LOG_INFO, LOG_CAT_GENERAL, t42, "\x1b[31mred\x1b[0m",
         prefix + "\\x1b[31mred\\x1b[0m\n"},
        {"carriage return, tab", LOG_INFO, LOG_CAT_GENERAL, t42, "a\rb\tc", prefix + "a\\rb\\tc\n"},
        {"backslash kept apart from escapes", LOG_INFO, LOG_CAT_GENERAL, t42, "a\\nb",
         prefix + "a\\\\nb\n"},
        {"delete and bytes above 0x7e", LOG_INFO, LOG_CAT_GENERAL, t42, "\x7f\xc3\xa4",
         prefix + "\\x7f\\xc3\\xa4\n"},
        {"plain text untouched", LOG_INFO, LOG_CAT_GENERAL, t42, "Slave 1 state 0x12 (ok) 100%",
         prefix + "Slave 1 state 0x12 (ok) 100%\n"},
        // 1023 four-character escapes fill 4092 of the 4095 characters; the
        // next one does not fit whole and is left out.
        {"cut between escapes", LOG_INFO, LOG_CAT_GENERAL, t42, std::string(3000, '\x01'),
         [] {
             std::string e;
             for (int i = 0; i < 1023; ++i) {
                 e += "\\x01";
             }
             return "2024-01-15 12:00:05.0042 [+] " + e + "\n";
         }()},
    };
    for (const LogCase &c : cases) {
        EXPECT_EQ(run_case(c), c.expected) << c.name;
    }
    // Outside text in a format that ends in a newline: that last newline
    // is the format's own and stays one.
    fake_time = t42;
    test_clock_set_wall(read_fake_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(LOG_ERROR, LOG_CAT_GENERAL, "ECAT master cannot be initialized on %s\n", "x\ny\n");
    std::string out = stderr_capture_end(capture);
    test_clock_set_wall(nullptr);
    EXPECT_EQ(out,
              "2024-01-15 12:00:05.0042 [!] ECAT master cannot be initialized on x\\ny\\n\n\n");
}

struct Emit {
    int64_t at_us; // after BASE_SECONDS
    int level;     // -1: log_flush_repeats instead of a message
    const char *text;
};

std::string run_emits(const std::vector<Emit> &emits)
{
    test_clock_set_wall(read_fake_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    for (const Emit &e : emits) {
        int64_t us = BASE_SECONDS * 1000000 + e.at_us;
        fake_time = LogTime{us / 1000000, static_cast<uint32_t>(us % 1000000)};
        if (e.level < 0) {
            log_flush_repeats();
        } else {
            log_message(e.level, LOG_CAT_GENERAL, "%s", e.text);
        }
    }
    std::string out = stderr_capture_end(capture);
    test_clock_set_wall(nullptr);
    return out;
}

// A flood of one line costs two lines a second (the line and its count);
// nothing is lost, and the count is written when the burst ends.
TEST(LogMessage, RepeatsWithinASecondAreCounted)
{
    const int FLUSH = -1;
    struct Case {
        const char *name;
        std::vector<Emit> emits;
        std::string expected;
    };
    const std::string at0 = "2024-01-15 12:00:05.0000 ";
    const Case cases[] = {
        {"burst ended by another line",
         {{0, LOG_WARNING, "junk"},
          {100, LOG_WARNING, "junk"},
          {200000, LOG_WARNING, "junk"},
          {300000, LOG_WARNING, "junk"},
          {400000, LOG_INFO, "other"}},
         at0 + "[-] junk\n"
               "2024-01-15 12:00:05.0400 [-] Last message repeated 3 times\n"
               "2024-01-15 12:00:05.0400 [+] other\n"},
        {"a second apart: both written, nothing counted",
         {{0, LOG_INFO, "tick"}, {1000000, LOG_INFO, "tick"}},
         at0 + "[+] tick\n2024-01-15 12:00:06.0000 [+] tick\n"},
        {"the same line after its second: count first, then the line again",
         {{0, LOG_INFO, "a"}, {500000, LOG_INFO, "a"}, {1200000, LOG_INFO, "a"}},
         at0 + "[+] a\n"
               "2024-01-15 12:00:06.0200 [+] Last message repeated 1 times\n"
               "2024-01-15 12:00:06.0200 [+] a\n"},
        {"same text, other level",
         {{0, LOG_INFO, "x"}, {10, LOG_ERROR, "x"}},
         at0 + "[+] x\n" + at0 + "[!] x\n"},
        {"flush: not within the second, then the count once",
         {{0, LOG_ERROR, "e"},
          {300000, LOG_ERROR, "e"},
          {800000, FLUSH, nullptr},
          {1100000, FLUSH, nullptr},
          {1150000, FLUSH, nullptr},
          {1200000, LOG_ERROR, "e"}},
         at0 + "[!] e\n"
               "2024-01-15 12:00:06.0100 [!] Last message repeated 1 times\n"
               "2024-01-15 12:00:06.0200 [!] e\n"},
        {"clock set back ends the burst",
         {{500000, LOG_INFO, "b"}, {0, LOG_INFO, "b"}},
         "2024-01-15 12:00:05.0500 [+] b\n" + at0 + "[+] b\n"},
        {"lines that differ are all written",
         {{0, LOG_INFO, "a"}, {1, LOG_INFO, "b"}, {2, LOG_INFO, "a"}},
         at0 + "[+] a\n" + at0 + "[+] b\n" + at0 + "[+] a\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_emits(c.emits), c.expected) << c.name;
    }
}

std::atomic<int64_t> shared_time_us{0};
int64_t read_shared_time()
{
    return shared_time_us.load();
}

// Threads logging the same line at once: every message is either a line or
// counted in a count line.
TEST(LogMessage, RepeatsFromManyThreadsAreAllAccountedFor)
{
    constexpr int THREADS = 4;
    constexpr int EACH = 2000;
    shared_time_us = BASE_SECONDS * 1000000;
    test_clock_set_wall(read_shared_time);
    StderrCapture capture;
    stderr_capture_begin(capture);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) {
                if (t == 0 && i % 500 == 0) {
                    shared_time_us += 400000; // the seconds go by meanwhile
                }
                log_message(LOG_WARNING, LOG_CAT_GENERAL, "flood");
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    shared_time_us += 2000000;
    log_flush_repeats();
    std::string out = stderr_capture_end(capture);
    test_clock_set_wall(nullptr);

    int lines = 0;
    long counted = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_GT(line.size(), 30u) << line;
        std::string text = line.substr(29);
        if (text == "flood") {
            ++lines;
        } else {
            unsigned n = 0;
            ASSERT_EQ(std::sscanf(text.c_str(), "Last message repeated %u times", &n), 1) << line;
            counted += n;
        }
    }
    EXPECT_EQ(lines + counted, THREADS * EACH);
    EXPECT_LE(lines, 12); // one per 0.4 s step at most, where ~8000 came
}

#ifndef _WIN32
// Standard error as a Linux stream: the journal's socket, a pipe whose
// reader went away.

std::string stream_id(int fd)
{
    struct stat st {
    };
    fstat(fd, &st);
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Under systemd, standard error is a stream socket named by JOURNAL_STREAM:
// each line then carries its syslog priority; anywhere else it does not.
TEST(LogMessage, JournalStreamLinesCarryThePriority)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    struct Case {
        const char *name;
        std::string stream; // JOURNAL_STREAM; empty: unset
        bool journal;
        std::string expected;
    };
    const std::string t = "2024-01-15 12:00:05.0042 ";
    const Case cases[] = {
        {"the journal", stream_id(pair[0]), true,
         "<3>" + t + "[!] e\n<4>" + t + "[-] w\n<6>" + t + "[+] i\n<6>" + t + "[+] n 7\n"},
        {"another file's identity", stream_id(STDIN_FILENO), false,
         t + "[!] e\n" + t + "[-] w\n" + t + "[+] i\n" + t + "[+] n 7\n\n"},
        {"not set", "", false, t + "[!] e\n" + t + "[-] w\n" + t + "[+] i\n" + t + "[+] n 7\n\n"},
        {"malformed", "12", false,
         t + "[!] e\n" + t + "[-] w\n" + t + "[+] i\n" + t + "[+] n 7\n\n"},
    };
    fake_time = LogTime{BASE_SECONDS, 42000};
    test_clock_set_wall(read_fake_time);
    for (const Case &c : cases) {
        log_reset_repeats();
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        dup2(pair[0], STDERR_FILENO);
        if (c.stream.empty()) {
            unsetenv("JOURNAL_STREAM");
        } else {
            setenv("JOURNAL_STREAM", c.stream.c_str(), 1);
        }
        bool journal = log_detect_journal();
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "e");
        log_message(LOG_WARNING, LOG_CAT_GENERAL, "w");
        log_message(LOG_INFO, LOG_CAT_GENERAL, "i");
        // The empty line of a format ending in a newline is no journal entry.
        log_message(LOG_INFO, LOG_CAT_GENERAL, "n %d\n", 7);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        unsetenv("JOURNAL_STREAM");
        log_detect_journal();

        std::string got;
        char buffer[4096];
        while (got.size() < c.expected.size()) {
            ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(journal, c.journal) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
    }
    test_clock_set_wall(nullptr);
    close(pair[0]);
    close(pair[1]);
}

// A reader that went away: the write fails (EPIPE, SIGPIPE ignored as the
// service does) and the caller carries on; the next line is tried again.
TEST(LogMessage, FailedWriteIsForgotten)
{
    auto old = std::signal(SIGPIPE, SIG_IGN);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    log_reset_repeats();
    for (int i = 0; i < 100; ++i) {
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "nobody reads %d", i);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipe_fds[1]);
    std::signal(SIGPIPE, old);
    EXPECT_EQ(std::ferror(stderr), 0);

    StderrCapture capture;
    stderr_capture_begin(capture);
    log_message(LOG_INFO, LOG_CAT_GENERAL, "after");
    std::string out = stderr_capture_end(capture);
    EXPECT_NE(out.find("[+] after\n"), std::string::npos);
}

#endif // _WIN32

TEST(LogMessage, ErrnoNames)
{
    EXPECT_STREQ(log_errno_name(EADDRINUSE), "EADDRINUSE");
    EXPECT_STREQ(log_errno_name(EPERM), "EPERM");
    EXPECT_STREQ(log_errno_name(100000), "unknown");
}

} // namespace
