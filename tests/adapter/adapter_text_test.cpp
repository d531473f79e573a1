// The Windows driver's UTF-16 messages as the log takes them (UTF-8).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "adapter/adapter_state.h"

namespace
{

struct TextCase {
    const char *name;
    std::wstring in; // one UTF-16 code unit per wchar_t
    size_t size;     // room for the output, zero included
    std::string out;
};

std::wstring units(std::initializer_list<uint32_t> list)
{
    std::wstring text;
    for (uint32_t unit : list) {
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

TEST(AdapterText, Utf16MessagesBecomeUtf8)
{
    const TextCase cases[] = {
        {"ascii", units({'o', 'k'}), 16, "ok"},
        {"two bytes", units({0xE9}), 16, "\xC3\xA9"},
        {"three bytes", units({0x20AC}), 16, "\xE2\x82\xAC"},
        {"surrogate pair", units({0xD83D, 0xDE00}), 16, "\xF0\x9F\x98\x80"},
        {"lone high surrogate", units({0xD83D, 'a'}), 16,
         "\xEF\xBF\xBD"
         "a"},
        {"lone low surrogate", units({0xDE00}), 16, "\xEF\xBF\xBD"},
        {"high surrogate at the end", units({'a', 0xD83D}), 16, "a\xEF\xBF\xBD"},
        // Cut at a whole character: the euro sign does not fit behind "ab".
        {"cut", units({'a', 'b', 0x20AC}), 5, "ab"},
        {"exact fit", units({'a', 0x20AC}), 5, "a\xE2\x82\xAC"},
        {"no room", units({'a'}), 1, ""},
    };
    for (const TextCase &c : cases) {
        char out[32];
        std::memset(out, 'x', sizeof out);
        size_t used = adapter_utf8_of_utf16(c.in.c_str(), out, c.size);
        EXPECT_EQ(std::string(out), c.out) << c.name;
        EXPECT_EQ(used, c.out.size()) << c.name;
    }
}

} // namespace
