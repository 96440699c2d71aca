#include "fernmill/headers.hpp"

#include <algorithm>

namespace fernmill {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

void HeaderMap::append(std::string_view name, std::string_view value) {
    std::string lower = lower_ascii(name);
    // Insert after the last value of the same name, so values of one name stay together.
    auto last = std::find_if(entries_.rbegin(), entries_.rend(),
                             [&](const Entry& e) { return e.first == lower; });
    auto at = last == entries_.rend() ? entries_.end() : last.base();
    entries_.emplace(at, std::move(lower), std::string(value));
}

const std::string* HeaderMap::find(std::string_view lower_name) const {
    for (const auto& e : entries_) {
        if (e.first == lower_name) {
            return &e.second;
        }
    }
    return nullptr;
}

}  // namespace fernmill
