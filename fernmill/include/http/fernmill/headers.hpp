// The header map as the HTTP layer holds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernmill {

// Names are held in lower case. The distinct names keep the order in which each first appeared,
// and every further value of a name follows right after that name's earlier values, so walking
// the map gives all values of one name together, each in the order received. Values are bytes as
// received (not necessarily text).
class HeaderMap {
  public:
    using Entry = std::pair<std::string, std::string>;

    // Adds one value; `name` is folded to lower case.
    void append(std::string_view name, std::string_view value);

    // The first value of `lower_name`, or nullptr.
    const std::string* find(std::string_view lower_name) const;

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

// ASCII lower case of a header name.
std::string lower_ascii(std::string_view s);

}  // namespace fernmill
