/*
 * Checks how Gemini response payloads become deltas and an assembled answer. Most tests pass a
 * list of payloads to fold and compare the Assembled fields. One test drives decode with its own
 * DecodeState so it can read the tool counter. The table test compares the raw Deltas that a
 * single payload yields. The payloads cover streamed chunks, a whole body, a top-level JSON array
 * of chunks and an error body.
 */
#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace fernmill {
namespace {

using test::decode;
using test::Deltas;
using test::fold;

// Text from the three chunks is joined in order. The expected usage matches the last chunk's
// counts (9 prompt, 11 candidates, 4 cached), not the partial counts of the earlier chunks.
TEST(Gemini, StreamedTextAnswer) {
    auto a = fold({
        R"({"candidates":[{"content":{"parts":[{"text":"The sky"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":9,"totalTokenCount":9,"promptTokensDetails":[{"modality":"TEXT","tokenCount":9}]},"modelVersion":"gemini-2.0-flash","responseId":"AbC1"})",
        R"({"candidates":[{"content":{"parts":[{"text":" is blue because of Rayleigh scattering."}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":9,"totalTokenCount":9},"modelVersion":"gemini-2.0-flash","responseId":"AbC1"})",
        R"({"candidates":[{"content":{"parts":[{"text":"\n"}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":11,"totalTokenCount":20,"cachedContentTokenCount":4},"modelVersion":"gemini-2.0-flash","responseId":"AbC1"})",
    });
    EXPECT_EQ(a.model, "gemini-2.0-flash");
    EXPECT_EQ(a.text, "The sky is blue because of Rayleigh scattering.\n");
    EXPECT_EQ(a.stop_reason, "STOP");
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 9, .output_tokens = 11, .cache_read_tokens = 4}));
    EXPECT_TRUE(a.tool_calls.empty());
}

// Parts flagged thought go to reasoning and the others go to text. The expected usage follows the
// second chunk: 7 candidate tokens plus 112 thought tokens give 119 output tokens, and the first
// chunk's 48 does not remain.
TEST(Gemini, StreamedThinkingAnswer) {
    auto a = fold({
        R"({"candidates":[{"content":{"parts":[{"text":"**Analyzing the question**\n\nI'm adding.","thought":true}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":12,"totalTokenCount":60,"thoughtsTokenCount":48},"modelVersion":"gemini-2.5-flash"})",
        R"({"candidates":[{"content":{"parts":[{"text":"2 + 2 = 4."}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":7,"totalTokenCount":131,"thoughtsTokenCount":112},"modelVersion":"gemini-2.5-flash"})",
    });
    EXPECT_EQ(a.reasoning, "**Analyzing the question**\n\nI'm adding.");
    EXPECT_EQ(a.text, "2 + 2 = 4.");
    // Thinking tokens are output tokens too.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 12, .output_tokens = 119, .reasoning_tokens = 112}));
}

TEST(Gemini, FunctionCallsAreNumberedAcrossChunks) {
    // One DecodeState is shared by all four payloads, so the tool counter runs across them: the
    // call with no id gets index 0 and the call with id fc-2 gets 1.
    DecodeState state;
    Assembled a;
    // Applies every delta of one payload to the same Assembled, in the order decode returns them.
    auto apply = [&](std::string_view payload) {
        for (const auto& d : decode(payload, state)) {
            a.apply(d);
        }
    };
    apply(
        R"({"candidates":[{"content":{"parts":[{"text":"Checking."},{"functionCall":{"name":"get_weather","args":{"location":"Paris","unit":"celsius"}}}],"role":"model"},"index":0}],"modelVersion":"gemini-2.5-pro"})");
    apply(
        R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"fc-2","name":"get_weather","args":{"location":"Rome"}}}],"role":"model"},"index":0}],"modelVersion":"gemini-2.5-pro"})");
    apply(
        R"({"candidates":[{"content":{"parts":[{"text":" Done."}],"role":"model"},"finishReason":"STOP","index":0}],"modelVersion":"gemini-2.5-pro"})");
    // A final chunk with only usageMetadata and no candidates still yields the usage checked
    // below.
    apply(
        R"({"usageMetadata":{"promptTokenCount":70,"candidatesTokenCount":30,"totalTokenCount":100}})");
    // The counter ends at 2, one past the last index handed out.
    EXPECT_EQ(state.next_tool_index, 2u);
    EXPECT_EQ(a.text, "Checking. Done.");
    ASSERT_EQ(a.tool_calls.size(), 2u);
    // The text part before the call in the same chunk takes no tool index, and args keep their
    // keys and values as compact JSON.
    EXPECT_EQ(a.tool_calls[0], (ToolCall{0, std::nullopt, "get_weather",
                                         R"({"location":"Paris","unit":"celsius"})"}));
    EXPECT_EQ(a.tool_calls[1], (ToolCall{1, "fc-2", "get_weather", R"({"location":"Rome"})"}));
    EXPECT_EQ(a.stop_reason, "STOP");
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 70, .output_tokens = 30}));
}

