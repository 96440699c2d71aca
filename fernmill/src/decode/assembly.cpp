/*
 * Assembled::apply folds one decoded increment into the running record. Text and reasoning are
 * appended, and tool starts and argument pieces are matched to a call by index. Usage counts are
 * overwritten one by one, stop reason and model replace earlier values, and errors accumulate. A
 * call is created the first time its index appears, so argument pieces that arrive before their
 * start still land in the same call.
 */
#include "fernmill/records.hpp"

namespace fernmill {
namespace {

// This is a linear search, and tool_calls keeps calls in the order each index first appeared.
ToolCall& tool_call_for(std::vector<ToolCall>& calls, std::uint32_t index) {
    for (auto& call : calls) {
        if (call.index == index) {
            return call;
        }
    }
    calls.push_back(ToolCall{.index = index, .id = {}, .name = {}, .arguments = {}});
    return calls.back();
}

// An absent count keeps the earlier one. After input 10, a report with only output 5 leaves input
// at 10.
void replace_present(std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& v) {
    if (v) {
        into = v;
    }
}

}  // namespace

void Assembled::apply(const Delta& d) {
    std::visit(
        [this](const auto& inc) {
            using T = std::decay_t<decltype(inc)>;
            if constexpr (std::is_same_v<T, delta::Text>) {
                text += inc.text;
            } else if constexpr (std::is_same_v<T, delta::Reasoning>) {
                reasoning += inc.text;
            } else if constexpr (std::is_same_v<T, delta::ToolStart>) {
                ToolCall& call = tool_call_for(tool_calls, inc.index);
                // Only present fields overwrite, so a later start without an id keeps the earlier
                // id.
                if (inc.id) {
                    call.id = inc.id;
                }
                if (inc.name) {
                    call.name = inc.name;
                }
            } else if constexpr (std::is_same_v<T, delta::ToolArgs>) {
                tool_call_for(tool_calls, inc.index).arguments += inc.text;
            } else if constexpr (std::is_same_v<T, delta::UsageReport>) {
                // Reports are totals so far: the latest wins count by count, nothing is summed.
                replace_present(usage.input_tokens, inc.usage.input_tokens);
                replace_present(usage.output_tokens, inc.usage.output_tokens);
                replace_present(usage.reasoning_tokens, inc.usage.reasoning_tokens);
                replace_present(usage.cache_read_tokens, inc.usage.cache_read_tokens);
                replace_present(usage.cache_write_tokens, inc.usage.cache_write_tokens);
            } else if constexpr (std::is_same_v<T, delta::Stop>) {
                stop_reason = inc.reason;
            } else if constexpr (std::is_same_v<T, delta::Model>) {
                model = inc.model;
            } else if constexpr (std::is_same_v<T, delta::Error>) {
                errors.push_back(inc.message);
            }
        },
        d);
}

}  // namespace fernmill
