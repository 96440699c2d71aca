/*
 * Tests parse_page_message, which turns the text a page sends into a command name and its
 * Arguments, and decode_base64, which it uses for binary payloads. Arguments hold either JSON
 * taken from "args" or raw bytes decoded from a base64 "bytes" string. Every failure comes back as
 * a Result error with a fixed sentence that the tests compare exactly.
 */
#include "page_message.hpp"

#include <gtest/gtest.h>

namespace shell::detail {
namespace {

using nlohmann::json;

TEST(PageMessage, CarriesTheCommandAndItsArguments) {
    Result<PageMessage> m = parse_page_message(R"({"cmd":"set_port","args":{"port":8788}})");
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->command, "set_port");
    ASSERT_NE(m->args.json(), nullptr);
    EXPECT_EQ(*m->args.json(), json({{"port", 8788}}));

    // An explicit null and a missing args key both yield none, so a handler cannot tell them
    // apart.
    for (const char* none : {R"({"cmd":"get_status","args":null})", R"({"cmd":"get_status"})"}) {
        Result<PageMessage> n = parse_page_message(none);
        ASSERT_TRUE(n) << none;
        EXPECT_TRUE(n->args.is_none()) << none;
    }
    Result<PageMessage> list = parse_page_message(R"({"cmd":"x","args":[1,2]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list->args.json(), json::array({1, 2}));
}

TEST(PageMessage, CarriesABytesPayload) {
    Result<PageMessage> m = parse_page_message(R"({"cmd":"upload","bytes":"AP8HCQ=="})");
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_NE(m->args.bytes(), nullptr);
    EXPECT_EQ(*m->args.bytes(), std::string("\x00\xff\x07\x09", 4));
    Result<PageMessage> bad = parse_page_message(R"({"cmd":"upload","bytes":"not base64!"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "the page sent a bytes payload that is not base64");
    // A bytes field that is not a string is refused too; only its failure is checked, not its
    // text.
    EXPECT_FALSE(parse_page_message(R"({"cmd":"upload","bytes":5})"));
}

TEST(PageMessage, RejectsWhatTheBridgeNeverSends) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Any text that is not one complete JSON object, including an object followed by trailing
    // text, gets the first message; a missing or non-string cmd gets the second.
    const Case cases[] = {
        {"", "the page sent a call that is not a JSON object"},
        {"not json", "the page sent a call that is not a JSON object"},
        {"[1]", "the page sent a call that is not a JSON object"},
        {R"({"cmd":"x"} trailing)", "the page sent a call that is not a JSON object"},
        {R"({"args":{}})", "the page sent a call without a command name"},
        {R"({"cmd":5})", "the page sent a call without a command name"},
    };
    for (const auto& c : cases) {
        Result<PageMessage> m = parse_page_message(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().text, c.error) << c.text;
    }
}

TEST(PageMessage, LimitsTheNestingOfArguments) {
    // Builds args made of depth opening brackets followed by depth closing ones, so depth
    // max_argument_depth passes and one level more fails with the message naming 128.
    auto nested = [](int depth) {
        return R"({"cmd":"x","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(parse_page_message(nested(max_argument_depth)));
    Result<PageMessage> deep = parse_page_message(nested(max_argument_depth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text, "the call's arguments are nested more than 128 levels deep");
    // Unbalanced input 100000 levels deep must also be refused.
    EXPECT_FALSE(parse_page_message(R"({"cmd":"x","args":)" + std::string(100000, '[')));
}

TEST(Base64, DecodesTheStandardAlphabetWithPadding) {
    const std::pair<const char*, std::string> good[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"AP8HCQ==", std::string("\x00\xff\x07\x09", 4)},
        {"+/8=", "\xfb\xff"},
    };
    for (const auto& [in, out] : good) {
        EXPECT_EQ(decode_base64(in), out) << in;
    }
    // Rejected forms: lengths that are not a multiple of four, misplaced or excess padding,
    // padding in the middle, the URL-safe characters - and _, and spaces.
    for (const char* bad : {"Y", "YQ", "YQ=", "Y===", "=YQ=", "YQ==YQ==", "YW-j", "YW_j", "YW j"}) {
        EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace shell::detail
