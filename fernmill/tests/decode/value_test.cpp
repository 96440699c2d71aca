// The capture's payload reader against the general reader: the same texts accepted, the same
// values read, the same increments decoded.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fernmill/decode.hpp"
#include "fernmill/json_syntax.hpp"
#include "reading.hpp"
#include "value.hpp"

namespace fernmill {
namespace {

using decoding::Document;
using decoding::Kind;
using decoding::Value;

// A typed text of a value: kinds apart, object members in key order with the last of repeated
// keys, as the general reader keeps them.
std::string describe(const Value& v) {
    // Builds one text per Value so that two Documents compare equal exactly when they hold the
    // same kinds and values. The i, u and f prefixes keep -0, 0 and 0.0 apart.
    switch (v.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return v.boolean ? "true" : "false";
        case Kind::number_integer:
            return "i" + std::to_string(v.integer);
        case Kind::number_unsigned:
            return "u" + std::to_string(v.unsigned_integer);
        case Kind::number_float: {
            std::string out = "f";
            write_json_float(out, v.floating);
            return out;
        }
        case Kind::string: {
            std::string out = "s";
            write_json_string(out, v.text);
            return out;
        }
        case Kind::array: {
            std::string out = "[";
            // Each element is described in turn; the trailing comma after each is harmless, since
            // both sides are written the same way.
            for (const auto& element : v) {
                out += describe(element) + ",";
            }
            return out + "]";
        }
        case Kind::object: {
            std::vector<const Value*> keys;
            // A container's members lie flat after it. The key k is followed by its value at k +
            // 1, which covers (k + 1)->span slots, so the next key is at k + 1 + span. &v + v.span
            // is one past the object's last slot.
            for (const Value* k = &v + 1; k != &v + v.span; k = k + 1 + (k + 1)->span) {
                keys.push_back(k);
            }
            // A stable sort keeps repeated keys in document order, so the last of each run is the
            // one written last in the text.
            std::stable_sort(keys.begin(), keys.end(),
                             [](const Value* a, const Value* b) { return a->text < b->text; });
            std::string out = "{";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // Skipping any key whose next neighbour is equal keeps only the last of each run.
                // For {"a":1,"a":2,"a":3} only "a":u3 is written.
                if (i + 1 < keys.size() && keys[i + 1]->text == keys[i]->text) {
                    continue;
                }
                std::string key;
                write_json_string(key, keys[i]->text);
                out += key + ":" + describe(*(keys[i] + 1)) + ",";
            }
            return out + "}";
        }
    }
    // Reached only if kind holds a value outside the listed enumerators.
    return "?";
}

// Both readers agree on `text`; returns whether it parsed.
bool expect_same(std::string_view text) {
    // parse_json is the reference and parse_document is the reader under test. They must first
    // agree on whether the text is accepted.
    const auto tree = parse_json(text);
    Document doc;
    const bool parsed = decoding::parse_document(text, doc);
    EXPECT_EQ(parsed, tree.has_value()) << testing::PrintToString(std::string(text));
    // A refused text has no value to compare. Returning false lets callers assert the outcome they
    // expect.
    if (!parsed || !tree) {
        return false;
    }
    Document built;
    // The reference tree is rebuilt in Document form, so both sides pass through the same describe
    // and compact_json.
    decoding::build_document(*tree, built);
    EXPECT_EQ(describe(doc.root()), describe(built.root())) << text;
    EXPECT_EQ(decoding::compact_json(doc.root()), decoding::compact_json(built.root())) << text;

    DecodeState fast_state;
    DecodeState tree_state;
    std::vector<Delta> fast;
    // decode_text works from the raw text and decode_value from the parsed tree. Both must give
    // the same increments and leave next_tool_index equal, so later payloads would number their
    // tool calls alike.
    EXPECT_TRUE(decode_text(fast_state, text, fast));
    EXPECT_EQ(fast, decode_value(tree_state, *tree)) << text;
    EXPECT_EQ(fast_state.next_tool_index, tree_state.next_tool_index);
    return true;
}

TEST(DecodeValue, AcceptsWhatTheReaderAccepts) {
    const std::string_view cases[] = {
        "{}",
        " \t\r\n{\"a\":1}\n ",
        "\"x\"",
        "null",
        "true",
        "false",
        "12",
        "[1,2]",
        "[]",
        "[[],{}]",
        "",
        "   ",
        "{} x",
        "{}{}",
        "1 2",
        "{\"a\":1,}",
        "[1,]",
        "[,1]",
        "{,}",
        "{'a':1}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "NaN",
        "Infinity",
        "-Infinity",
        "01",
        "-01",
        "-",
        "1.",
        ".5",
        "+1",
        "1e",
        "1e+",
        "1E5",
        "1e-5",
        "-0",
        "-0.0",
        "0e0",
        "1.5e300",
        "1e400",
        "-1e400",
        "1e-400",
        "4.9e-324",
        "2.2250738585072014e-308",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "0.1",
        "3.141592653589793",
        "{} // comment",
        "/* c */ {}",
        "\xEF\xBB\xBF{}",
        " \xEF\xBB\xBF{}",
        "\"\xFF\"",
        "\"\xC3\"",
        "\"\xC0\x80\"",
        "\"\xE0\x80\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xF0\x9F\x98\x80\"",
        "\"\x7F\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud83d\\u0041\"",
        "\"\\ud83dx\"",
        "\"\\u00e9\\u0000\\u20AC\"",
        "\"\\uZZZZ\"",
        "\"\\u12\"",
        "\"\\x\"",
        "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
        "\"h\xC3\xA9llo\"",
        "\x0C{}",
        "\"a\nb\"",
        "\"a\tb\"",
        "tru",
        "nul",
        "truex",
        "[true,false,null]",
        "{\"b\":1,\"a\":{\"x\":1},\"\\u00e9\":2,\"Z\":3,\"a\":[2]}",
        "{\"a\":1,\"a\":2,\"a\":3}",
        "{\"\":0}",
        std::string_view("\"a\0b\"", 5),
        std::string_view("[1]\0", 4),
        std::string_view("[1] \0 x", 7),
        std::string_view("1\0", 2),
        std::string_view("\0", 1),
        std::string_view("[1\0]", 4),
    };
    // Every text is compared both ways. The result is ignored here, because only agreement
    // matters.
    for (auto text : cases) {
        expect_same(text);
    }
}

TEST(DecodeValue, KeepsTheReadersNumberKinds) {
    struct Case {
        std::string_view text;
        Kind kind;
    };
    const Case cases[] = {
        {"0", Kind::number_unsigned},
        {"18446744073709551615", Kind::number_unsigned},
        {"-0", Kind::number_integer},
        {"-1", Kind::number_integer},
        {"18446744073709551616", Kind::number_float},
        {"-9223372036854775809", Kind::number_float},
        {"1.0", Kind::number_float},
        {"1e2", Kind::number_float},
    };
    for (const auto& c : cases) {
        Document doc;
        ASSERT_TRUE(decoding::parse_document(c.text, doc)) << c.text;
        EXPECT_EQ(doc.root().kind, c.kind) << c.text;
        // The reader's own kind is checked first, then agreement with the reference. 0 is
        // unsigned, a leading minus makes a number signed, and values past 64 bits become floats.
        EXPECT_TRUE(expect_same(c.text));
    }
}

TEST(DecodeValue, FindsTheLastOfRepeatedKeys) {
    Document doc;
    ASSERT_TRUE(
        decoding::parse_document(R"({"model":"a","x":[1,{"model":"c"}],"model":"b"})", doc));
    // member looks only at the object's direct members and takes the last match: "b", not "a" and
    // not the nested "c".
    const auto* model = decoding::text(decoding::member(doc.root(), "model"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(*model, "b");
    EXPECT_EQ(decoding::member(doc.root(), "absent"), nullptr);
    // x is an array, so asking it for a member gives null rather than searching its elements.
    EXPECT_EQ(decoding::member(decoding::member(doc.root(), "x"), "model"), nullptr);
}

TEST(DecodeValue, RefusesNestingBeyondTheLimit) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Both readers must share the 128-level limit. 129 arrays or objects, and 100000 unclosed
    // brackets, must be refused by each.
    EXPECT_TRUE(expect_same(nested(128)));
    EXPECT_FALSE(expect_same(nested(129)));
    EXPECT_FALSE(expect_same(std::string(100000, '[')));
    std::string objects;
    for (int i = 0; i < 129; ++i) {
        objects += "{\"a\":";
    }
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(expect_same(objects));
}

// Payloads of every format, each cut at every byte and with every byte replaced by bytes that
// matter to the grammar: both readers agree on each variant.
TEST(DecodeValue, AgreesOnEveryCutAndEveryChangedByte) {
    const std::string_view payloads[] = {
        R"({"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"H\u00e9\"l\\lo","tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":null}],"usage":{"prompt_tokens":5,"completion_tokens":7}})",
        R"({"type":"response.output_item.done","output_index":1,"item":{"id":"fc","type":"function_call","arguments":{"b":[1.5,-2,3e2],"a":null},"call_id":"c","name":"g"}})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu","name":"h","input":{"z":true,"y":"\ud83d\ude00"}}})",
        R"([{"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"functionCall":{"name":"f","args":{"k":1}}}]},"finishReason":"STOP"}],"usageMetadata":{"candidatesTokenCount":3,"thoughtsTokenCount":2}}])",
        R"({"model":"llama","message":{"role":"assistant","content":"x","tool_calls":[{"function":{"name":"f","arguments":{"q":"w"}}}]},"done":true,"done_reason":"stop","eval_count":4})",
        R"({"error":{"message":"bad \u0000 thing","type":"x"},"error":"again"})",
        // Long plain runs, which the reader skips several bytes at a time.
        R"({"choices":[{"delta":{"content":"the quick brown fox jumps over the lazy dog"}}],"model":"a model with a rather long name"})",
    };
    const char replacements[] = {'"',    '\\',   '{',    '}',    '[',    ']',    ',',   ':',  '0',
                                 '9',    '-',    '+',    'e',    '.',    'u',    ' ',   '\n', '\0',
                                 '\x1F', '\x7F', '\x80', '\xC3', '\xED', '\xF4', '\xFF'};
    for (auto payload : payloads) {
        // The whole payload must parse; otherwise every variant below would test refusals only.
        ASSERT_TRUE(expect_same(payload)) << payload;
        // Every prefix, from the empty text up to all but the last byte, is checked for agreement.
        for (std::size_t cut = 0; cut < payload.size(); ++cut) {
            expect_same(payload.substr(0, cut));
        }
        std::string changed(payload);
        // One byte changes at a time and is restored before the next position, so each payload
        // yields its length times 25 variants.
        for (std::size_t i = 0; i < changed.size(); ++i) {
            const char original = changed[i];
            for (char r : replacements) {
                changed[i] = r;
                expect_same(changed);
            }
            changed[i] = original;
        }
    }
}

