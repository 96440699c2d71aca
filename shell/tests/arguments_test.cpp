/*
 * Tests ArgReader, which reads one key of a command's Arguments as a requested type and reports
 * failures as text naming the key, the command and what was found. Each test builds Arguments from
 * parsed JSON, JSON built in code, a bytes payload or nothing, then checks either the value read
 * or the exact error text. The expected texts pin the wording of describe_json too, such as "the
 * integer -1", "an array" or a shortened long string.
 */
#include "shell/arguments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace shell {
namespace {

using nlohmann::json;

// Every ArgReader error about a key starts with this text, e.g. prefix("id", "cmd") gives `invalid
// argument "id" for command "cmd": `.
std::string prefix(const char* key, const char* command) {
    return std::string("invalid argument \"") + key + "\" for command \"" + command + "\": ";
}

// Reads `key` as T and expects a failure. On an unexpected success it returns an empty string, so
// the caller's EXPECT_EQ fails as well and shows the mismatch.
template <class T>
std::string error_of(const Arguments& args, const char* key, const char* command = "cmd") {
    Result<T> got = ArgReader(command, args).get<T>(key);
    EXPECT_FALSE(got) << key;
    return got ? std::string() : got.error().text;
}

// Parsed integers are typed by how they are written, so 5.0 and 1e3 are floats and are rejected
// even though their values are whole.
TEST(ArgReader, ReadsUnsignedIntegersOnlyWhenWrittenAsIntegersInRange) {
    const json args = json::parse(R"({
        "zero": 0, "max64": 18446744073709551615, "over64": 18446744073709551616,
        "max16": 65535, "over16": 65536, "negative": -1, "fraction": 1.5, "whole_float": 5.0,
        "exponent": 1e3, "text": "5", "nothing": null, "yes": true, "list": [1], "map": {}
    })");
    const Arguments a = Arguments::json(args);
    const ArgReader reader("get_exchange", a);
    EXPECT_EQ(*reader.get<std::uint64_t>("zero"), 0u);
    EXPECT_EQ(*reader.get<std::uint64_t>("max64"), UINT64_MAX);
    EXPECT_EQ(*reader.get<std::uint16_t>("max16"), 65535u);
    EXPECT_EQ(*reader.get<std::uint16_t>("zero"), 0u);

    struct Case {
        const char* key;
        std::string found;
    };
    // 18446744073709551616 is one past UINT64_MAX and does not fit a JSON integer, so it parses as
    // a float. That is why it is described as "the number 1.8446744073709552e+19" rather than as
    // an integer.
    const Case u64_cases[] = {
        {"over64", "the number 1.8446744073709552e+19"},
        {"negative", "the integer -1"},
        {"fraction", "the number 1.5"},
        {"whole_float", "the number 5.0"},
        {"exponent", "the number 1000.0"},
        {"text", "the string \"5\""},
        {"nothing", "null"},
        {"yes", "the boolean true"},
        {"list", "an array"},
        {"map", "an object"},
    };
    for (const auto& c : u64_cases) {
        EXPECT_EQ(error_of<std::uint64_t>(a, c.key, "get_exchange"),
                  prefix(c.key, "get_exchange") + "expected an unsigned 64-bit integer, found " +
                      c.found);
    }
    // The found text differs per key, so this loop checks only the shared start of each message.
    // The next check pins one message in full.
    for (const char* key : {"over16", "negative", "fraction", "text", "nothing"}) {
        EXPECT_NE(
            error_of<std::uint16_t>(a, key, "set_port")
                .find(prefix(key, "set_port") + "expected an unsigned 16-bit integer, found "),
            std::string::npos)
            << key;
    }
    // 65536 is a valid integer, just one past the 16-bit maximum, so it is described as an integer
    // rather than a number.
    EXPECT_EQ(error_of<std::uint16_t>(a, "over16", "set_port"),
              prefix("over16", "set_port") +
                  "expected an unsigned 16-bit integer, found the integer 65536");
}

// Values built in code are stored as signed integers, while parsed non-negative ones are stored as
// unsigned. Both kinds must be accepted the same way, and a negative one is still rejected for an
// unsigned target.
TEST(ArgReader, ReadsIntegersBuiltInCodeLikeParsedOnes) {
    const Arguments a = Arguments::json({{"id", 5}, {"minus", -5}});
    EXPECT_EQ(*ArgReader("cmd", a).get<std::uint64_t>("id"), 5u);
    EXPECT_EQ(*ArgReader("cmd", a).get<std::uint16_t>("id"), 5u);
    EXPECT_EQ(error_of<std::uint64_t>(a, "minus"),
              prefix("minus", "cmd") + "expected an unsigned 64-bit integer, found the integer -5");
}

