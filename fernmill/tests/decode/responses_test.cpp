/*
 * Tests how Responses-style payloads decode into increments and how fold gathers them into an
 * answer: model, text, reasoning, tool calls, stop reason, usage and errors. Streamed payloads
 * carry a type and are decoded one event at a time. A whole response object, marked by object
 * "response", is decoded in one pass, with tool positions taken from its output array. The table
 * tests cover missing fields, wrong types, the fallbacks for stop reasons and error messages, and
 * the order in which increments come out.
 */
#include <gtest/gtest.h>

#include "decode_support.hpp"

namespace fernmill {
namespace {

using test::decode;
using test::Deltas;
using test::fold;

TEST(Responses, StreamedTextAnswer) {
    // Only the delta events build the text. The done events repeat "Hi there!" in full, and the
    // expected text shows they do not double it.
    auto a = fold({
        R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_67c","object":"response","created_at":1741290958,"status":"in_progress","error":null,"incomplete_details":null,"model":"gpt-4.1-2025-04-14","output":[],"usage":null}})",
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_67c","object":"response","status":"in_progress","model":"gpt-4.1-2025-04-14","output":[]}})",
        R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"msg_67c","type":"message","status":"in_progress","role":"assistant","content":[]}})",
        R"({"type":"response.content_part.added","sequence_number":3,"item_id":"msg_67c","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
        R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_67c","output_index":0,"content_index":0,"delta":"Hi"})",
        R"({"type":"response.output_text.delta","sequence_number":5,"item_id":"msg_67c","output_index":0,"content_index":0,"delta":" there!"})",
        R"({"type":"response.output_text.done","sequence_number":6,"item_id":"msg_67c","output_index":0,"content_index":0,"text":"Hi there!"})",
        R"({"type":"response.content_part.done","sequence_number":7,"item_id":"msg_67c","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hi there!","annotations":[]}})",
        R"({"type":"response.output_item.done","sequence_number":8,"output_index":0,"item":{"id":"msg_67c","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi there!","annotations":[]}]}})",
        R"({"type":"response.completed","sequence_number":9,"response":{"id":"resp_67c","object":"response","status":"completed","error":null,"incomplete_details":null,"model":"gpt-4.1-2025-04-14","output":[{"id":"msg_67c","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi there!","annotations":[]}]}],"usage":{"input_tokens":37,"input_tokens_details":{"cached_tokens":0},"output_tokens":11,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":48}}})",
    });
    EXPECT_EQ(a.model, "gpt-4.1-2025-04-14");
    EXPECT_EQ(a.text, "Hi there!");
    EXPECT_TRUE(a.tool_calls.empty());
    // The stop reason is the completed response's status.
    EXPECT_EQ(a.stop_reason, "completed");
    // Usage takes input_tokens and output_tokens directly, reasoning_tokens from
    // output_tokens_details, and cached_tokens from input_tokens_details. total_tokens (48) maps
    // to no field.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 37,
                              .output_tokens = 11,
                              .reasoning_tokens = 0,
                              .cache_read_tokens = 0}));
    EXPECT_TRUE(a.errors.empty());
}

