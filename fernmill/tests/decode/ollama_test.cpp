/*
 * Checks how Ollama chat and generate lines, each one JSON object, become deltas and an assembled
 * answer. Streamed tests fold several lines and compare the Assembled fields, while the table test
 * compares the exact Deltas from one line. Tokens come from prompt_eval_count and eval_count, the
 * stop reason from done_reason, and texts from message fields or, for generate, from top-level
 * fields.
 */
#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace fernmill {
namespace {

using test::decode;
using test::Deltas;
using test::fold;

// Content from each line is joined in order. Only the done line supplies the stop reason and
// usage, and its duration fields leave no trace in the checked fields.
TEST(Ollama, StreamedChatAnswer) {
    auto a = fold({
        R"({"model":"llama3.2","created_at":"2025-01-20T10:00:00.1Z","message":{"role":"assistant","content":"The"},"done":false})",
        R"({"model":"llama3.2","created_at":"2025-01-20T10:00:00.2Z","message":{"role":"assistant","content":" sky"},"done":false})",
        R"({"model":"llama3.2","created_at":"2025-01-20T10:00:00.3Z","message":{"role":"assistant","content":" is blue."},"done":false})",
        R"({"model":"llama3.2","created_at":"2025-01-20T10:00:00.4Z","message":{"role":"assistant","content":""},"done_reason":"stop","done":true,"total_duration":4883583458,"load_duration":1334875,"prompt_eval_count":26,"prompt_eval_duration":342546000,"eval_count":282,"eval_duration":4535599000})",
    });
    EXPECT_EQ(a.model, "llama3.2");
    EXPECT_EQ(a.text, "The sky is blue.");
    EXPECT_EQ(a.stop_reason, "stop");
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 26, .output_tokens = 282}));
}

// message.thinking goes to reasoning and message.content to text, and the done_reason length is
// passed through unchanged.
TEST(Ollama, StreamedThinkingAndGenerate) {
    auto chat = fold({
        R"({"model":"qwen3:8b","created_at":"t","message":{"role":"assistant","content":"","thinking":"Okay, the user"},"done":false})",
        R"({"model":"qwen3:8b","created_at":"t","message":{"role":"assistant","content":"","thinking":" wants a haiku."},"done":false})",
        R"({"model":"qwen3:8b","created_at":"t","message":{"role":"assistant","content":"Leaves fall"},"done":false})",
        R"({"model":"qwen3:8b","created_at":"t","message":{"role":"assistant","content":""},"done":true,"done_reason":"length","prompt_eval_count":18,"eval_count":64})",
    });
    EXPECT_EQ(chat.reasoning, "Okay, the user wants a haiku.");
    EXPECT_EQ(chat.text, "Leaves fall");
    EXPECT_EQ(chat.stop_reason, "length");

    // /api/generate carries its texts at the top level.
    auto generate = fold({
        R"({"model":"deepseek-r1","created_at":"t","response":"","thinking":"Hmm.","done":false})",
        R"({"model":"deepseek-r1","created_at":"t","response":"42","done":false})",
        R"({"model":"deepseek-r1","created_at":"t","response":"","done":true,"done_reason":"stop","context":[1,2,3],"prompt_eval_count":5,"eval_count":9})",
    });
    // For generate, top-level thinking and response fill the same fields, and the context array
    // has no effect on them.
    EXPECT_EQ(generate.reasoning, "Hmm.");
    EXPECT_EQ(generate.text, "42");
    EXPECT_EQ(generate.usage, (Usage{.input_tokens = 5, .output_tokens = 9}));
}

// Calls are numbered 0, 1 and 2 across two lines. An id is kept when given, and a call with no
// arguments gets an empty string, not the null text the Gemini decoder gives.
TEST(Ollama, ToolCallsAreNumberedAcrossLines) {
    auto a = fold({
        R"({"model":"llama3.1","created_at":"t","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Paris","format":"celsius"}}},{"id":"call_x1","function":{"index":1,"name":"get_time","arguments":{"city":"Tokyo"}}}]},"done":false})",
        R"({"model":"llama3.1","created_at":"t","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"noop"}}]},"done":false})",
        R"({"model":"llama3.1","created_at":"t","message":{"role":"assistant","content":""},"done_reason":"stop","done":true,"prompt_eval_count":200,"eval_count":40})",
    });
    ASSERT_EQ(a.tool_calls.size(), 3u);
    EXPECT_EQ(a.tool_calls[0],
              (ToolCall{0, std::nullopt, "get_weather", R"({"city":"Paris","format":"celsius"})"}));
    EXPECT_EQ(a.tool_calls[1], (ToolCall{1, "call_x1", "get_time", R"({"city":"Tokyo"})"}));
    EXPECT_EQ(a.tool_calls[2], (ToolCall{2, std::nullopt, "noop", ""}));
    EXPECT_EQ(a.stop_reason, "stop");
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 200, .output_tokens = 40}));
}

