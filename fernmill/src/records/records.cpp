/*
 * Keeps text as a pointer and length into bytes that a shared owner holds alive, and folds
 * response deltas into an assembled reply. SharedText either takes a whole std::string into shared
 * ownership or copies a view into an array of exactly its size. TextArena copies small texts into
 * shared blocks, so that many texts share one allocation and each one keeps its block alive.
 * Assembled::apply takes one delta at a time.
 */
#include "fernmill/records.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "fernmill/text.hpp"

namespace fernmill {

SharedText::SharedText(std::string text) {
    if (text.empty()) {
        return;
    }
    // The pointer and size are read before the owner moves into owner_. Moving the shared pointer
    // leaves the string where it is, so data_ stays valid.
    auto owner = std::make_shared<const std::string>(std::move(text));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
}

SharedText::SharedText(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // Left uninitialised, since the memcpy below writes every byte.
    auto bytes = std::make_shared_for_overwrite<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    data_ = bytes.get();
    size_ = text.size();
    owner_ = std::move(bytes);
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) {
    return os << text.view();
}

namespace {
constexpr std::size_t first_block = 4 * 1024;
constexpr std::size_t largest_block = 64 * 1024;
}  // namespace

SharedText TextArena::add(std::string_view bytes) {
    if (bytes.empty()) {
        return SharedText();
    }
    // Blocks double in size up to a cap. With capacity_ 0 the first block is 4096 bytes, then
    // 8192. Once capacity_ is 65536, doubling gives 131072, which is clamped back to 65536.
    const std::size_t next_block = std::clamp(capacity_ * 2, first_block, largest_block);
    // A text over a quarter of the next block gets an allocation of its own and leaves the arena
    // untouched. For example, a text of more than 1024 bytes does this while blocks are 4096.
    if (bytes.size() > next_block / 4) {
        return SharedText(bytes);
    }
    // A new block replaces the current one when what is left of it is too small. The old block's
    // tail goes unused, and that block lives on while any SharedText still points into it.
    if (capacity_ - used_ < bytes.size()) {
        block_ = std::make_shared_for_overwrite<char[]>(next_block);
        capacity_ = next_block;
        used_ = 0;
    }
    char* at = block_.get() + used_;
    std::memcpy(at, bytes.data(), bytes.size());
    used_ += bytes.size();
    return SharedText(block_, std::string_view(at, bytes.size()));
}

// The table is indexed by the variant's alternative index, so the order of the names must follow
// the order of Delta's alternatives.
std::string_view delta_kind(const Delta& d) {
    static constexpr std::string_view names[] = {"text",  "reasoning", "tool_start", "tool_args",
                                                 "usage", "stop",      "model",      "error"};
    return names[d.index()];
}

bool is_output(const Delta& d) {
    return std::holds_alternative<delta::Text>(d) || std::holds_alternative<delta::Reasoning>(d) ||
           std::holds_alternative<delta::ToolStart>(d) ||
           std::holds_alternative<delta::ToolArgs>(d);
}

// Counts code points, not bytes. ToolStart counts as output in is_output but adds no characters
// here.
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
    static constexpr std::string_view names[] = {"pending", "streaming", "done", "error",
                                                 "cancelled"};
    return names[static_cast<int>(s)];
}

std::string_view event_type(const ProxyEvent& e) {
    static constexpr std::string_view names[] = {"started", "updated", "frame", "delta", "cleared"};
    return names[e.index()];
}

namespace {

// Finds a call by its index with a linear search, or appends an empty one. Argument text that
// arrives before its ToolStart therefore still lands on the right call, and calls keep the order
// in which their index first appeared.
ToolCall& tool_call_for(std::vector<ToolCall>& calls, std::uint32_t index) {
    for (auto& call : calls) {
        if (call.index == index) {
            return call;
        }
    }
    calls.push_back(ToolCall{.index = index, .id = {}, .name = {}, .arguments = {}});
    return calls.back();
}

void replace_present(std::optional<std::uint64_t>& into, const std::optional<std::uint64_t>& v) {
    if (v) {
        into = v;
    }
}

}  // namespace

// Text, reasoning and tool arguments are appended. ToolStart sets id and name only when present,
// so a later start without them keeps the earlier values. Stop reason and model are overwritten by
// the latest delta, and every error is kept.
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
