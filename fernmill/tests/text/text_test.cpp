#include "fernmill/text.hpp"

#include <gtest/gtest.h>

namespace fernmill {
namespace {

const std::string R = "\xEF\xBF\xBD";

// The one UTF-8 rule of the readers and the lossy decoder: how long each sequence is, and
// whether it is well formed.
TEST(Utf8Sequence, MeasuresWellFormedAndMaximalInvalidSequences) {
    struct Case {
        std::string in;
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"a", 1, true},
        {std::string(1, '\0'), 1, true},
        {"\xC3\xA9", 2, true},
        {"\xE2\x82\xAC", 3, true},
        {"\xF0\x9F\x98\x80", 4, true},
        {"\xF4\x8F\xBF\xBF", 4, true},  // U+10FFFF
        {"\xED\x9F\xBF", 3, true},      // U+D7FF, just below the surrogates
        {"\x80", 1, false},
        {"\xC0\xAF", 1, false},  // overlong lead
        {"\xC3", 1, false},
        {"\xC3x", 1, false},
        {"\xE2\x82", 2, false},
        {"\xE2\x82x", 2, false},
        {"\xE0\x80\x80", 1, false},  // overlong three-byte
        {"\xED\xA0\x80", 1, false},  // a surrogate
        {"\xF0\x9F\x98", 3, false},
        {"\xF4\x90\x80\x80", 1, false},  // above U+10FFFF
        {"\xF5\x80", 1, false},
        {"\xFF", 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Sequence s = utf8_sequence(c.in.data(), c.in.data() + c.in.size());
        EXPECT_EQ(s.length, c.length) << testing::PrintToString(c.in);
        EXPECT_EQ(s.valid, c.valid) << testing::PrintToString(c.in);
    }
}

// Shown as they are in a header value, and usable as an upstream base: one rule for both.
TEST(VisibleAscii, IsPrintableAsciiAndTab) {
    EXPECT_TRUE(is_visible_ascii(""));
    EXPECT_TRUE(is_visible_ascii("Bearer sk-123 ~!\t"));
    for (int c = 0; c < 256; ++c) {
        const bool visible = c == '\t' || (c >= 0x20 && c <= 0x7e);
        EXPECT_EQ(is_visible_ascii(std::string("a") + static_cast<char>(c)), visible) << c;
    }
}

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
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xC3", R},      // truncated two-byte sequence
        {"\xE2\x82", R},  // truncated three-byte: one replacement
        {"\xE2\x82"
         "A",
         R + "A"},
        {"\xF0\x9F\x98", R},                  // truncated four-byte: one replacement
        {"\xC0\xAF", R + R},                  // overlong lead and stray continuation
        {"\xED\xA0\x80", R + R + R},          // surrogate: ED takes only 80..9F
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5"
         "a",
         R + "a"},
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

// Long texts are scanned several bytes at a time: a sequence must be seen at every offset.
TEST(DecodeLossy, FindsASequenceAtEveryOffsetOfALongText) {
    struct Case {
        std::string sequence;
        std::string decoded;
        std::size_t code_points;
    };
    const Case cases[] = {
        {"\xC3\xA9", "\xC3\xA9", 1},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
        {"\x80", R, 0},
        {"\xE2\x82", R, 1},
    };
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string in = std::string(at, 'a') + c.sequence + std::string(20 - at, 'b');
            EXPECT_EQ(decode_lossy(in),
                      std::string(at, 'a') + c.decoded + std::string(20 - at, 'b'))
                << at;
            EXPECT_FALSE(is_ascii(in)) << at;
            EXPECT_EQ(count_code_points(in), 20 + c.code_points) << at;
        }
    }
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii(std::string(33, 'x')));
    EXPECT_EQ(count_code_points(std::string(33, 'x')), 33u);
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
