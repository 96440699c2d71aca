// OpenAI Responses: stream events typed "response.*" and the whole response object.
#include "responses.hpp"

namespace fernmill::decoding {
namespace {

// A missing or non-object value gives no usage. An object holding none of the counts still gives a
// Usage with every field absent.
std::optional<Usage> responses_usage(const Json* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    return Usage{
        .input_tokens = count(member(value, "input_tokens")),
        .output_tokens = count(member(value, "output_tokens")),
        .reasoning_tokens =
            count(member(member(value, "output_tokens_details"), "reasoning_tokens")),
        .cache_read_tokens = count(member(member(value, "input_tokens_details"), "cached_tokens")),
        .cache_write_tokens = std::nullopt,
    };
}

// A report is therefore pushed for any usage object, even one without counts.
void push_usage(Deltas& out, const Json* value) {
    if (auto usage = responses_usage(value)) {
        out.push_back(delta::UsageReport{*usage});
    }
}

// Every tool-like output item (function, custom, MCP, web search ...) has a type ending in
// "_call".
const std::string_view* tool_call_type(const Json* item) {
    // "function_call" and "web_search_call" match; "message", "reasoning" and a missing type do
    // not.
    const auto* type = text(member(item, "type"));
    return type && type->ends_with("_call") ? type : nullptr;
}

// For example, an item typed "web_search_call" without a `name` is named "web_search_call".
std::string string_or(std::optional<std::string> value, std::string_view fallback) {
    return value ? std::move(*value) : std::string(fallback);
}

// The call id prefers `call_id` and falls back to the item's own `id`.
std::optional<std::string> id_or(std::optional<std::string> value, const Json* object) {
    return value ? std::move(value) : as_string(member(object, "id"));
}

// `index` is the event's output_index, which the later argument delta events also carry, so their
// ToolArgs attach to this ToolStart.
void decode_item_added(const Json* item, std::uint32_t index, Deltas& out) {
    const auto* type = tool_call_type(item);
    if (type == nullptr) {
        return;
    }
    // Argument text arrives only through the argument delta events.
    out.push_back(delta::ToolStart{
        index,
        id_or(as_string(member(item, "call_id")), item),
        string_or(as_string(member(item, "name")), *type),
    });
}

// Usage comes first, then the Stop, then an Error when the response holds an error object.
void decode_end(const Json* response, Deltas& out) {
    push_usage(out, member(response, "usage"));
    // incomplete_details.reason wins over status: status "incomplete" with reason
    // "max_output_tokens" gives "max_output_tokens". When neither is present, the reason is
    // "completed".
    const std::string_view* reason = text(member(member(response, "incomplete_details"), "reason"));
    if (reason == nullptr) {
        reason = text(member(response, "status"));
    }
    out.push_back(delta::Stop{reason ? std::string(*reason) : std::string("completed")});
    if (const auto* error = member(response, "error"); error && error->is_object()) {
        // The whole response is passed, so the message is read from response.error.message first.
        out.push_back(delta::Error{error_message(*response)});
    }
}

// `position` is the item's place in `output` and serves as the tool index, as output_index does
// for streamed events.
void decode_output_item(const Json& item, std::uint32_t position, Deltas& out) {
    const auto* type = text(member(item, "type"));
    if (type == nullptr) {
        return;
    }
    if (*type == "message") {
        if (const auto* content = member(item, "content"); content && content->is_array()) {
            for (const auto& part : *content) {
                push_text_delta(out, member(part, "text"), TextKind::text);
            }
        }
    } else if (*type == "reasoning") {
        if (const auto* summary = member(item, "summary"); summary && summary->is_array()) {
            for (const auto& part : *summary) {
                push_text_delta(out, member(part, "text"), TextKind::reasoning);
            }
        }
    } else if (type->ends_with("_call")) {
        out.push_back(delta::ToolStart{
            position,
            as_string(member(item, "call_id")),
            string_or(as_string(member(item, "name")), *type),
        });
        // Function calls carry `arguments`, custom tool calls `input`; a present `arguments`
        // wins even when empty.
        const Json* arguments =
            holds(&item, "arguments") ? member(item, "arguments") : member(item, "input");
        // Unlike the item-added path, a whole item carries its arguments here. Absent, null or
        // empty-string arguments push no ToolArgs, and object arguments become compact JSON.
        auto a = value_text(arguments);
        if (!a.empty()) {
            out.push_back(delta::ToolArgs{position, std::move(a)});
        }
    }
}

}  // namespace

void decode_responses_event(const Json& event, std::string_view type, Deltas& out) {
    // A missing or non-count output_index gives 0. Only the tool start and argument branches below
    // read it.
    const auto index = index_count(member(event, "output_index")).value_or(0);
    if (type == "response.created" || type == "response.in_progress") {
        // On these two events the model name is nested in the response snapshot.
        if (const auto* model = text(member(member(event, "response"), "model"))) {
            out.push_back(delta::Model{std::string(*model)});
        }
    } else if (type == "response.output_text.delta" || type == "response.refusal.delta") {
        push_text_delta(out, member(event, "delta"), TextKind::text);
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
        push_text_delta(out, member(event, "delta"), TextKind::reasoning);
    } else if (type == "response.output_item.added") {
        decode_item_added(member(event, "item"), index, out);
    } else if (type == "response.function_call_arguments.delta" ||
               type == "response.custom_tool_call_input.delta" ||
               type == "response.mcp_call_arguments.delta") {
        // A string delta is kept as is, and any other kind becomes compact JSON. An absent, null
        // or empty delta pushes nothing.
        auto a = value_text(member(event, "delta"));
        if (!a.empty()) {
            out.push_back(delta::ToolArgs{index, std::move(a)});
        }
    } else if (type == "response.completed" || type == "response.incomplete" ||
               type == "response.failed") {
        // All three terminal events share `decode_end`. A missing `response` yields only a Stop of
        // "completed".
        decode_end(member(event, "response"), out);
    } else if (type == "response.error") {
        // Here the message is read from the event itself, not from a nested response.
        out.push_back(delta::Error{error_message(event)});
    }
}

// Increments come in a fixed order: model, output items, usage, then a Stop. The Stop is taken
// from `status` alone, with no fallback.
void decode_response_object(const Json& response, Deltas& out) {
    if (const auto* model = text(member(response, "model"))) {
        out.push_back(delta::Model{std::string(*model)});
    }
    if (const auto* output = member(response, "output"); output && output->is_array()) {
        // Every item advances the position, messages and reasoning included. In [message,
        // function_call] the call therefore gets tool index 1.
        std::uint32_t position = 0;
        for (const auto& item : *output) {
            decode_output_item(item, position++, out);
        }
    }
    push_usage(out, member(response, "usage"));
    if (const auto* status = text(member(response, "status"))) {
        out.push_back(delta::Stop{std::string(*status)});
    }
}

}  // namespace fernmill::decoding
