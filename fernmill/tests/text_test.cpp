#include "fernmill/text.hpp"

#include <gtest/gtest.h>

namespace fernmill {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(DecodeLossy, ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Kept by hand: each hex escape ends where its literal does.
    // clang-format off
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\x80" "b", "a" + R + "b"},
        {"\xC3", R},                             // truncated two-byte sequence
        {"\xE2\x82", R},                         // truncated three-byte: one replacement
        {"\xE2\x82" "A", R + "A"},
        {"\xF0\x9F\x98", R},                     // truncated four-byte: one replacement
        {"\xC0\xAF", R + R},                     // overlong lead and stray continuation
        {"\xED\xA0\x80", R + R + R},             // surrogate: ED takes only 80..9F
        {"\xE0\x80\x80", R + R + R},             // overlong three-byte
        {"\xF4\x90\x80\x80", R + R + R + R},     // above U+10FFFF
        {"\xF5" "a", R + "a"},
        {"\xFF\xFE", R + R},
        {"\xE2\x28\xA1", R + "(" + R},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("h\xC3\xA9llo"), 5u);
    EXPECT_EQ(count_code_points("\xE2\x80\xA2\xF0\x9F\x98\x80"), 2u);
}

TEST(UnicodeSpace, TrimsAndTestsBlankness) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
    EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_EQ(trim_unicode_space("\xC2\xA0 [DONE]\r\n"), "[DONE]");
    EXPECT_EQ(trim_unicode_space("\xC2\xA9"), "\xC2\xA9");  // a non-space two-byte character
    EXPECT_EQ(trim_unicode_space("a\xE2\x80\x80"), "a");
}

}  // namespace
}  // namespace fernmill
