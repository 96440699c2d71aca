// Ollama: /api/chat and /api/generate lines and whole responses. Tool calls carry no number of
// their own, so each takes the next one from the exchange's state.
#include "ollama.hpp"

namespace fernmill::decoding {

void decode_ollama(DecodeState& state, const Json& value, Deltas& out) {
    if (const auto* model = text(member(value, "model"))) {
        out.push_back(delta::Model{std::string(*model)});
    }
    // /api/chat carries its texts in `message`, /api/generate at the top level.
    const auto* message = member(value, "message");
    push_text_delta(out, member(message, "thinking"), TextKind::reasoning);
    push_text_delta(out, member(value, "thinking"), TextKind::reasoning);
    push_text_delta(out, member(message, "content"), TextKind::text);
    push_text_delta(out, member(value, "response"), TextKind::text);

    if (const auto* calls = member(message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            const auto index = state.take_tool_index();
            const auto* function = member(call, "function");
            out.push_back(delta::ToolStart{index, as_string(member(call, "id")),
                                           as_string(member(function, "name"))});
            // Always sent, so a call without arguments still shows them as empty.
            out.push_back(delta::ToolArgs{index, value_text(member(function, "arguments"))});
        }
    }

    if (is_true(member(value, "done"))) {
        const auto* reason = text(member(value, "done_reason"));
        out.push_back(delta::Stop{reason ? std::string(*reason) : std::string("stop")});
        out.push_back(delta::UsageReport{Usage{
            .input_tokens = count(member(value, "prompt_eval_count")),
            .output_tokens = count(member(value, "eval_count")),
        }});
    }
}

}  // namespace fernmill::decoding
