/*
 * Tests parse_json, the reader that accepts exactly one JSON document: which texts it takes or
 * refuses, how it types numbers, how it orders and merges object keys, and its nesting limit. The
 * two helpers build arrays or objects nested to a chosen depth, so the limit can be probed exactly
 * at its boundary and far beyond it.
 */
#include <string>

#include <gtest/gtest.h>

#include "fernmill/decode.hpp"

namespace fernmill {
namespace {

using nlohmann::json;

// Writes depth open brackets and then depth close brackets. Depth 2 gives "[[]]", so depth counts
// open containers and the innermost array is empty.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps the literal 1 in depth objects, each keyed "a", and appends all closing braces after the
// value. Depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) {
        s += "{\"a\":";
    }
    s += "1";
    s += std::string(depth, '}');
    return s;
}

TEST(ParseJson, AcceptsOneDocumentWithWhiteSpaceAround) {
    struct Case {
        std::string_view text;
        bool parses;
    };
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{\"a\":1}\n ", true},
        {"\"x\"", true},
        {"null", true},
        {"12", true},
        {"[1,2]", true},
        {"", false},
        {"   ", false},
        {"{} x", false},
        {"{}{}", false},
        {"1 2", false},
        {"{\"a\":1,}", false},
        {"[1,]", false},
        {"{'a':1}", false},
        {"NaN", false},
        {"Infinity", false},
        {"01", false},
        {"{} // comment", false},
        {"/* c */ {}", false},
        {"1e400", false},  // beyond a double
        {"-1e400", false},
        {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not white space
        {"\"\xFF\"", false},        // invalid UTF-8 inside a string
        {"\"\xC3\"", false},        // truncated sequence
        {"\"\\ud800\"", false},     // lone surrogate escape
        {"\"\\ud83d\\ude00\"", true},
        {"\"h\xC3\xA9llo\"", true},
        {"\x0C{}", false},                         // form feed is not JSON white space
        {"\"a\nb\"", false},                       // raw control character inside a string
        {std::string_view("{}\0junk", 7), false},  // a NUL does not end the text
        {std::string_view("{} \0", 4), false},
    };
    for (const auto& c : cases) {
        // Only acceptance is checked here, not the parsed value.
        EXPECT_EQ(parse_json(c.text).has_value(), c.parses) << c.text;
    }
}

TEST(ParseJson, KeepsNumberKindsApart) {
    // max is exactly 2^64-1 and big is one past it; low is one below the smallest signed 64-bit
    // value. Both out-of-range integers become doubles rather than failing. tiny underflows to
    // zero, while 1e400 in the table above is refused.
    auto v = parse_json(R"({"u":12,"f":12.0,"z":-0,"n":-1,"e":1e2,"max":18446744073709551615,)"
                        R"("big":18446744073709551616,"low":-9223372036854775809,"tiny":1e-400})");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_TRUE((*v)["f"].is_number_float());
    // The minus sign makes -0 a signed integer, even though its value is zero.
    EXPECT_FALSE((*v)["z"].is_number_unsigned());
    EXPECT_TRUE((*v)["z"].is_number_integer());
    EXPECT_FALSE((*v)["n"].is_number_unsigned());
    EXPECT_TRUE((*v)["e"].is_number_float());
    EXPECT_TRUE((*v)["max"].is_number_unsigned());
    EXPECT_EQ((*v)["max"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_TRUE((*v)["low"].is_number_float());
    EXPECT_TRUE((*v)["tiny"].is_number_float());
    EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
}

TEST(ParseJson, SortsKeysByBytesAndKeepsTheLastRepeatedKey) {
    auto v = parse_json(R"({"b":1,"a":{"x":1},"\u00e9":2,"Z":3,"a":[2]})");
    ASSERT_TRUE(v);
    std::string keys;
    for (auto it = v->begin(); it != v->end(); ++it) {
        keys += it.key() + ",";
    }
    // Keys sort by raw bytes: uppercase Z sorts before every lowercase key, and the two-byte UTF-8
    // é comes last.
    EXPECT_EQ(keys, "Z,a,b,\xC3\xA9,");
    // The later "a" replaced the object {"x":1} but still holds a's place in key order.
    EXPECT_EQ((*v)["a"], json::array({2}));
}

TEST(ParseJson, LimitsNestingTo128Levels) {
    EXPECT_TRUE(parse_json(nested_arrays(128)));
    EXPECT_FALSE(parse_json(nested_arrays(129)));
    EXPECT_TRUE(parse_json(nested_objects(128)));
    EXPECT_FALSE(parse_json(nested_objects(129)));
    // Depth is the number of open containers, not of values seen.
    EXPECT_TRUE(parse_json("[" + nested_arrays(127) + "," + nested_arrays(127) + "]"));
    // The second element reaches 1 + 128 = 129 open containers; it is refused even though the
    // sibling before it is shallow.
    EXPECT_FALSE(parse_json("[[]," + nested_arrays(128) + "]"));
}

TEST(ParseJson, RefusesVeryDeepInputWithoutRecursing) {
    // A parse that recursed once per level could exhaust the stack at this depth, so passing means
    // the depth check stops it first.
    EXPECT_FALSE(parse_json(nested_arrays(100000)));
    // Brackets that are never closed must also be refused, not just mismatched ones.
    EXPECT_FALSE(parse_json(std::string(100000, '[')));
    EXPECT_FALSE(parse_json(nested_objects(100000)));
}

}  // namespace
}  // namespace fernmill
