/*
 * Checks how chat completion payloads decode. It covers streamed deltas, the reasoning members
 * used by several services, tool call pieces, whole responses, legacy text completions,
 * function_call, and error objects. The scenario tests fold their payloads through one shared
 * DecodeState into an Assembled answer. The table tests decode one payload with a fresh state and
 * compare the exact increments. They fix which choice is read, which members count, how tool calls
 * get their indexes, and the order of increments within one payload.
 */
#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace fernmill {
namespace {

using test::decode;
using test::Deltas;
using test::fold;

// The first chunk holds only a role and empty content, so it adds no text. finish_reason comes
// with an empty delta. The usage comes last, in a chunk whose choices array is empty.
TEST(ChatCompletions, StreamedTextAnswerWithUsageChunk) {
    auto a = fold({
        R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_9b0","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}],"usage":null})",
        R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_9b0","choices":[{"index":0,"delta":{"content":"Hello"},"logprobs":null,"finish_reason":null}],"usage":null})",
        R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_9b0","choices":[{"index":0,"delta":{"content":", w\u00f6rld"},"logprobs":null,"finish_reason":null}],"usage":null})",
        R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_9b0","choices":[{"index":0,"delta":{"content":"!\n"},"logprobs":null,"finish_reason":null}],"usage":null})",
        R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_9b0","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})",
        R"({"id":"chatcmpl-A1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_9b0","choices":[],"usage":{"prompt_tokens":19,"completion_tokens":5,"total_tokens":24,"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}}})",
    });
    EXPECT_EQ(a.model, "gpt-4o-2024-08-06");
    EXPECT_EQ(a.text, "Hello, w\xC3\xB6rld!\n");
    // With no reasoning members in the stream, reasoning stays an empty string.
    EXPECT_EQ(a.reasoning, "");
    EXPECT_TRUE(a.tool_calls.empty());
    EXPECT_EQ(a.stop_reason, "stop");
    // reasoning_tokens comes from completion_tokens_details and cache_read_tokens from
    // prompt_tokens_details.cached_tokens. Both are reported as 0, so they are present rather than
    // absent. cache_write_tokens stays absent and total_tokens is not kept.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 19,
                              .output_tokens = 5,
                              .reasoning_tokens = 0,
                              .cache_read_tokens = 0}));
    EXPECT_TRUE(a.errors.empty());
}

TEST(ChatCompletions, StreamedReasoningAnswer) {
    // DeepSeek-style reasoning_content, then the answer; other services use reasoning/thinking.
    auto a = fold({
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","choices":[{"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":""},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","choices":[{"index":0,"delta":{"content":null,"reasoning_content":"The user asks "},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","choices":[{"index":0,"delta":{"content":null,"reasoning_content":"for 2+2."},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","choices":[{"index":0,"delta":{"content":"4","reasoning_content":null},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"deepseek-reasoner","choices":[{"index":0,"delta":{"content":"","reasoning_content":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":40,"total_tokens":52,"prompt_tokens_details":{"cached_tokens":8},"completion_tokens_details":{"reasoning_tokens":38},"prompt_cache_hit_tokens":8,"prompt_cache_miss_tokens":4}})",
        R"({"id":"o1","model":"qwen3","choices":[{"index":0,"delta":{"reasoning":" More.","thinking":" Still."}}]})",
    });
    // The last payload names another model and has no object or type member, yet it is still read
    // as a chunk. The later Model increment replaces the earlier one.
    EXPECT_EQ(a.model, "qwen3");
    // reasoning_content, reasoning and thinking all feed reasoning. Within the last delta,
    // reasoning (" More.") comes before thinking (" Still."), and the null reasoning_content
    // values add nothing.
    EXPECT_EQ(a.reasoning, "The user asks for 2+2. More. Still.");
    EXPECT_EQ(a.text, "4");
    EXPECT_EQ(a.stop_reason, "stop");
    // 8 cached prompt tokens become cache_read_tokens, and the 38 reasoning tokens come from
    // completion_tokens_details.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 12,
                              .output_tokens = 40,
                              .reasoning_tokens = 38,
                              .cache_read_tokens = 8}));
}

// Pieces of one call share the call's index member. Only the first piece carries id and name, and
// later pieces add argument text, which is joined in order with its spaces kept. Call 1 starts
// only after call 0's pieces end.
TEST(ChatCompletions, StreamedParallelToolCalls) {
    auto a = fold({
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_weather","type":"function","function":{"name":"get_weather","arguments":""}}],"refusal":null},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"lo"}}]},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"cation\": \"Pa"}}]},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ris\"}"}}]},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_time","type":"function","function":{"name":"get_time","arguments":""}}]},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"tz\":"}}]},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":" \"Europe/Paris\"}"}}]},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}]})",
        R"({"id":"c2","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":80,"completion_tokens":48,"total_tokens":128}})",
    });
    // content null in the first delta adds no text, so text stays empty.
    EXPECT_EQ(a.text, "");
    ASSERT_EQ(a.tool_calls.size(), 2u);
    EXPECT_EQ(a.tool_calls[0],
              (ToolCall{0, "call_weather", "get_weather", R"({"location": "Paris"})"}));
    EXPECT_EQ(a.tool_calls[1], (ToolCall{1, "call_time", "get_time", R"({"tz": "Europe/Paris"})"}));
    EXPECT_EQ(a.stop_reason, "tool_calls");
    // Without the details objects, reasoning_tokens and cache_read_tokens stay absent.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 80, .output_tokens = 48}));
}

