#include <exception>
#include <string>

#include "fernmill/decode.hpp"

namespace fernmill {
namespace {

using nlohmann::json;

// nlohmann's own DOM builder behind a depth gate: the parser itself is iterative, so refusing the
// container that goes one level too deep keeps every later recursion (dump, decoding) bounded.
class DepthLimitedBuilder {
  public:
    explicit DepthLimitedBuilder(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool key(json::string_t& v) { return dom_.key(v); }

    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& /*error*/) {
        return false;
    }

  private:
    bool enter() { return ++depth_ <= max_json_depth; }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
};

}  // namespace

std::optional<json> parse_json(std::string_view text) noexcept {
    // nlohmann skips a leading byte-order mark; a JSON document is only white space and the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // nlohmann takes a NUL byte for the end of its input and would accept what follows it; no
    // JSON text holds a raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        json root;
        DepthLimitedBuilder builder(root);
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return root;
    } catch (const std::exception&) {
        // Only allocation can throw here; an input too large to hold does not parse.
        return std::nullopt;
    }
}

}  // namespace fernmill