// Texts far larger than the room the reader keeps between payloads, alone or beside other
// escaped texts, then a small payload on the same thread: every increment as the general
// reader decodes it.
TEST(DecodeValue, HugeEscapedTextsDecodeWhole) {
    std::string huge;
    for (std::size_t i = 0; huge.size() < 3 * 1024 * 1024; ++i) {
        huge += "line \\\"" + std::to_string(i) + "\\\" \\u00e9\\n";
    }
    // An unescaped run of the same size, placed beside a small escaped text.
    const std::string plain(3 * 1024 * 1024, 'p');
    const std::string payloads[] = {
        // The only escaped text of the payload.
        R"({"choices":[{"message":{"content":")" + huge + R"("}}]})",
        // Two escaped texts, both decoded.
        R"({"choices":[{"message":{"reasoning_content":"a\nb","content":")" + huge + R"("}}]})",
        R"({"choices":[{"message":{"reasoning_content":")" + huge + R"(","content":")" + huge +
            R"("}}]})",
        // A small escaped text in a huge payload.
        R"({"choices":[{"message":{"content":"x\ty","role":")" + plain + R"("}}]})",
        // An escaped text read both as an increment and as an error's message.
        R"({"type":"message","content":[{"type":"text","text":")" + huge + R"("}],"error":")" +
            huge + R"("})",
        R"({"choices":[{"delta":{"content":"small \u00e9"}}]})",
    };
    for (const auto& payload : payloads) {
        // expect_same starts fresh DecodeStates for every payload. Only the failure message is cut
        // to the first 80 bytes.
        EXPECT_TRUE(expect_same(payload)) << payload.substr(0, 80);
    }
}

}  // namespace
}  // namespace fernmill