// A whole response reads its choice's message instead of a delta. Its tool calls have no index
// member, so they take their positions 0 and 1, and their argument strings are taken as given.
TEST(ChatCompletions, WholeResponses) {
    auto a = fold({R"({
      "id": "chatcmpl-B9", "object": "chat.completion", "created": 1741570283,
      "model": "gpt-4o-2024-08-06",
      "choices": [{
        "index": 0,
        "message": {
          "role": "assistant", "content": "Let me check.", "refusal": null,
          "tool_calls": [
            {"id": "call_a", "type": "function", "function": {"name": "search", "arguments": "{\"q\":\"x\"}"}},
            {"id": "call_b", "type": "function", "function": {"name": "fetch", "arguments": "{\"url\":\"u\"}"}}
          ]
        },
        "logprobs": null, "finish_reason": "tool_calls"
      }],
      "usage": {"prompt_tokens": 1117, "completion_tokens": 46, "total_tokens": 1163,
                "prompt_tokens_details": {"cached_tokens": 1024, "audio_tokens": 0},
                "completion_tokens_details": {"reasoning_tokens": 0}},
      "service_tier": "default", "system_fingerprint": "fp_fc9"
    })"});
    EXPECT_EQ(a.model, "gpt-4o-2024-08-06");
    EXPECT_EQ(a.text, "Let me check.");
    ASSERT_EQ(a.tool_calls.size(), 2u);
    EXPECT_EQ(a.tool_calls[0], (ToolCall{0, "call_a", "search", R"({"q":"x"})"}));
    EXPECT_EQ(a.tool_calls[1], (ToolCall{1, "call_b", "fetch", R"({"url":"u"})"}));
    EXPECT_EQ(a.stop_reason, "tool_calls");
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 1117,
                              .output_tokens = 46,
                              .reasoning_tokens = 0,
                              .cache_read_tokens = 1024}));

    // Legacy completions carry their text in the choice; legacy function calls take index 0.
    auto legacy = fold({
        R"({"id":"cmpl-1","object":"text_completion","model":"gpt-3.5-turbo-instruct","choices":[{"text":"Once upon","index":0,"logprobs":null,"finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
        R"({"model":"gpt-3.5-turbo-0613","choices":[{"index":0,"message":{"role":"assistant","content":null,"function_call":{"name":"lookup","arguments":"{\"id\":7}"}},"finish_reason":"function_call"}]})",
    });
    EXPECT_EQ(legacy.text, "Once upon");
    ASSERT_EQ(legacy.tool_calls.size(), 1u);
    // function_call has no id, so the id stays absent and the call lands at index 0.
    EXPECT_EQ(legacy.tool_calls[0], (ToolCall{0, std::nullopt, "lookup", R"({"id":7})"}));
    // The second payload's finish_reason replaces the first payload's length.
    EXPECT_EQ(legacy.stop_reason, "function_call");
    // The usage of the first payload stays because the second reports none.
    EXPECT_EQ(legacy.usage, (Usage{.input_tokens = 5, .output_tokens = 2}));
}

TEST(ChatCompletions, ErrorObjects) {
    auto a = fold({
        R"({"error":{"message":"Incorrect API key provided: sk-abc***def.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
    });
    // Only the error's message member is kept; type, param and code add nothing.
    EXPECT_EQ(a.errors, (std::vector<std::string>{"Incorrect API key provided: sk-abc***def."}));
    // A stream that fails after some output keeps the output and adds the error.
    auto b = fold({
        R"({"model":"m","choices":[{"index":0,"delta":{"content":"par"}}]})",
        R"({"error":{"message":"The server had an error while processing your request.","type":"server_error"}})",
    });
    EXPECT_EQ(b.text, "par");
    EXPECT_EQ(b.errors,
              (std::vector<std::string>{"The server had an error while processing your request."}));
}