TEST(Responses, StreamedReasoningAndParallelToolCalls) {
    // The two calls interleave: fc_2 is added before fc_1's arguments are finished, so argument
    // deltas have to reach their call by output_index, not by whichever call was added last.
    auto a = fold({
        R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","status":"in_progress","model":"o4-mini-2025-04-16","output":[]}})",
        R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
        R"({"type":"response.reasoning_summary_part.added","sequence_number":2,"item_id":"rs_1","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""}})",
        R"({"type":"response.reasoning_summary_text.delta","sequence_number":3,"item_id":"rs_1","output_index":0,"summary_index":0,"delta":"**Checking weather**\n\n"})",
        R"({"type":"response.reasoning_summary_text.delta","sequence_number":4,"item_id":"rs_1","output_index":0,"summary_index":0,"delta":"Two lookups needed."})",
        R"({"type":"response.reasoning_summary_text.done","sequence_number":5,"item_id":"rs_1","output_index":0,"summary_index":0,"text":"**Checking weather**\n\nTwo lookups needed."})",
        R"({"type":"response.output_item.added","sequence_number":6,"output_index":1,"item":{"id":"fc_1","type":"function_call","status":"in_progress","arguments":"","call_id":"call_paris","name":"get_weather"}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":7,"item_id":"fc_1","output_index":1,"delta":"{\"city\":"})",
        R"({"type":"response.output_item.added","sequence_number":8,"output_index":2,"item":{"id":"fc_2","type":"function_call","status":"in_progress","arguments":"","call_id":"call_rome","name":"get_weather"}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":9,"item_id":"fc_1","output_index":1,"delta":"\"Paris\"}"})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":10,"item_id":"fc_2","output_index":2,"delta":"{\"city\""})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":11,"item_id":"fc_2","output_index":2,"delta":":\"Rome\"}"})",
        R"({"type":"response.function_call_arguments.done","sequence_number":12,"item_id":"fc_1","output_index":1,"arguments":"{\"city\":\"Paris\"}"})",
        R"({"type":"response.output_item.done","sequence_number":13,"output_index":1,"item":{"id":"fc_1","type":"function_call","status":"completed","arguments":"{\"city\":\"Paris\"}","call_id":"call_paris","name":"get_weather"}})",
        R"({"type":"response.completed","sequence_number":14,"response":{"id":"resp_1","object":"response","status":"completed","model":"o4-mini-2025-04-16","usage":{"input_tokens":310,"input_tokens_details":{"cached_tokens":256},"output_tokens":190,"output_tokens_details":{"reasoning_tokens":128},"total_tokens":500}}})",
    });
    EXPECT_EQ(a.model, "o4-mini-2025-04-16");
    EXPECT_EQ(a.reasoning, "**Checking weather**\n\nTwo lookups needed.");
    EXPECT_EQ(a.text, "");
    ASSERT_EQ(a.tool_calls.size(), 2u);
    // Each tool call carries its output_index (reasoning took 0), then call_id rather than the
    // item id, the name, and the argument deltas joined in order.
    EXPECT_EQ(a.tool_calls[0], (ToolCall{1, "call_paris", "get_weather", R"({"city":"Paris"})"}));
    // fc_2 gets no done event, yet it is still gathered, with arguments built from its deltas
    // alone.
    EXPECT_EQ(a.tool_calls[1], (ToolCall{2, "call_rome", "get_weather", R"({"city":"Rome"})"}));
    EXPECT_EQ(a.stop_reason, "completed");
    // cached_tokens 256 becomes cache_read_tokens. reasoning_tokens 128 is reported on its own and
    // is not taken out of output_tokens 190.
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 310,
                              .output_tokens = 190,
                              .reasoning_tokens = 128,
                              .cache_read_tokens = 256}));
}

TEST(Responses, IncompleteFailedAndErrorEvents) {
    // When the stream is cut at the token limit, the text so far is kept and the stop reason comes
    // from incomplete_details.reason rather than from the status.
    auto incomplete = fold({
        R"({"type":"response.output_text.delta","output_index":0,"delta":"Partial"})",
        R"({"type":"response.incomplete","response":{"object":"response","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":5,"output_tokens":16}}})",
    });
    EXPECT_EQ(incomplete.text, "Partial");
    EXPECT_EQ(incomplete.stop_reason, "max_output_tokens");
    // Fields the event leaves out stay at Usage's defaults.
    EXPECT_EQ(incomplete.usage, (Usage{.input_tokens = 5, .output_tokens = 16}));
    EXPECT_TRUE(incomplete.errors.empty());

    // A failed response yields usage first, then the stop from its status, then the error's
    // message.
    EXPECT_EQ(
        decode(
            R"({"type":"response.failed","sequence_number":3,"response":{"id":"resp_2","object":"response","status":"failed","error":{"code":"server_error","message":"The model failed to generate a response."},"usage":{"input_tokens":9}}})"),
        (Deltas{delta::UsageReport{{.input_tokens = 9}}, delta::Stop{"failed"},
                delta::Error{"The model failed to generate a response."}}));
    // An error object without message: the response's own message, else the whole response.
    EXPECT_EQ(
        decode(
            R"({"type":"response.failed","response":{"status":"failed","error":{"code":"x"},"message":"m"}})"),
        (Deltas{delta::Stop{"failed"}, delta::Error{"m"}}));
    // With no message anywhere, the error text is the response written compactly with sorted keys,
    // so "error" comes before "status".
    EXPECT_EQ(
        decode(R"({"type":"response.failed","response":{"status":"failed","error":{"code":"x"}}})"),
        (Deltas{delta::Stop{"failed"},
                delta::Error{R"({"error":{"code":"x"},"status":"failed"})"}}));
    // An error that is not an object is not reported.
    EXPECT_EQ(decode(R"({"type":"response.failed","response":{"status":"failed","error":"e"}})"),
              (Deltas{delta::Stop{"failed"}}));

    // Two shapes of error: a top-level error event with its own message, and response.error with
    // the message under error. Each adds one entry, in arrival order.
    auto errors = fold({
        R"({"type":"error","code":"rate_limit_exceeded","message":"Rate limit reached for requests","param":null,"sequence_number":2})",
        R"({"type":"response.error","error":{"type":"invalid_request_error","message":"Invalid tool schema"}})",
    });
    EXPECT_EQ(errors.errors,
              (std::vector<std::string>{"Rate limit reached for requests", "Invalid tool schema"}));
}

