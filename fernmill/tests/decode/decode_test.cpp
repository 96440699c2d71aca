/*
 * Checks the decoder's routing and reading rules across formats. It covers which payload shapes go
 * to which format reader and how an array payload spreads over one DecodeState. It also covers how
 * counts, tool indexes and argument values are read, and how values are written back as compact
 * JSON. Most tests wrap a value under test in a small payload and compare the exact increments
 * from test::decode. The last test changes or removes every member of sample payloads from each
 * format. It requires only that decoding and folding finish without throwing.
 */
#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace fernmill {
namespace {

using test::decode;
using test::Deltas;

struct ShapeCase {
    std::string_view name;
    std::string_view payload;
    // In the error cases, a string error is the message, and an object error gives its message
    // member. Failing that, the top-level message is used, and otherwise the whole payload is
    // written as compact JSON with sorted keys, even when error is null.
    Deltas expected;
};

TEST(DecodeValue, RoutesByTheValuesOwnShape) {
    // Scalars, empty containers and unknown objects yield nothing. Arrays, including nested ones,
    // decode element by element in order. A type of error comes before choices, and ping yields
    // nothing. A type of message is read as a message only when it has content; otherwise it falls
    // through to choices. Only listed response. types give increments, while other string types
    // are ignored. A present done member wins over error, and keys must match exactly in case.
    const ShapeCase cases[] = {
        {"bare string", R"("hello")", {}},
        {"number", "42", {}},
        {"null", "null", {}},
        {"boolean", "true", {}},
        {"empty object", "{}", {}},
        {"empty array", "[]", {}},
        {"unknown object", R"({"id":"x","data":[1]})", {}},
        {"array of two chat chunks",
         R"([{"choices":[{"delta":{"content":"a"}}]},{"choices":[{"delta":{"content":"b"}}]}])",
         {delta::Text{"a"}, delta::Text{"b"}}},
        {"arrays inside arrays",
         R"([[{"type":"error","message":"x"}],[[{"error":"y"}]]])",
         {delta::Error{"x"}, delta::Error{"y"}}},
        {"type error",
         R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
         {delta::Error{"busy"}}},
        {"type error wins over choices",
         R"({"type":"error","message":"bad","choices":[{"delta":{"content":"x"}}]})",
         {delta::Error{"bad"}}},
        {"ping", R"({"type":"ping","choices":[{"delta":{"content":"x"}}]})", {}},
        {"message with content is an Anthropic message",
         R"({"type":"message","content":[{"type":"text","text":"hi"}],"choices":[]})",
         {delta::Text{"hi"}}},
        {"message without content falls to choices",
         R"({"type":"message","choices":[{"delta":{"content":"x"}}]})",
         {delta::Text{"x"}}},
        {"Anthropic event",
         R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}})",
         {delta::Text{"t"}}},
        {"unlisted response. type yields nothing even with choices",
         R"({"type":"response.audio.delta","choices":[{"delta":{"content":"x"}}]})",
         {}},
        {"listed response. type",
         R"({"type":"response.output_text.delta","delta":"x","choices":[{"delta":{"content":"y"}}]})",
         {delta::Text{"x"}}},
        {"other type text is ignored",
         R"({"type":"chat.completion.chunk","choices":[{"delta":{"content":"x"}}]})",
         {delta::Text{"x"}}},
        {"type not text is ignored",
         R"({"type":1,"done":true})",
         {delta::Stop{"stop"}, delta::UsageReport{}}},
        {"object response",
         R"({"object":"response","status":"completed","choices":[]})",
         {delta::Stop{"completed"}}},
        {"object other than response", R"({"object":"list","choices":null})", {}},
        {"choices wins over candidates",
         R"({"choices":[],"candidates":[{"finishReason":"STOP"}]})",
         {}},
        {"candidates",
         R"({"candidates":[{"finishReason":"STOP"}],"done":true})",
         {delta::Stop{"STOP"}}},
        {"usageMetadata alone",
         R"({"usageMetadata":{"promptTokenCount":3}})",
         {delta::UsageReport{{.input_tokens = 3}}}},
        {"done wins over error", R"({"done":false,"error":"x"})", {}},
        {"error string", R"({"error":"model not found"})", {delta::Error{"model not found"}}},
        {"error object with message",
         R"({"error":{"message":"bad key","code":401}})",
         {delta::Error{"bad key"}}},
        {"error object without message gives the whole value",
         R"({"z":1,"error":{"code":500,"status":"INTERNAL"}})",
         {delta::Error{R"({"error":{"code":500,"status":"INTERNAL"},"z":1})"}}},
        {"error null still counts",
         R"({"error":null,"id":"x"})",
         {delta::Error{R"({"error":null,"id":"x"})"}}},
        {"top-level message when error has none",
         R"({"error":true,"message":"m"})",
         {delta::Error{"m"}}},
        {"keys compare exactly", R"({"Choices":[{"delta":{"content":"x"}}],"Error":"e"})", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

// Both elements give tool calls without indexes, so they are numbered 0 and 1 in turn from the
// shared state, which ends at 2. The functionCall without args gets the text null. The second
// element gives empty argument text rather than no ToolArgs.
TEST(DecodeValue, ArrayElementsShareTheDecodeState) {
    DecodeState state;
    auto deltas =
        decode(R"([{"candidates":[{"content":{"parts":[{"functionCall":{"name":"a"}}]}}]},)"
               R"({"message":{"tool_calls":[{"function":{"name":"b"}}]},"done":false}])",
               state);
    EXPECT_EQ(deltas, (Deltas{delta::ToolStart{0, std::nullopt, "a"}, delta::ToolArgs{0, "null"},
                              delta::ToolStart{1, std::nullopt, "b"}, delta::ToolArgs{1, ""}}));
    EXPECT_EQ(state.next_tool_index, 2u);
}

// Counts are read through the chat usage mapping: only unsigned integers written as digits.
TEST(ReadingRules, CountsAreUnsignedIntegersOnly) {
    struct Case {
        std::string_view number;
        std::optional<std::uint64_t> expected;
    };
    // The largest 64-bit value is kept and one more is rejected. A fraction, an exponent, a minus
    // sign (even on zero) or a value of any other JSON kind gives an absent count.
    const Case cases[] = {
        {"0", 0},
        {"12", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"12.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"-0.0", std::nullopt},
        {"0.5", std::nullopt},
        {"\"12\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        // choices is null, so the only increment is the usage report built from prompt_tokens.
        auto payload = std::string(R"({"choices":null,"usage":{"prompt_tokens":)") +
                       std::string(c.number) + "}}";
        EXPECT_EQ(decode(payload), (Deltas{delta::UsageReport{{.input_tokens = c.expected}}}))
            << c.number;
    }
}

TEST(ReadingRules, ToolIndexesKeepTheLow32Bits) {
    struct Case {
        std::string_view index;
        std::uint32_t expected;
    };
    // 4294967297 is 2^32 + 1 and keeps 1, and 2^64 − 1 keeps 4294967295. A value that is not an
    // unsigned integer falls back to the element's position, which is 0 in this single-element
    // payload.
    const Case cases[] = {
        {"4294967297", 1},
        {"4294967295", 4294967295u},
        {"18446744073709551615", 4294967295u},
        {"7", 7},
        {"7.0", 0},  // not a count: the element's position
        {"-3", 0},
    };
    for (const auto& c : cases) {
        auto payload = std::string(R"({"type":"content_block_delta","index":)") +
                       std::string(c.index) +
                       R"(,"delta":{"type":"input_json_delta","partial_json":"{"}})";
        EXPECT_EQ(decode(payload), (Deltas{delta::ToolArgs{c.expected, "{"}})) << c.index;
    }
}

// Compact JSON text is seen through Gemini function call arguments, which always carry it.
TEST(ReadingRules, CompactJsonText) {
    struct Case {
        std::string_view args;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"( { "b" : [ 1 , 2 ] , "a" : { } , "A" : [ ] } )", R"({"A":[],"a":{},"b":[1,2]})"},
        {R"({"\u00e9":1,"z":2,"\u0001":3})", "{\"\\u0001\":3,\"z\":2,\"\xC3\xA9\":1}"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"0", "0"},
        {"-0", "0"},
        {"-12", "-12"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"12.0", "12.0"},
        {"1E2", "100.0"},
        {"-0.0", "-0.0"},
        {"0.5", "0.5"},
        {"0.1", "0.1"},
        {"3.14159", "3.14159"},
        {"1e21", "1e+21"},
        {"1.5e-7", "1.5e-7"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"123456789.125", "123456789.125"},
        {"0.0001", "0.0001"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"-2.5E+3", "-2500.0"},
        {"1e-400", "0.0"},
        {R"("q\"b\\s/")", R"("q\"b\\s/")"},
        {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
        {R"("\u0000\u001f\u001B")", R"("\u0000\u001f\u001b")"},
        {R"("\u007f\u00e9\u2028\ud83d\ude00")", "\"\x7F\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
        {R"("\/")", R"("/")"},
        {"[\"a\",{\"b\":[null,1.5]}]", "[\"a\",{\"b\":[null,1.5]}]"},
    };
    for (const auto& c : cases) {
        auto payload =
            std::string(R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":)") +
            std::string(c.args) + "}}]}}]}";
        auto deltas = decode(payload);
        // A functionCall gives ToolStart and then ToolArgs, so the second increment holds the
        // compact text.
        ASSERT_EQ(deltas.size(), 2u) << c.args;
        EXPECT_EQ(deltas[1], Delta(delta::ToolArgs{0, std::string(c.expected)})) << c.args;
    }
}

// Every floating-point text written reads back as the same floating-point value.
TEST(ReadingRules, CompactFloatsReadBack) {
    const double values[] = {0.1,
                             1.0 / 3.0,
                             2.0 / 3.0e10,
                             6.02214076e23,
                             1e-5,
                             9.999999999999999e15,
                             1e16,
                             123.456,
                             4.9406564584124654e-324,
                             2.2250738585072014e-308};
    for (double v : values) {
        // The negated copy checks that the sign survives the same text round trip.
        auto args = nlohmann::json::object({{"v", v}, {"w", -v}});
        nlohmann::json payload = {
            {"candidates", {{{"content", {{"parts", {{{"functionCall", {{"args", args}}}}}}}}}}}};
        DecodeState state;
        auto deltas = decode_value(state, payload);
        ASSERT_EQ(deltas.size(), 2u);
        const auto& text = std::get<delta::ToolArgs>(deltas[1]).text;
        auto back = parse_json(text);
        ASSERT_TRUE(back) << text;
        // Checks that the text keeps a fraction or exponent, so the value does not read back as an
        // integer.
        EXPECT_TRUE((*back)["v"].is_number_float()) << text;
        EXPECT_EQ((*back)["v"].get<double>(), v) << text;
        EXPECT_EQ((*back)["w"].get<double>(), -v) << text;
    }
}

TEST(ReadingRules, ValueTextAndTrueAndNonEmptyText) {
    // value_text: through chat tool call arguments; a string is taken as it is, null or empty
    // gives nothing, other values their compact text.
    struct Case {
        std::string_view arguments;
        Deltas expected;
    };
    const Case cases[] = {
        {R"("{\"a\": 1}")", {delta::ToolArgs{0, "{\"a\": 1}"}}},
        {R"({"b":2,"a":[true]})", {delta::ToolArgs{0, R"({"a":[true],"b":2})"}}},
        {"7", {delta::ToolArgs{0, "7"}}},
        {R"("")", {}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        auto payload =
            std::string(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":)") +
            std::string(c.arguments) + "}}]}}]}";
        EXPECT_EQ(decode(payload), c.expected) << c.arguments;
    }
    // True is only the literal; texts must be non-empty strings.
    EXPECT_EQ(decode(R"({"candidates":[{"content":{"parts":[)"
                     R"({"text":"a","thought":true},{"text":"b","thought":"true"},)"
                     R"({"text":"c","thought":1},{"text":""},{"text":5}]}}]})"),
              (Deltas{delta::Reasoning{"a"}, delta::Text{"b"}, delta::Text{"c"}}));
}

TEST(DecodeValue, AcceptsValuesBuiltInMemory) {
    DecodeState state;
    nlohmann::json value = {{"choices", nlohmann::json::array({{{"delta", {{"content", "x"}}}}})},
                            {"model", "m"}};
    EXPECT_EQ(decode_value(state, value), (Deltas{delta::Model{"m"}, delta::Text{"x"}}));
    // Binary and discarded values have no JSON text form, and decoding them yields nothing rather
    // than throwing.
    EXPECT_TRUE(decode_value(state, nlohmann::json::binary({1, 2})).empty());
    EXPECT_TRUE(decode_value(state, nlohmann::json(nlohmann::json::value_t::discarded)).empty());
}

// Every member that a decoder reads, and every container around it, replaced by each JSON kind
// or removed: decoding never throws and stays clean under the sanitizers.
void collect_pointers(const nlohmann::json& value, const nlohmann::json::json_pointer& at,
                      std::vector<nlohmann::json::json_pointer>& out) {
    // Records the pointer to this value before its children. The root is the empty pointer, and
    // the walk is depth first over every member and element.
    out.push_back(at);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The json_pointer / operator adds the key as one reference token, escaping any ~ or /
            // in it.
            collect_pointers(it.value(), at / it.key(), out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            collect_pointers(value[i], at / i, out);
        }
    }
}

TEST(DecodeValue, EveryKindAtEveryMemberDecodesWithoutThrowing) {
    const std::string_view payloads[] = {
        R"({"model":"m","choices":[{"index":0,"text":"t","finish_reason":"stop","delta":{"content":"c","reasoning_content":"r","reasoning":"r","thinking":"r","tool_calls":[{"index":0,"id":"i","function":{"name":"n","arguments":"{}"}}],"function_call":{"name":"f","arguments":"{}"}}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":1},"prompt_tokens_details":{"cached_tokens":1}}})",
        R"({"choices":[{"message":{"content":"c","tool_calls":[{"id":"i","function":{"name":"n","arguments":{"a":1}}}]}}]})",
        R"({"type":"response.created","response":{"model":"m"}})",
        R"({"type":"response.output_text.delta","delta":"d"})",
        R"({"type":"response.reasoning_summary_text.delta","delta":"d"})",
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c","id":"i","name":"n"}})",
        R"({"type":"response.function_call_arguments.delta","output_index":1,"delta":"{"})",
        R"({"type":"response.failed","response":{"status":"failed","incomplete_details":{"reason":"r"},"error":{"message":"e"},"message":"m","usage":{"input_tokens":1,"output_tokens":2,"output_tokens_details":{"reasoning_tokens":1},"input_tokens_details":{"cached_tokens":1}}}})",
        R"({"type":"response.error","error":{"message":"e"},"message":"m"})",
        R"({"object":"response","model":"m","status":"completed","output":[{"type":"reasoning","summary":[{"text":"s"}]},{"type":"message","content":[{"text":"t"}]},{"type":"function_call","call_id":"c","name":"n","arguments":"{}","input":"x"}],"usage":{"input_tokens":1}})",
        R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":1,"cache_creation_input_tokens":1}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"a":[1]}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"t","text":"x"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{","text":"t","thinking":"r"}})",
        R"({"type":"message","model":"m","stop_reason":"s","content":[{"type":"text","text":"t"},{"type":"thinking","thinking":"r"},{"type":"tool_use","id":"i","name":"n","input":{"a":1}}],"usage":{"output_tokens":1}})",
        R"({"modelVersion":"g","candidates":[{"content":{"parts":[{"text":"t","thought":true,"functionCall":{"id":"i","name":"n","args":{"a":1}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"thoughtsTokenCount":3,"cachedContentTokenCount":4}})",
        R"({"model":"o","thinking":"t","response":"r","message":{"thinking":"t","content":"c","tool_calls":[{"id":"i","function":{"name":"n","arguments":{"a":1}}}]},"done":true,"done_reason":"stop","prompt_eval_count":1,"eval_count":2})",
        R"({"type":"error","error":{"message":"e"},"message":"m"})",
        R"([{"error":"e"},{"done":false}])",
    };
    // Parsed, so that numbers carry the kinds that the reader gives them.
    const std::string_view kinds[] = {
        "null",   "true", "false",    "0",  "4294967297",      "-1", "-0", "1.5", "1e300", R"("")",
        R"("x")", "[]",   "[null,1]", "{}", R"({"type":"x"})",
    };
    std::vector<nlohmann::json> replacements;
    for (auto kind : kinds) {
        auto value = parse_json(kind);
        ASSERT_TRUE(value) << kind;
        replacements.push_back(*value);
    }

    // Each variant gets a fresh state and is also folded, so Assembled::apply sees whatever
    // increments the altered payload produces.
    auto decode_folded = [&](const nlohmann::json& value) {
        DecodeState state;
        Assembled assembled;
        EXPECT_NO_THROW({
            for (const auto& d : decode_value(state, value)) {
                assembled.apply(d);
            }
        }) << value.dump();
    };
    for (auto payload : payloads) {
        const auto original = parse_json(payload);
        ASSERT_TRUE(original) << payload;
        std::vector<nlohmann::json::json_pointer> pointers;
        collect_pointers(*original, nlohmann::json::json_pointer(), pointers);
        for (const auto& at : pointers) {
            for (const auto& replacement : replacements) {
                // Replaces the value at the pointer. The empty root pointer replaces the whole
                // payload.
                auto changed = *original;
                changed[at] = replacement;
                decode_folded(changed);
            }
            // The root has no parent, so only non-root members are removed.
            if (!at.empty()) {
                auto without = *original;
                auto& parent = without[at.parent_pointer()];
                if (parent.is_array()) {
                    // An array element is erased by the position in the pointer's last token,
                    // which shifts later elements down. An object member is erased by its key.
                    parent.erase(std::stoul(at.back()));
                } else {
                    parent.erase(at.back());
                }
                decode_folded(without);
            }
        }
    }
}

}  // namespace
}  // namespace fernmill
