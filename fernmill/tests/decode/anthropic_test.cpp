/*
 * Checks how the streamed events and whole message bodies of the Anthropic Messages format decode
 * into increments, and how those increments fold into one Assembled answer. The scenario tests
 * pass payloads in order to test::fold. It shares one DecodeState across the payloads and applies
 * every increment, so the tests compare the folded model, text, reasoning, tool calls, stop
 * reason, usage and errors. The table tests call test::decode on single payloads, each with a
 * fresh state, and compare the exact increment sequence. That pins down both which increments
 * appear and their order.
 */
#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace fernmill {
namespace {

using test::decode;
using test::Deltas;
using test::fold;

// In this stream the ping, the empty text at the block start and both stop events add nothing to
// the answer. The only text is the two text_delta pieces, joined in order.
TEST(Anthropic, StreamedTextAnswerWithUsageAtStartAndEnd) {
    auto a = fold({
        R"({"type":"message_start","message":{"id":"msg_01XF","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-20250514","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":472,"cache_creation_input_tokens":0,"cache_read_input_tokens":2048,"output_tokens":2}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"ping"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" \u2014 how can I help?"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})",
        R"({"type":"message_stop"})",
    });
    // The model comes only from message_start; no later event in this stream carries one.
    EXPECT_EQ(a.model, "claude-sonnet-4-20250514");
    EXPECT_EQ(a.text, "Hello \xE2\x80\x94 how can I help?");
    // The stop reason is read from message_delta's delta member; message_stop adds nothing.
    EXPECT_EQ(a.stop_reason, "end_turn");
    // The end's report carries only the output count: the start's other counts stay.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 472,
                              .output_tokens = 15,
                              .cache_read_tokens = 2048,
                              .cache_write_tokens = 0}));
    // A stream with no error events leaves errors empty, not holding an empty message.
    EXPECT_TRUE(a.errors.empty());
}

// Thinking deltas feed reasoning and signature_delta adds nothing to it. Each tool_use block
// becomes its own ToolCall, whose arguments are its partial_json pieces joined in arrival order.
TEST(Anthropic, StreamedThinkingAndParallelToolUse) {
    auto a = fold({
        R"({"type":"message_start","message":{"id":"msg_02","type":"message","role":"assistant","content":[],"model":"claude-opus-4-1-20250805","stop_reason":null,"usage":{"input_tokens":650,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"I need the weather "}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"in two cities."}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Checking both."}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01A","name":"get_weather","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"location\": \"San Fra"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"ncisco, CA\"}"}})",
        R"({"type":"content_block_stop","index":2})",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_01B","name":"get_weather","input":{}}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"location\""}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":": \"Oslo\"}"}})",
        R"({"type":"content_block_stop","index":3})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":189}})",
        R"({"type":"message_stop"})",
    });
    EXPECT_EQ(a.model, "claude-opus-4-1-20250805");
    EXPECT_EQ(a.reasoning, "I need the weather in two cities.");
    EXPECT_EQ(a.text, "Checking both.");
    ASSERT_EQ(a.tool_calls.size(), 2u);
    // The call index is the content block index (2), not the call's position among tool calls. The
    // empty input object at the block start adds no argument text, because the expected arguments
    // hold only the joined partial_json pieces. The empty first piece adds nothing either.
    EXPECT_EQ(a.tool_calls[0],
              (ToolCall{2, "toolu_01A", "get_weather", R"({"location": "San Francisco, CA"})"}));
    EXPECT_EQ(a.tool_calls[1],
              (ToolCall{3, "toolu_01B", "get_weather", R"({"location": "Oslo"})"}));
    EXPECT_EQ(a.stop_reason, "tool_use");
    // The message_delta output count 189 replaces the start's 1. The cache counts stay absent
    // because message_start reported none.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 650, .output_tokens = 189}));
}

// An error event in mid-stream keeps the text decoded so far and appends the error's message. The
// text still counts even though no content_block_start came before its delta.
TEST(Anthropic, ErrorEventsAndBodies) {
    auto a = fold({
        R"({"type":"message_start","message":{"type":"message","content":[],"model":"claude-3-5-haiku-20241022","usage":{"input_tokens":10,"output_tokens":1}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Par"}})",
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
    });
    EXPECT_EQ(a.text, "Par");
    EXPECT_EQ(a.errors, (std::vector<std::string>{"Overloaded"}));

    // A reply body that is only an error event yields just that message; request_id adds nothing.
    auto body = fold({
        R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: Field required"},"request_id":"req_011"})",
    });
    EXPECT_EQ(body.errors, (std::vector<std::string>{"max_tokens: Field required"}));
}