TEST(ChatCompletions, ChoiceSelectionAndMembers) {
    // Each case decodes its payload alone with a fresh DecodeState and lists the exact increments
    // expected, in order.
    struct Case {
        std::string_view name;
        std::string_view payload;
        // For tool calls, a call without an index member takes its position in tool_calls, and an
        // element that is not an object still uses up a position. An index keeps only its low 32
        // bits, so 4294967297 becomes 1. Empty or null arguments yield nothing, and a non-string
        // value is written as compact JSON. A function_call without a name gives only ToolArgs at
        // 0. A null usage yields nothing, an empty one gives an empty report, and counts of the
        // wrong kind stay absent.
        Deltas expected;
    };
    // Only one choice is read: the first whose index is 0. A missing index, or one that is not an
    // unsigned count, counts as 0. The 2^32 index is not cut down to 32 bits here, so it stays
    // above 0. A first choice that is not an object is still the one taken and adds nothing. When
    // every choice is numbered above 0, or choices is not an array, no choice is read. A delta
    // member, even null, stops message from being read. Within a choice, the reasoning members
    // come before content and text.
    const Case cases[] = {
        {"the choice numbered 0 wins over earlier ones",
         R"({"choices":[{"index":1,"delta":{"content":"one"}},{"index":0,"delta":{"content":"zero"}}]})",
         {delta::Text{"zero"}}},
        {"a choice without index",
         R"({"choices":[{"delta":{"content":"x"}}]})",
         {delta::Text{"x"}}},
        {"an index that is not a count is like none",
         R"({"choices":[{"index":"1","delta":{"content":"a"}},{"index":0,"delta":{"content":"b"}}]})",
         {delta::Text{"a"}}},
        {"an index of 2^32 is still above 0",
         R"({"choices":[{"index":4294967296,"delta":{"content":"a"}},{"index":0,"delta":{"content":"b"}}]})",
         {delta::Text{"b"}}},
        {"a first choice that is not an object is still the one taken",
         R"({"choices":[7,{"delta":{"content":"x"}}],"usage":{}})",
         {delta::UsageReport{}}},
        {"every choice numbered above 0",
         R"({"choices":[{"index":2,"delta":{"content":"x"}}],"usage":{}})",
         {delta::UsageReport{}}},
        {"choices not an array",
         R"({"model":"m","choices":{"delta":{"content":"x"}}})",
         {delta::Model{"m"}}},
        {"delta null wins over message",
         R"({"choices":[{"delta":null,"message":{"content":"x"},"finish_reason":"stop"}]})",
         {delta::Stop{"stop"}}},
        {"texts in order",
         R"({"choices":[{"text":"t","delta":{"content":"c","thinking":"th","reasoning":"r","reasoning_content":"rc"}}]})",
         {delta::Reasoning{"rc"}, delta::Reasoning{"r"}, delta::Reasoning{"th"}, delta::Text{"c"},
          delta::Text{"t"}}},
        {"argument piece without id or name",
         R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"}"}}]}}]})",
         {delta::ToolArgs{3, "}"}}},
        {"calls without index take their positions",
         R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f"}},{"function":{"name":"g","arguments":{"k":[1]}}}]}}]})",
         {delta::ToolStart{0, "a", "f"}, delta::ToolStart{1, std::nullopt, "g"},
          delta::ToolArgs{1, R"({"k":[1]})"}}},
        {"a tool index keeps its low 32 bits",
         R"({"choices":[{"delta":{"tool_calls":[{"index":4294967297,"function":{"arguments":"{"}}]}}]})",
         {delta::ToolArgs{1, "{"}}},
        {"positions count elements that yield nothing",
         R"({"choices":[{"delta":{"tool_calls":[5,{"id":"b"}]}}]})",
         {delta::ToolStart{1, "b", std::nullopt}}},
        {"empty or null arguments",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}},{"index":1,"function":{"arguments":null}}]}}]})",
         {}},
        {"function_call without a name",
         R"({"choices":[{"message":{"function_call":{"arguments":"{}"}}}]})",
         {delta::ToolArgs{0, "{}"}}},
        {"finish_reason null", R"({"choices":[{"delta":{},"finish_reason":null}]})", {}},
        {"usage null", R"({"choices":[],"usage":null})", {}},
        {"usage empty", R"({"choices":[],"usage":{}})", {delta::UsageReport{}}},
        {"counts of the wrong kind",
         R"({"choices":[],"usage":{"prompt_tokens":12.0,"completion_tokens":-1,"completion_tokens_details":{"reasoning_tokens":"3"}}})",
         {delta::UsageReport{}}},
        {"model not text", R"({"model":null,"choices":[]})", {}},
    };
    for (const auto& c : cases) {
        // Streaming the case name labels which row failed, since all rows run under one test.
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

// One payload gives Model first. The choice then gives text, each tool call's start and arguments,
// function_call as another call at index 0, and finally Stop. UsageReport comes last, although
// usage is written first in the text, so the increment order does not follow member order.
TEST(ChatCompletions, IncrementOrder) {
    EXPECT_EQ(
        decode(
            R"({"usage":{"completion_tokens":1},"model":"m","choices":[{"finish_reason":"stop","index":0,"delta":{"content":"x","tool_calls":[{"index":0,"id":"i","function":{"name":"n","arguments":"a"}}],"function_call":{"name":"f","arguments":"b"}}}]})"),
        (Deltas{delta::Model{"m"}, delta::Text{"x"}, delta::ToolStart{0, "i", "n"},
                delta::ToolArgs{0, "a"}, delta::ToolStart{0, std::nullopt, "f"},
                delta::ToolArgs{0, "b"}, delta::Stop{"stop"},
                delta::UsageReport{{.output_tokens = 1}}}));
}

}  // namespace
}  // namespace fernmill
