// Helpers of the adapter suites: log capture, skips that CI turns into
// failures, child processes with captured output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag/log.h"

extern char **environ;

namespace adapter_test
{

// Skips, or fails when GW_REQUIRE_PRIVILEGED=1 asks for every test to run.
#define ADAPTER_SKIP_OR_FAIL(why)                                                                  \
    do {                                                                                           \
        const char *require = std::getenv("GW_REQUIRE_PRIVILEGED");                                \
        if (require != nullptr && std::string(require) == "1") {                                   \
            FAIL() << why;                                                                         \
        }                                                                                          \
        GTEST_SKIP() << why;                                                                       \
    } while (0)

// "[m] text" for every log line in the text (the timestamp left out).
inline std::vector<std::string> log_lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        // "YYYY-MM-DD HH:MM:SS.mmmm [m] text"
        constexpr size_t MARKER_AT = 25;
        if (line.size() >= MARKER_AT + 3 && line[MARKER_AT] == '[' && line[MARKER_AT + 2] == ']') {
            lines.push_back(line.substr(MARKER_AT));
        }
    }
    return lines;
}

// Sends fd 2 to a file while it lives; lines() stops and returns them.
class LogCapture
{
  public:
    LogCapture()
    {
        // Each capture starts a log of its own: no repeat is folded into a
        // line that an earlier case wrote.
        log_reset_repeats();
        std::fflush(stderr);
        char name[] = "/tmp/adapter-log-XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        saved_ = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    ~LogCapture()
    {
        stop();
        close(file_);
    }
    std::vector<std::string> lines()
    {
        stop();
        std::string text;
        char buffer[4096];
        lseek(file_, 0, SEEK_SET);
        ssize_t got;
        while ((got = read(file_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        return log_lines_of(text);
    }

  private:
    void stop()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    int file_ = -1;
    int saved_ = -1;
};

struct ProcessResult {
    int exit_code; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

inline std::string read_all(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs argv[0] (searched in PATH) with stdout and stderr captured.
inline ProcessResult run_process(const std::vector<std::string> &argv)
{
    char out_name[] = "/tmp/adapter-out-XXXXXX";
    char err_name[] = "/tmp/adapter-err-XXXXXX";
    int out = mkstemp(out_name);
    int err = mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = -1;
    int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProcessResult result{-1, {}, {}};
    if (spawned == 0) {
        int status = 0;
        waitpid(child, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(out);
    close(err);
    result.out = read_all(out_name);
    result.err = read_all(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

inline bool program_exists(const std::string &name)
{
    return run_process({"sh", "-c", "command -v " + name}).exit_code == 0;
}

// Polls the condition every millisecond for at most the limit.
template <typename Condition> bool wait_until(Condition condition, int limit_ms = 3000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

} // namespace adapter_test