TEST(Ollama, WholeBodyAndErrors) {
    auto whole = fold({R"({
      "model": "llama3.2", "created_at": "2025-01-20T10:00:00Z",
      "message": {"role": "assistant", "content": "Hello! How can I help?"},
      "done_reason": "stop", "done": true, "total_duration": 5191566416,
      "prompt_eval_count": 26, "eval_count": 298
    })"});
    EXPECT_EQ(whole.model, "llama3.2");
    EXPECT_EQ(whole.text, "Hello! How can I help?");
    EXPECT_EQ(whole.stop_reason, "stop");
    EXPECT_EQ(whole.usage, (Usage{.input_tokens = 26, .output_tokens = 298}));

    // An unknown model is reported as a bare error string; a stream can also end with one.
    auto error = fold({
        R"({"model":"llama3.2","message":{"role":"assistant","content":"Par"},"done":false})",
        R"({"error":"model \"llama9\" not found, try pulling it first"})",
    });
    // Text streamed before the error line is kept beside the error message.
    EXPECT_EQ(error.text, "Par");
    EXPECT_EQ(error.errors,
              (std::vector<std::string>{"model \"llama9\" not found, try pulling it first"}));
}

// Each case feeds one line to decode and compares the exact Deltas, order included.
TEST(Ollama, LineRules) {
    struct Case {
        std::string_view name;
        std::string_view payload;
        Deltas expected;
    };
    // done must be the boolean true, so the string "true" leaves out Stop and usage even with
    // eval_count present. done true with no done_reason stops with stop and an empty usage report.
    // Message thinking, top-level thinking, message content and top-level response come out in
    // that order. Arguments given as a string pass through as is, and non-array tool_calls yield
    // nothing. Model, text, tool deltas, Stop and usage come out in that order whatever the key
    // order in the line.
    const Case cases[] = {
        {"done false", R"({"message":{"content":"x"},"done":false})", {delta::Text{"x"}}},
        {"done not a boolean",
         R"({"message":{"content":"x"},"done":"true","eval_count":3})",
         {delta::Text{"x"}}},
        {"done without reason or counts",
         R"({"done":true})",
         {delta::Stop{"stop"}, delta::UsageReport{}}},
        {"text order",
         R"({"response":"r","thinking":"t","message":{"content":"c","thinking":"mt"},"done":false})",
         {delta::Reasoning{"mt"}, delta::Reasoning{"t"}, delta::Text{"c"}, delta::Text{"r"}}},
        {"tool call without arguments",
         R"({"message":{"tool_calls":[{"function":{"name":"f"}}]},"done":false})",
         {delta::ToolStart{0, std::nullopt, "f"}, delta::ToolArgs{0, ""}}},
        {"tool call arguments as text",
         R"({"message":{"tool_calls":[{"function":{"arguments":"{\"a\":1}"}}]},"done":false})",
         {delta::ToolStart{0, std::nullopt, std::nullopt}, delta::ToolArgs{0, "{\"a\":1}"}}},
        {"tool calls not an array",
         R"({"message":{"tool_calls":{"function":{}}},"done":false})",
         {}},
        {"order",
         R"({"done":true,"done_reason":"load","message":{"content":"c","tool_calls":[{}]},"model":"m","eval_count":1})",
         {delta::Model{"m"}, delta::Text{"c"}, delta::ToolStart{0, std::nullopt, std::nullopt},
          delta::ToolArgs{0, ""}, delta::Stop{"load"}, delta::UsageReport{{.output_tokens = 1}}}},
    };
    // Each failure is labelled with its case name.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace fernmill
