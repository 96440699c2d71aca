// OpenAI chat completions: streamed chunks (choices carry `delta`), whole responses (`message`)
// and legacy completions (`text`), as every compatible service sends them.
#include "chat_completions.hpp"

namespace fernmill::decoding {
namespace {

// The first choice that is not numbered above 0; a stream interleaves the other choices, which
// the record does not follow.
const Json* first_choice(const Json& choices) {
    for (const auto& choice : choices) {
        auto index = count(member(choice, "index"));
        if (!index || *index == 0) {
            return &choice;
        }
    }
    return nullptr;
}

void decode_tool_calls(const Json& calls, Deltas& out) {
    std::uint32_t position = 0;
    for (const auto& call : calls) {
        const auto index = index_count(member(call, "index")).value_or(position);
        const auto* function = member(call, "function");
        auto id = as_string(member(call, "id"));
        auto name = as_string(member(function, "name"));
        // Later chunks of a streamed call carry only argument pieces.
        if (id || name) {
            out.push_back(delta::ToolStart{index, std::move(id), std::move(name)});
        }
        auto arguments = value_text(member(function, "arguments"));
        if (!arguments.empty()) {
            out.push_back(delta::ToolArgs{index, std::move(arguments)});
        }
        ++position;
    }
}

void decode_choice(const Json& choice, Deltas& out) {
    // A present `delta` wins even when null: the chunk is a stream chunk.
    const Json* m = holds(&choice, "delta") ? member(choice, "delta") : member(choice, "message");
    push_text_delta(out, member(m, "reasoning_content"), TextKind::reasoning);
    push_text_delta(out, member(m, "reasoning"), TextKind::reasoning);
    push_text_delta(out, member(m, "thinking"), TextKind::reasoning);
    push_text_delta(out, member(m, "content"), TextKind::text);
    push_text_delta(out, member(choice, "text"), TextKind::text);

    if (const auto* calls = member(m, "tool_calls"); calls && calls->is_array()) {
        decode_tool_calls(*calls, out);
    }
    if (const auto* call = member(m, "function_call")) {
        if (const auto* name = text(member(call, "name"))) {
            out.push_back(delta::ToolStart{0, std::nullopt, std::string(*name)});
        }
        auto arguments = value_text(member(call, "arguments"));
        if (!arguments.empty()) {
            out.push_back(delta::ToolArgs{0, std::move(arguments)});
        }
    }
    if (const auto* reason = text(member(choice, "finish_reason"))) {
        out.push_back(delta::Stop{std::string(*reason)});
    }
}

}  // namespace

void decode_chat_completion(const Json& value, Deltas& out) {
    if (const auto* model = text(member(value, "model"))) {
        out.push_back(delta::Model{std::string(*model)});
    }
    if (const auto* choices = member(value, "choices"); choices && choices->is_array()) {
        if (const auto* choice = first_choice(*choices)) {
            decode_choice(*choice, out);
        }
    }
    if (const auto* usage = member(value, "usage"); usage && usage->is_object()) {
        out.push_back(delta::UsageReport{Usage{
            .input_tokens = count(member(usage, "prompt_tokens")),
            .output_tokens = count(member(usage, "completion_tokens")),
            .reasoning_tokens =
                count(member(member(usage, "completion_tokens_details"), "reasoning_tokens")),
            .cache_read_tokens =
                count(member(member(usage, "prompt_tokens_details"), "cached_tokens")),
            .cache_write_tokens = std::nullopt,
        }});
    }
}

}  // namespace fernmill::decoding