TEST(Responses, WholeResponseObject) {
    // Here one whole response is decoded at once. Summary parts are joined, refusal content is
    // left out of the text, and every item whose type is a function, custom or _call kind becomes
    // a tool call.
    auto a = fold({R"j({
      "id": "resp_68a", "object": "response", "created_at": 1741476542, "status": "completed",
      "error": null, "incomplete_details": null, "model": "o4-mini-2025-04-16",
      "output": [
        {"id": "rs_1", "type": "reasoning", "summary": [
          {"type": "summary_text", "text": "Plan: "}, {"type": "summary_text", "text": "look it up."}]},
        {"id": "msg_1", "type": "message", "status": "completed", "role": "assistant", "content": [
          {"type": "output_text", "text": "Checking ", "annotations": []},
          {"type": "refusal", "refusal": "no"},
          {"type": "output_text", "text": "now.", "annotations": []}]},
        {"id": "fc_1", "type": "function_call", "status": "completed", "call_id": "call_1",
         "name": "get_weather", "arguments": "{\"city\":\"Oslo\"}"},
        {"id": "ctc_1", "type": "custom_tool_call", "call_id": "call_2", "name": "run_code",
         "input": "print(1)"},
        {"id": "ws_1", "type": "web_search_call", "status": "completed"}
      ],
      "usage": {"input_tokens": 120, "input_tokens_details": {"cached_tokens": 0},
                "output_tokens": 60, "output_tokens_details": {"reasoning_tokens": 32},
                "total_tokens": 180}
    })j"});
    EXPECT_EQ(a.model, "o4-mini-2025-04-16");
    EXPECT_EQ(a.reasoning, "Plan: look it up.");
    EXPECT_EQ(a.text, "Checking now.");
    ASSERT_EQ(a.tool_calls.size(), 3u);
    // Tool indexes are positions in output: the reasoning item is 0 and the message 1, so the
    // function call is 2.
    EXPECT_EQ(a.tool_calls[0], (ToolCall{2, "call_1", "get_weather", R"({"city":"Oslo"})"}));
    // A custom tool call's input takes the place of arguments.
    EXPECT_EQ(a.tool_calls[1], (ToolCall{3, "call_2", "run_code", "print(1)"}));
    // The whole form reads only call_id, never the item's own id.
    EXPECT_EQ(a.tool_calls[2], (ToolCall{4, std::nullopt, "web_search_call", ""}));
    EXPECT_EQ(a.stop_reason, "completed");
    EXPECT_EQ(a.usage, (Usage{.input_tokens = 120,
                              .output_tokens = 60,
                              .reasoning_tokens = 32,
                              .cache_read_tokens = 0}));
}