// In a whole message, content blocks are decoded in array order. A tool call's index is its
// position in the content array. So tool_use is 2, server_tool_use is 4 and mcp_tool_use is 5, and
// redacted_thinking at 3 yields nothing but still uses up its position.
TEST(Anthropic, WholeMessage) {
    auto a = fold({R"({
      "id": "msg_01Aq9w938a90dw8q", "type": "message", "role": "assistant",
      "model": "claude-sonnet-4-20250514",
      "content": [
        {"type": "thinking", "thinking": "The user wants the weather.", "signature": "WaUjzkyp"},
        {"type": "text", "text": "I'll look that up."},
        {"type": "tool_use", "id": "toolu_01", "name": "get_weather",
         "input": {"unit": "celsius", "location": "Paris, FR"}},
        {"type": "redacted_thinking", "data": "EmwKAhgB"},
        {"type": "server_tool_use", "id": "srvtoolu_01", "name": "web_search"},
        {"type": "mcp_tool_use", "id": "mcptoolu_01", "name": "echo", "server_name": "s", "input": {}}
      ],
      "stop_reason": "tool_use", "stop_sequence": null,
      "usage": {"input_tokens": 2095, "output_tokens": 503,
                "cache_creation_input_tokens": 1024, "cache_read_input_tokens": 0,
                "service_tier": "standard"}
    })"});
    EXPECT_EQ(a.model, "claude-sonnet-4-20250514");
    EXPECT_EQ(a.reasoning, "The user wants the weather.");
    EXPECT_EQ(a.text, "I'll look that up.");
    ASSERT_EQ(a.tool_calls.size(), 3u);
    // The input object is written as compact JSON with sorted keys. The source lists unit before
    // location, while the arguments begin with location.
    EXPECT_EQ(a.tool_calls[0], (ToolCall{2, "toolu_01", "get_weather",
                                         R"({"location":"Paris, FR","unit":"celsius"})"}));
    // A tool block without an input member gets the JSON text null as its arguments.
    EXPECT_EQ(a.tool_calls[1], (ToolCall{4, "srvtoolu_01", "web_search", "null"}));
    // An empty input object in a whole message gives the text {}, unlike the streamed block start,
    // where the empty input added nothing.
    EXPECT_EQ(a.tool_calls[2], (ToolCall{5, "mcptoolu_01", "echo", "{}"}));
    EXPECT_EQ(a.stop_reason, "tool_use");
    // cache_creation_input_tokens maps to cache_write_tokens and cache_read_input_tokens to
    // cache_read_tokens. service_tier is not kept.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 2095,
                              .output_tokens = 503,
                              .cache_read_tokens = 0,
                              .cache_write_tokens = 1024}));
}

// Each case decodes one payload with a fresh DecodeState and must give exactly the listed
// increments in that order.
TEST(Anthropic, EventRules) {
    struct Case {
        std::string_view name;
        std::string_view payload;
        Deltas expected;
    };
    // message_start gives Model before UsageReport. message_delta gives Stop before UsageReport
    // even when usage comes first in the text. A null usage or a null stop_reason drops only that
    // increment. A missing block index counts as 0. An input that is not an object still gives a
    // ToolStart but no ToolArgs, and id and name stay absent when missing. A partial_json that is
    // not a string is written as compact JSON, while an empty string yields nothing. A JSON array
    // payload decodes each of its elements.
    const Case cases[] = {
        {"message_start order",
         R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":3,"output_tokens":1}}})",
         {delta::Model{"m"}, delta::UsageReport{{.input_tokens = 3, .output_tokens = 1}}}},
        {"message_start without usage", R"({"type":"message_start","message":{"usage":null}})", {}},
        {"stop_reason null keeps the usage",
         R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":4}})",
         {delta::UsageReport{{.output_tokens = 4}}}},
        {"message_delta order",
         R"({"type":"message_delta","usage":{},"delta":{"stop_reason":"max_tokens"}})",
         {delta::Stop{"max_tokens"}, delta::UsageReport{}}},
        {"tool start with input members",
         R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"b":[1,2],"a":"x"}}})",
         {delta::ToolStart{1, "t", "n"}, delta::ToolArgs{1, R"({"a":"x","b":[1,2]})"}}},
        {"tool start with input not an object",
         R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","input":"q"}})",
         {delta::ToolStart{1, std::nullopt, std::nullopt}}},
        {"tool start without index",
         R"({"type":"content_block_start","content_block":{"type":"mcp_tool_use","id":"t"}})",
         {delta::ToolStart{0, "t", std::nullopt}}},
        {"text block start with text",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hi"}})",
         {delta::Text{"Hi"}}},
        {"thinking block start",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"t"}})",
         {delta::Reasoning{"t"}}},
        {"unlisted block type",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"x"}})",
         {}},
        {"empty partial json",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
         {}},
        {"partial json not text",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":{"a":1}}})",
         {delta::ToolArgs{1, R"({"a":1})"}}},
        {"unlisted delta type",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
         {}},
        {"stops yield nothing",
         R"([{"type":"content_block_stop","index":0},{"type":"message_stop"}])",
         {}},
    };
    for (const auto& c : cases) {
        // Streaming the case name labels which row failed, since the loop runs all rows under one
        // test.
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

// In a whole message, the content element 7, the element without a type and the empty text element
// yield nothing. A tool_use whose input is a string gets that value's JSON text, quotes included.
// The increments come in the order Model, content in array order, Stop, and then UsageReport. The
// tool's index is 2, its content position.
TEST(Anthropic, WholeMessageRules) {
    EXPECT_EQ(
        decode(
            R"({"type":"message","usage":{"output_tokens":2},"stop_reason":"end_turn","model":"m","content":[{"type":"thinking","thinking":"r"},{"type":"text","text":"t"},{"type":"tool_use","name":"f","input":"raw"},{"type":"text","text":""},7,{"text":"untyped"}]})"),
        (Deltas{delta::Model{"m"}, delta::Reasoning{"r"}, delta::Text{"t"},
                delta::ToolStart{2, std::nullopt, "f"}, delta::ToolArgs{2, "\"raw\""},
                delta::Stop{"end_turn"}, delta::UsageReport{{.output_tokens = 2}}}));
    // A message whose content is not an array still gives the rest.
    EXPECT_EQ(decode(R"({"type":"message","content":null,"stop_reason":"end_turn"})"),
              (Deltas{delta::Stop{"end_turn"}}));
}

}  // namespace
}  // namespace fernmill