// The first body also carries avgLogprobs, safetyRatings and spaced-out args. The args come back
// compacted as {"q":"x"}, and the extra fields leave no trace in the checked fields.
TEST(Gemini, WholeBodiesAndErrors) {
    // generateContent, and streamGenerateContent without SSE, which sends one JSON array.
    auto whole = fold({R"({
      "candidates": [{
        "content": {"parts": [{"text": "Hello"}, {"text": " there"},
                              {"functionCall": {"name": "lookup", "args": {"q": "x"}}}],
                    "role": "model"},
        "finishReason": "STOP", "avgLogprobs": -0.12, "index": 0,
        "safetyRatings": [{"category": "HARM_CATEGORY_HARASSMENT", "probability": "NEGLIGIBLE"}]
      }],
      "usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 9, "totalTokenCount": 13},
      "modelVersion": "gemini-1.5-flash-002"
    })"});
    EXPECT_EQ(whole.model, "gemini-1.5-flash-002");
    EXPECT_EQ(whole.text, "Hello there");
    ASSERT_EQ(whole.tool_calls.size(), 1u);
    EXPECT_EQ(whole.tool_calls[0], (ToolCall{0, std::nullopt, "lookup", R"({"q":"x"})"}));
    EXPECT_EQ(whole.stop_reason, "STOP");
    EXPECT_EQ(whole.usage, (Usage{.input_tokens = 4, .output_tokens = 9}));

    // A body that is one JSON array is read element by element like separate chunks, and tool
    // numbering runs over the whole array, so f is 0 and g is 1.
    auto array = fold({R"([
      {"candidates": [{"content": {"parts": [{"text": "A"}], "role": "model"}, "index": 0}],
       "usageMetadata": {"promptTokenCount": 3, "totalTokenCount": 3}, "modelVersion": "gemini-2.0-flash"},
      {"candidates": [{"content": {"parts": [{"functionCall": {"name": "f"}}], "role": "model"}, "index": 0}],
       "modelVersion": "gemini-2.0-flash"},
      {"candidates": [{"content": {"parts": [{"functionCall": {"name": "g", "args": {}}}], "role": "model"},
                       "finishReason": "STOP", "index": 0}],
       "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 5, "totalTokenCount": 8},
       "modelVersion": "gemini-2.0-flash"}
    ])"});
    EXPECT_EQ(array.text, "A");
    ASSERT_EQ(array.tool_calls.size(), 2u);
    // A call with no args gets the text null, while empty args stay {}.
    EXPECT_EQ(array.tool_calls[0], (ToolCall{0, std::nullopt, "f", "null"}));
    EXPECT_EQ(array.tool_calls[1], (ToolCall{1, std::nullopt, "g", "{}"}));
    // Usage matches the last element's counts, 3 and 5.
    EXPECT_EQ(array.usage, (Usage{.input_tokens = 3, .output_tokens = 5}));

    // Only error.message reaches errors; code, status and details are not part of the stored
    // string.
    auto error = fold({R"({
      "error": {"code": 400, "message": "API key not valid. Please pass a valid API key.",
                "status": "INVALID_ARGUMENT",
                "details": [{"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "API_KEY_INVALID"}]}
    })"});
    EXPECT_EQ(error.errors,
              (std::vector<std::string>{"API key not valid. Please pass a valid API key."}));
}

// Each case feeds one payload to decode with no state passed and compares the exact Deltas list,
// so both order and absence count.
TEST(Gemini, ChunkRules) {
    struct Case {
        std::string_view name;
        std::string_view payload;
        Deltas expected;
    };
    // Text and functionCall in one part give the text first, and a null functionCall still opens a
    // call with no name and null args. Model and usage come even with no candidates. Only the
    // first candidate is read, and a non-object first one yields nothing. Output tokens are
    // candidates plus thoughts, thoughts must be whole numbers, and the sum saturates, so
    // UINT64_MAX plus 2 stays UINT64_MAX. A non-object usageMetadata or non-array parts is
    // skipped.
    const Case cases[] = {
        {"text before function call in one part",
         R"({"candidates":[{"content":{"parts":[{"text":"t","functionCall":{"name":"f","args":[1]}}]}}]})",
         {delta::Text{"t"}, delta::ToolStart{0, std::nullopt, "f"}, delta::ToolArgs{0, "[1]"}}},
        {"function call of any kind",
         R"({"candidates":[{"content":{"parts":[{"functionCall":null}]}}]})",
         {delta::ToolStart{0, std::nullopt, std::nullopt}, delta::ToolArgs{0, "null"}}},
        {"empty candidates still give model and usage",
         R"({"candidates":[],"modelVersion":"g","usageMetadata":{}})",
         {delta::Model{"g"}, delta::UsageReport{}}},
        {"only the first candidate",
         R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})",
         {delta::Text{"a"}}},
        {"a first candidate that is not an object hides the others",
         R"({"candidates":[5,{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})",
         {}},
        {"finish reason without content",
         R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})",
         {delta::Stop{"MAX_TOKENS"}}},
        {"usage only",
         R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2}})",
         {delta::UsageReport{{.input_tokens = 1, .output_tokens = 2}}}},
        {"usage with thoughts added",
         R"({"usageMetadata":{"candidatesTokenCount":10,"thoughtsTokenCount":5}})",
         {delta::UsageReport{{.output_tokens = 15, .reasoning_tokens = 5}}}},
        {"usage with thoughts alone",
         R"({"usageMetadata":{"thoughtsTokenCount":5}})",
         {delta::UsageReport{{.output_tokens = 5, .reasoning_tokens = 5}}}},
        {"usage with thoughts not a count",
         R"({"usageMetadata":{"candidatesTokenCount":10,"thoughtsTokenCount":5.0}})",
         {delta::UsageReport{{.output_tokens = 10}}}},
        {"usage sum does not wrap",
         R"({"usageMetadata":{"candidatesTokenCount":18446744073709551615,"thoughtsTokenCount":2}})",
         {delta::UsageReport{{.output_tokens = UINT64_MAX, .reasoning_tokens = 2}}}},
        {"usageMetadata not an object",
         R"({"usageMetadata":null,"modelVersion":"g"})",
         {delta::Model{"g"}}},
        {"parts not an array", R"({"candidates":[{"content":{"parts":{"text":"x"}}}]})", {}},
    };
    // The case name goes into the failure message so the failing row can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace fernmill