TEST(Responses, EventTable) {
    struct Case {
        std::string_view name;
        std::string_view payload;
        Deltas expected;
    };
    // Each row decodes one payload on its own; an empty expectation means no increment at all.
    // Rows to note: a type ending in _call marks a tool item, and one without call_id falls back
    // to its id. A missing output_index counts as 0. 4294967298 is 2^32 + 2, so its low 32 bits
    // give 2. A delta that is an object is written back as compact JSON with sorted keys. A stop
    // falls back to the plain status or event name when the preferred field is not text.
    const Case cases[] = {
        {"created without model", R"({"type":"response.created","response":{"id":"r"}})", {}},
        {"empty text delta", R"({"type":"response.output_text.delta","delta":""})", {}},
        {"refusal delta",
         R"({"type":"response.refusal.delta","delta":"No."})",
         {delta::Text{"No."}}},
        {"reasoning text delta",
         R"({"type":"response.reasoning_text.delta","delta":"hm"})",
         {delta::Reasoning{"hm"}}},
        {"function call added",
         R"({"type":"response.output_item.added","output_index":4,"item":{"type":"function_call","id":"fc","call_id":"call","name":"f","arguments":"{}"}})",
         {delta::ToolStart{4, "call", "f"}}},
        {"other _call item with only id",
         R"({"type":"response.output_item.added","output_index":1,"item":{"type":"file_search_call","id":"fs_1"}})",
         {delta::ToolStart{1, "fs_1", "file_search_call"}}},
        {"type _call alone is a tool call",
         R"({"type":"response.output_item.added","item":{"type":"_call"}})",
         {delta::ToolStart{0, std::nullopt, "_call"}}},
        {"message item",
         R"({"type":"response.output_item.added","item":{"type":"message","id":"m"}})",
         {}},
        {"item type not text", R"({"type":"response.output_item.added","item":{"type":7}})", {}},
        {"arguments delta without output_index",
         R"({"type":"response.function_call_arguments.delta","delta":"{\"a\""})",
         {delta::ToolArgs{0, "{\"a\""}}},
        {"custom tool input delta",
         R"({"type":"response.custom_tool_call_input.delta","output_index":2,"delta":"ls"})",
         {delta::ToolArgs{2, "ls"}}},
        {"mcp arguments delta as an object",
         R"({"type":"response.mcp_call_arguments.delta","output_index":3,"delta":{"b":1,"a":2}})",
         {delta::ToolArgs{3, R"({"a":2,"b":1})"}}},
        {"arguments delta null",
         R"({"type":"response.function_call_arguments.delta","delta":null})",
         {}},
        {"completed",
         R"({"type":"response.completed","response":{"status":"completed"}})",
         {delta::Stop{"completed"}}},
        {"completed without response",
         R"({"type":"response.completed"})",
         {delta::Stop{"completed"}}},
        {"incomplete reason not text falls to the status",
         R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":null}}})",
         {delta::Stop{"incomplete"}}},
        {"incomplete details not an object fall to the status",
         R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":"max_output_tokens"}})",
         {delta::Stop{"incomplete"}}},
        {"output_index keeps its low 32 bits",
         R"({"type":"response.function_call_arguments.delta","output_index":4294967298,"delta":"x"})",
         {delta::ToolArgs{2, "x"}}},
        {"completed with status not text",
         R"({"type":"response.completed","response":{"status":1}})",
         {delta::Stop{"completed"}}},
        {"usage not an object",
         R"({"type":"response.completed","response":{"usage":null,"status":"completed"}})",
         {delta::Stop{"completed"}}},
        {"unlisted type", R"({"type":"response.output_text.done","text":"x"})", {}},
        {"type differs in case", R"({"type":"response.Output_text.delta","delta":"x"})", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

TEST(Responses, WholeObjectRules) {
    struct Case {
        std::string_view name;
        std::string_view payload;
        Deltas expected;
    };
    // Rules of the whole form. Arguments that are present but empty still shut out input. Object
    // arguments become compact, sorted JSON. Every output element, even a bare number, takes up a
    // position, so x_call keeps index 3. No stop is invented without a status, and no error
    // increment is made from an error object. Increments come out as model, output, usage, then
    // stop, whatever the key order.
    const Case cases[] = {
        {"empty arguments win over input",
         R"({"object":"response","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"","input":"x"}]})",
         {delta::ToolStart{0, "c", "f"}}},
        {"arguments as an object",
         R"({"object":"response","output":[{"type":"mcp_call","name":"m","arguments":{"z":[],"a":null}}]})",
         {delta::ToolStart{0, std::nullopt, "m"}, delta::ToolArgs{0, R"({"a":null,"z":[]})"}}},
        {"positions count every element",
         R"({"object":"response","output":[1,{"type":"other"},{"content":[]},{"type":"x_call"}]})",
         {delta::ToolStart{3, std::nullopt, "x_call"}}},
        {"no default stop",
         R"({"object":"response","model":"m","output":null})",
         {delta::Model{"m"}}},
        {"no error increment in the whole form",
         R"({"object":"response","status":"failed","error":{"message":"boom"}})",
         {delta::Stop{"failed"}}},
        {"order",
         R"({"object":"response","status":"s","usage":{},"output":[{"type":"message","content":[{"text":"t"}]}],"model":"m"})",
         {delta::Model{"m"}, delta::Text{"t"}, delta::UsageReport{}, delta::Stop{"s"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.payload), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace fernmill
