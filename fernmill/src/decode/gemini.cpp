// Google Gemini: generateContent responses and their streamed chunks. Function calls carry no
// number of their own, so each takes the next one from the exchange's state.
#include <limits>

#include "gemini.hpp"

namespace fernmill::decoding {
namespace {

void decode_part(DecodeState& state, const Json& part, Deltas& out) {
    push_text_delta(out, member(part, "text"),
                    is_true(member(part, "thought")) ? TextKind::reasoning : TextKind::text);
    if (const auto* call = member(part, "functionCall")) {
        const auto index = state.take_tool_index();
        out.push_back(delta::ToolStart{index, as_string(member(call, "id")),
                                       as_string(member(call, "name"))});
        out.push_back(delta::ToolArgs{index, compact_json_or_null(member(call, "args"))});
    }
}

// Thinking tokens are billed as output but reported apart from the candidates' tokens.
std::optional<std::uint64_t> output_tokens(const Json* usage) {
    const auto candidates = count(member(usage, "candidatesTokenCount"));
    const auto thoughts = count(member(usage, "thoughtsTokenCount"));
    if (!candidates) {
        return thoughts;
    }
    const std::uint64_t extra = thoughts.value_or(0);
    // A sum past 2^64-1 cannot be a real count; it stays at the largest one rather than wrapping.
    if (extra > std::numeric_limits<std::uint64_t>::max() - *candidates) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return *candidates + extra;
}

}  // namespace

void decode_gemini(DecodeState& state, const Json& value, Deltas& out) {
    if (const auto* model = text(member(value, "modelVersion"))) {
        out.push_back(delta::Model{std::string(*model)});
    }
    // Only the first candidate is followed.
    if (const auto* candidates = member(value, "candidates");
        candidates && candidates->is_array() && !candidates->empty()) {
        const Json& candidate = candidates->front();
        if (const auto* parts = member(member(candidate, "content"), "parts");
            parts && parts->is_array()) {
            for (const auto& part : *parts) {
                decode_part(state, part, out);
            }
        }
        if (const auto* reason = text(member(candidate, "finishReason"))) {
            out.push_back(delta::Stop{std::string(*reason)});
        }
    }
    if (const auto* usage = member(value, "usageMetadata"); usage && usage->is_object()) {
        out.push_back(delta::UsageReport{Usage{
            .input_tokens = count(member(usage, "promptTokenCount")),
            .output_tokens = output_tokens(usage),
            .reasoning_tokens = count(member(usage, "thoughtsTokenCount")),
            .cache_read_tokens = count(member(usage, "cachedContentTokenCount")),
            .cache_write_tokens = std::nullopt,
        }});
    }
}

}  // namespace fernmill::decoding
