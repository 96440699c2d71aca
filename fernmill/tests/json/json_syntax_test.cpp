/*
 * Tests the low-level JSON helpers used by the writers and readers: integer, float and string
 * writers that append to a std::string, an escape decoder that reports why an escape fails and
 * where it stopped, and the white-space test. Float output is checked against fixed cases and
 * against 20000 random bit patterns that must read back through strtod. String output is compared
 * with a byte-by-byte reference for a special byte at every offset.
 */
#include "fernmill/json_syntax.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fernmill {
namespace {

// float_text and string_text start from an empty buffer, so the result is exactly what the writer
// appended.
std::string float_text(double v) {
    std::string out;
    write_json_float(out, v);
    return out;
}

std::string string_text(std::string_view s) {
    std::string out;
    write_json_string(out, s);
    return out;
}

// The integers of the records, the configuration and the payload reader's compact form.
TEST(JsonInteger, WritesDecimalDigitsWithTheSignOfNegativeOnes) {
    // The buffer starts with "[" so each expectation also shows the writer appends after existing
    // text.
    auto text = [](auto v) {
        std::string out = "[";
        write_json_integer(out, v);
        return out;
    };
    EXPECT_EQ(text(std::uint64_t{0}), "[0");
    EXPECT_EQ(text(std::numeric_limits<std::uint64_t>::max()), "[18446744073709551615");
    // The minimum int64 has no positive counterpart, yet it is written with its sign and all 19
    // digits.
    EXPECT_EQ(text(std::numeric_limits<std::int64_t>::min()), "[-9223372036854775808");
    EXPECT_EQ(text(std::int64_t{-1}), "[-1");
    EXPECT_EQ(text(std::uint16_t{65535}), "[65535");
    EXPECT_EQ(text(std::uint32_t{4096}), "[4096");
}

// Values whose decimal exponent lies from -5 to 15 are written plainly, with ".0" added to whole
// numbers. Others are written in scientific form with a signed exponent and no ".0". Digits are
// the shortest that still identify the double, so 0.1 stays 0.1. NaN and both infinities become
// null.
TEST(JsonFloat, FollowsThePlainAndScientificRule) {
    struct Case {
        double value;
        const char* text;
    };
    // 123456789012345.6 has exponent 14 and stays plain, while 1e16 switches to scientific.
    // 0.000012345 has exponent -5 and stays plain, while 1e-6 switches.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.0, "12.0"},
        {1234.5, "1234.5"},
        {-1.5, "-1.5"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e300, "2.5e+300"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text) << c.text;
    }
}

TEST(JsonFloat, ReadsBackToTheSameDouble) {
    // Random 64-bit patterns include subnormals, NaNs with payloads and both infinities. The fixed
    // seed makes any failure repeatable.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        const std::string text = float_text(v);
        if (!std::isfinite(v)) {
            EXPECT_EQ(text, "null");
            continue;
        }
        // strtod must give back the identical double, so the writer drops no digit the value
        // needs.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        // Plain notation always carries a point; scientific has an explicit exponent sign.
        const auto e = text.find('e');
        if (e == std::string::npos) {
            EXPECT_NE(text.find('.'), std::string::npos) << text;
        } else {
            EXPECT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
            // text[e + 2] is the first exponent digit. It is never 0, so exponents are not
            // zero-padded.
            EXPECT_NE(text[e + 2], '0') << text;
        }
    }
}

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"h\xC3\xA9llo \xE2\x80\x93 \xF0\x9F\x98\x80",
         "\"h\xC3\xA9llo \xE2\x80\x93 \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_text(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// The word-at-a-time scan must find an escape at every offset of every length.
TEST(JsonString, FindsEscapesAtEveryOffset) {
    // reference applies the same rules one byte at a time and serves as the model for the faster
    // writer.
    auto reference = [](std::string_view s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            const char* named = c == '\b'   ? "\\b"
                                : c == '\t' ? "\\t"
                                : c == '\n' ? "\\n"
                                : c == '\f' ? "\\f"
                                : c == '\r' ? "\\r"
                                            : nullptr;
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (named) {
                out += named;
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    };
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f'};
    // Every length from 1 to 40 and every offset in it is tried with each of the five special
    // bytes: 820 positions times 5 gives 4100 strings.
    for (std::size_t len = 1; len <= 40; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (char special : specials) {
                std::string s(len, 'x');
                s[at] = special;
                if (at + 3 < len) {
                    s[at + 3] = '\xC3';  // high bytes near an escape are copied unchanged
                }
                // ASSERT stops at the first mismatch instead of reporting thousands of related
                // failures.
                ASSERT_EQ(string_text(s), reference(s)) << len << " " << at;
            }
        }
    }
}

// Both readers (the payload reader and the configuration reader) decode escapes here.
TEST(JsonEscape, DecodesEachEscapeOrSaysWhyNot) {
    struct Case {
        std::string in;  // after the backslash
        JsonEscape want;
        std::string out;       // appended when it decodes
        std::size_t stop = 0;  // where `p` stops, counted from the start
    };
    const Case cases[] = {
        {"\"", JsonEscape::ok, "\"", 1},
        {"\\", JsonEscape::ok, "\\", 1},
        {"/", JsonEscape::ok, "/", 1},
        {"b", JsonEscape::ok, "\b", 1},
        {"f", JsonEscape::ok, "\f", 1},
        {"n", JsonEscape::ok, "\n", 1},
        {"r", JsonEscape::ok, "\r", 1},
        {"tx", JsonEscape::ok, "\t", 1},
        {"u00e9", JsonEscape::ok, "\xC3\xA9", 5},
        {"u20AC!", JsonEscape::ok, "\xE2\x82\xAC", 5},
        {"u0000", JsonEscape::ok, std::string(1, '\0'), 5},
        {"ud83d\\ude00", JsonEscape::ok, "\xF0\x9F\x98\x80", 11},
        {"", JsonEscape::end_of_input, "", 0},
        {"u12", JsonEscape::end_of_input, "", 3},
        {"ud83d\\ude0", JsonEscape::end_of_input, "", 10},
        {"x", JsonEscape::bad_escape, "", 1},
        {"U0041", JsonEscape::bad_escape, "", 1},
        {"u12g4", JsonEscape::bad_hex, "", 3},
        {"ud83d\\uzz00", JsonEscape::bad_hex, "", 7},
        {"udc00", JsonEscape::lone_trailing_surrogate, "", 5},
        {"ud83d", JsonEscape::lone_leading_surrogate, "", 5},
        {"ud83dx", JsonEscape::lone_leading_surrogate, "", 5},
        {"ud83d\\u0041", JsonEscape::lone_leading_surrogate, "", 11},
    };
    for (const auto& c : cases) {
        std::string out = "<";
        const char* p = c.in.data();
        EXPECT_EQ(decode_json_escape(p, c.in.data() + c.in.size(), &out), c.want) << c.in;
        EXPECT_EQ(out, "<" + c.out) << c.in;
        EXPECT_EQ(static_cast<std::size_t>(p - c.in.data()), c.stop) << c.in;
        // Without a text to append to, only the check remains.
        const char* q = c.in.data();
        EXPECT_EQ(decode_json_escape(q, c.in.data() + c.in.size(), nullptr), c.want) << c.in;
    }
}

// All 256 byte values are checked, so form feed, vertical tab and every high byte are not white
// space.
TEST(JsonSyntax, OnlyFourBytesAreWhiteSpace) {
    for (int c = 0; c < 256; ++c) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        EXPECT_EQ(is_json_space(static_cast<char>(c)), space) << c;
    }
}

}  // namespace
}  // namespace fernmill
