// What the Wireshark tests share: where tshark is and how its output is read.
#pragma once

#include <cstdio>
#include <string>

constexpr const char *TSHARK = "/usr/bin/tshark";

// Standard output of a shell command; empty when it cannot be started.
inline std::string run_shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}
