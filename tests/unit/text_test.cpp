#include <gtest/gtest.h>

#include "slm_updater/text.hpp"

namespace slm {
namespace text_test {

TEST(Utf8, SanitizeTable) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"Q7K-05-M220", "Q7K-05-M220"},
        {"日本語 ✅🎉", "日本語 ✅🎉"},
        {"[exec touch /tmp/x] $env(HOME) { \\", "[exec touch /tmp/x] $env(HOME) { \\"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xE6\x97", R},                      // truncated at the end
        {"\xE6\x97x", R + "x"},
        {std::string("a\0b", 3), "a" + R + "b"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(sanitize_utf8(in), want) << in;
}

}  // namespace text_test
}  // namespace slm
