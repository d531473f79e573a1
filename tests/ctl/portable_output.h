// The tool's output as the tests read it, on Linux and on Windows.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// What a function writes to a FILE, as a string. A temporary file rather
// than open_memstream, which Windows' C library does not have.
template <typename Write> std::string captured_output(Write write)
{
    FILE *out = std::tmpfile();
    if (out == nullptr) {
        ADD_FAILURE() << "tmpfile failed, errno " << errno;
        return {};
    }
    write(out);
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char chunk[4096];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, out)) > 0) {
        text.append(chunk, count);
    }
    std::fclose(out);
    return text;
}

// An error number as the tool shows it: the C library's text, then the
// negative number. glibc's text is spelt out for Linux; Windows' C runtime
// has its own numbers and texts (and none for the socket errors).
inline std::string error_shown(const char *glibc_text, int number)
{
#ifdef _WIN32
    static_cast<void>(glibc_text);
    return std::string(std::strerror(number)) + " (" + std::to_string(-number) + ")";
#else
    return std::string(glibc_text) + " (" + std::to_string(-number) + ")";
#endif
}