TEST(ArgReader, ReadsOtherTypes) {
    const Arguments a = Arguments::json(json::parse(
        R"({"s": "text", "b": false, "d": 2.5, "i": -7, "big": 4294967296, "v": {"k": [1, null]}})"));
    const ArgReader reader("cmd", a);
    EXPECT_EQ(*reader.get<std::string>("s"), "text");
    EXPECT_EQ(*reader.get<bool>("b"), false);
    EXPECT_EQ(*reader.get<double>("d"), 2.5);
    // Any integer is readable as double. A signed target takes -7, and an unsigned 32-bit one
    // refuses it.
    EXPECT_EQ(*reader.get<double>("i"), -7.0);
    EXPECT_EQ(*reader.get<std::int64_t>("i"), -7);
    EXPECT_EQ(*reader.get<std::int32_t>("i"), -7);
    EXPECT_FALSE(reader.get<std::uint32_t>("i"));
    // 4294967296 is 2^32, one past both 32-bit ranges, so both the unsigned and the signed read
    // fail with the integer shown.
    EXPECT_EQ(error_of<std::uint32_t>(a, "big"),
              prefix("big", "cmd") +
                  "expected an unsigned 32-bit integer, found the integer "
                  "4294967296");
    EXPECT_EQ(error_of<std::int32_t>(a, "big"),
              prefix("big", "cmd") +
                  "expected a signed 32-bit integer, found the integer "
                  "4294967296");
    EXPECT_EQ(*reader.get<json>("v"), json::parse(R"({"k": [1, null]})"));
    EXPECT_EQ(error_of<std::string>(a, "b"),
              prefix("b", "cmd") + "expected a string, found the boolean false");
    EXPECT_EQ(error_of<bool>(a, "s"),
              prefix("s", "cmd") + "expected a boolean, found the string \"text\"");
}

// Reading as json returns the stored value unchanged. A present key whose value is null is not
// treated as missing.
TEST(ArgReader, AnyParsedValueIsTakenAsItIs) {
    const Arguments a = Arguments::json(json::parse(R"({"n": null, "routes": [{"prefix": "x"}]})"));
    EXPECT_EQ(*ArgReader("cmd", a).get<json>("n"), json(nullptr));
    EXPECT_EQ(ArgReader("cmd", a).get<json>("routes")->size(), 1u);
}

// No arguments, null arguments, an empty object and a key differing only in case all give the same
// missing-key text. Arguments that are not an object give a different error.
TEST(ArgReader, MissingKeysNameTheKeyAndTheCommand) {
    const std::string missing =
        prefix("id", "get_exchange") + "command get_exchange is missing the required key \"id\"";
    EXPECT_EQ(error_of<std::uint64_t>(Arguments(), "id", "get_exchange"), missing);
    EXPECT_EQ(error_of<std::uint64_t>(Arguments::json(json(nullptr)), "id", "get_exchange"),
              missing);
    EXPECT_EQ(error_of<std::uint64_t>(Arguments::json(json::object()), "id", "get_exchange"),
              missing);
    EXPECT_EQ(error_of<std::uint64_t>(Arguments::json({{"ID", 1}}), "id", "get_exchange"), missing);
    EXPECT_EQ(error_of<std::uint64_t>(Arguments::json(json::array({1})), "id", "get_exchange"),
              prefix("id", "get_exchange") + "expected the arguments as an object, found an array");
}

// A bytes payload can only be read through bytes(). Reading a key from it fails, and the raw bytes
// come back intact, NUL included.
TEST(ArgReader, ABytesPayloadIsNotAValue) {
    const Arguments a = Arguments::bytes(std::string("\0\1\2", 3));
    EXPECT_EQ(error_of<json>(a, "routes", "set_routes"),
              prefix("routes", "set_routes") +
                  "command set_routes expected a value for the key \"routes\" but the call "
                  "carried a bytes payload");
    EXPECT_EQ(*ArgReader("upload", a).bytes(), std::string("\0\1\2", 3));
    Result<std::string> none = ArgReader("upload", Arguments()).bytes();
    ASSERT_FALSE(none);
    // With no key involved, this error uses the command-level prefix "invalid arguments for
    // command".
    EXPECT_EQ(none.error().text,
              "invalid arguments for command \"upload\": command upload expected a bytes payload "
              "but the call carried no arguments");
    // JSON arguments are not a bytes payload.
    EXPECT_FALSE(ArgReader("upload", Arguments::json({{"a", 1}})).bytes());
}

// get_with passes the raw value to the converter. The converter's own error text is appended after
// the usual key prefix.
TEST(ArgReader, ConvertersGiveTheReason) {
    const Arguments a = Arguments::json({{"port", 80}});
    auto even = [](const json& v) -> Result<int> {
        if (v.is_number_integer() && v.get<int>() % 2 == 0) {
            return v.get<int>();
        }
        return Error{"expected an even number"};
    };
    EXPECT_EQ(*ArgReader("cmd", a).get_with<int>("port", even), 80);
    const Arguments odd = Arguments::json({{"port", 81}});
    Result<int> got = ArgReader("cmd", odd).get_with<int>("port", even);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, prefix("port", "cmd") + "expected an even number");
}

// A 200-character string is described by its first 63 characters followed by an ellipsis, still
// inside the quotes.
TEST(DescribeJson, LongStringsAreShortened) {
    const std::string text = describe_json(json(std::string(200, 'x')));
    EXPECT_EQ(text, "the string \"" + std::string(63, 'x') + "…\"");
}

}  // namespace
}  // namespace shell
