// Captures what the code under test writes to standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "diag/log.h"

struct StderrCapture {
    int saved_fd = -1;
    FILE *file = nullptr;
};

inline void stderr_capture_begin(StderrCapture &capture)
{
    // Each capture starts a log of its own: no repeat is folded into a line
    // that an earlier case wrote.
    log_reset_repeats();
    std::fflush(stderr);
    capture.file = std::tmpfile();
    capture.saved_fd = dup(STDERR_FILENO);
    dup2(fileno(capture.file), STDERR_FILENO);
}

inline std::string stderr_capture_end(StderrCapture &capture)
{
    std::fflush(stderr);
    dup2(capture.saved_fd, STDERR_FILENO);
    close(capture.saved_fd);
    std::string text;
    std::rewind(capture.file);
    char chunk[4096];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, capture.file)) > 0) {
        text.append(chunk, count);
    }
    std::fclose(capture.file);
    return text;
}
