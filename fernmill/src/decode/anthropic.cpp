// Anthropic Messages: the stream events and the whole message object.
#include "anthropic.hpp"

namespace fernmill::decoding {
namespace {

// A null or non-object value yields nothing, so push_usage then adds no report. There is no
// reasoning count in this payload. Cache creation counts are stored as cache writes.
std::optional<Usage> anthropic_usage(const Json* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    return Usage{
        .input_tokens = count(member(value, "input_tokens")),
        .output_tokens = count(member(value, "output_tokens")),
        .reasoning_tokens = std::nullopt,
        .cache_read_tokens = count(member(value, "cache_read_input_tokens")),
        .cache_write_tokens = count(member(value, "cache_creation_input_tokens")),
    };
}

void push_usage(Deltas& out, const Json* value) {
    if (auto usage = anthropic_usage(value)) {
        out.push_back(delta::UsageReport{*usage});
    }
}

// All three block types are decoded the same way, as tool calls.
bool is_tool_block(std::string_view type) {
    return type == "tool_use" || type == "mcp_tool_use" || type == "server_tool_use";
}

delta::ToolStart tool_start(const Json& block, std::uint32_t index) {
    return delta::ToolStart{index, as_string(member(block, "id")),
                            as_string(member(block, "name"))};
}

// Text and thinking blocks may already carry some text. A tool block opens a call under the
// event's index.
void decode_block_start(const Json* block, std::uint32_t index, Deltas& out) {
    const auto* type = text(member(block, "type"));
    if (type == nullptr) {
        return;
    }
    if (*type == "text") {
        push_text_delta(out, member(block, "text"), TextKind::text);
    } else if (*type == "thinking") {
        push_text_delta(out, member(block, "thinking"), TextKind::reasoning);
    } else if (is_tool_block(*type)) {
        out.push_back(tool_start(*block, index));
        // A streamed call starts with an empty input and sends its arguments as JSON pieces.
        if (const auto* input = member(block, "input");
            input && input->is_object() && !input->empty()) {
            // Input that is absent, not an object, or empty adds no arguments, so later
            // input_json_delta pieces are the only arguments.
            out.push_back(delta::ToolArgs{index, compact_json(*input)});
        }
    }
}

// Pieces go out as ToolArgs under the same index, so Assembled joins them into one argument
// string. Empty pieces are skipped.
void decode_block_delta(const Json* d, std::uint32_t index, Deltas& out) {
    const auto* type = text(member(d, "type"));
    if (type == nullptr) {
        return;
    }
    if (*type == "text_delta") {
        push_text_delta(out, member(d, "text"), TextKind::text);
    } else if (*type == "thinking_delta") {
        push_text_delta(out, member(d, "thinking"), TextKind::reasoning);
    } else if (*type == "input_json_delta") {
        auto piece = value_text(member(d, "partial_json"));
        if (!piece.empty()) {
            out.push_back(delta::ToolArgs{index, std::move(piece)});
        }
    }
}

}  // namespace

void decode_anthropic_event(const Json& event, std::string_view type, Deltas& out) {
    // A missing index counts as 0. Only the content-block branches use it.
    const auto index = index_count(member(event, "index")).value_or(0);
    // message_start gives the model and first usage, and message_delta gives the stop reason and
    // updated usage. The stop events and unlisted types add nothing.
    if (type == "message_start") {
        const auto* message = member(event, "message");
        if (const auto* model = text(member(message, "model"))) {
            out.push_back(delta::Model{std::string(*model)});
        }
        push_usage(out, member(message, "usage"));
    } else if (type == "message_delta") {
        if (const auto* reason = text(member(member(event, "delta"), "stop_reason"))) {
            out.push_back(delta::Stop{std::string(*reason)});
        }
        // Here usage sits at the event's top level, not inside delta.
        push_usage(out, member(event, "usage"));
    } else if (type == "content_block_start") {
        decode_block_start(member(event, "content_block"), index, out);
    } else if (type == "content_block_delta") {
        decode_block_delta(member(event, "delta"), index, out);
    }
}

void decode_anthropic_message(const Json& message, Deltas& out) {
    if (const auto* model = text(member(message, "model"))) {
        out.push_back(delta::Model{std::string(*model)});
    }
    if (const auto* content = member(message, "content"); content && content->is_array()) {
        std::uint32_t position = 0;
        for (const auto& block : *content) {
            // The position is taken before the type check, so a skipped block still uses up its
            // index and tool indexes match each block's place in the content array.
            const auto p = position++;
            const auto* type = text(member(block, "type"));
            if (type == nullptr) {
                continue;
            }
            if (*type == "text") {
                push_text_delta(out, member(block, "text"), TextKind::text);
            } else if (*type == "thinking") {
                push_text_delta(out, member(block, "thinking"), TextKind::reasoning);
            } else if (is_tool_block(*type)) {
                out.push_back(tool_start(block, p));
                // The whole input is written at once, with no check for an empty object as in the
                // stream path.
                out.push_back(delta::ToolArgs{p, compact_json_or_null(member(block, "input"))});
            }
        }
    }
    // Stop reason and usage follow the content, so they come after it in out.
    if (const auto* reason = text(member(message, "stop_reason"))) {
        out.push_back(delta::Stop{std::string(*reason)});
    }
    push_usage(out, member(message, "usage"));
}

}  // namespace fernmill::decoding
