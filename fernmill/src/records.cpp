/*
 * Maps the alternatives of the delta and event variants and the exchange states to their text
 * names, and measures the output a delta carries.
 */
#include "fernmill/records.hpp"

#include "fernmill/text.hpp"

namespace fernmill {

std::string_view delta_kind(const Delta& d) {
    // The name is picked by index(), so this needs one entry per Delta alternative in declaration
    // order; a missing entry reads past the array.
    static constexpr std::string_view names[] = {"text",  "reasoning", "tool_start", "tool_args",
                                                 "usage", "stop",      "model",      "error"};
    return names[d.index()];
}

bool is_output(const Delta& d) {
    return std::holds_alternative<delta::Text>(d) || std::holds_alternative<delta::Reasoning>(d) ||
           std::holds_alternative<delta::ToolStart>(d) ||
           std::holds_alternative<delta::ToolArgs>(d);
}

// A ToolStart counts as output in is_output but adds 0 here, as does every non-output kind.
std::uint32_t output_chars(const Delta& d) {
    if (auto* t = std::get_if<delta::Text>(&d)) {
        return static_cast<std::uint32_t>(count_code_points(t->text));
    }
    if (auto* r = std::get_if<delta::Reasoning>(&d)) {
        return static_cast<std::uint32_t>(count_code_points(r->text));
    }
    if (auto* a = std::get_if<delta::ToolArgs>(&d)) {
        return static_cast<std::uint32_t>(count_code_points(a->text));
    }
    return 0;
}

std::string_view state_name(ExchangeState s) {
    // Indexed by the enum's underlying value, so entries must follow ExchangeState's declaration
    // order.
    static constexpr std::string_view names[] = {"pending", "streaming", "done", "error",
                                                 "cancelled"};
    return names[static_cast<int>(s)];
}

std::string_view event_type(const ProxyEvent& e) {
    // Same rule: one name per ProxyEvent alternative, in order.
    static constexpr std::string_view names[] = {"started", "updated", "frame", "delta", "cleared"};
    return names[e.index()];
}

}  // namespace fernmill
