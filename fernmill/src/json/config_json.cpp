// JSON text of the proxy configuration: the compact and pretty writers, the strict reader of
// "config.json" and the reader of an already parsed route list.
#include <cstddef>

#include <nlohmann/json.hpp>

#include "fernmill/config_json.hpp"

#include "fernmill/json_syntax.hpp"
#include "fernmill/text.hpp"

namespace fernmill {
namespace {

// Writes one route as a two-member object over three lines. The caller writes any indent before
// the opening brace; `indent` sets the closing brace's column, and the members sit two spaces
// deeper. With indent 4, the keys start at column 7 and the closing brace at column 5.
void write_pretty_route(std::string& out, const Route& route, std::size_t indent) {
    out += "{\n";
    out.append(indent + 2, ' ');
    out += "\"prefix\": ";
    write_json_string(out, route.prefix);
    out += ",\n";
    out.append(indent + 2, ' ');
    out += "\"upstream\": ";
    write_json_string(out, route.upstream);
    out += '\n';
    out.append(indent, ' ');
    out += '}';
}

// Gives `text` as a quoted, escaped JSON string, so error messages show a bad string value the way
// it would appear in the file.
std::string json_quoted(std::string_view text) {
    std::string out;
    write_json_string(out, text);
    return out;
}

// The outcome of every reader here is either the value or a message naming the problem. Messages
// from the text reader also carry a line and column.
template <class T>
using Read = boost::system::result<T, std::string>;

template <class T>
Read<T> read_error(std::string message) {
    return Read<T>(boost::system::in_place_error, std::move(message));
}

// For example, length_error(3, "struct Route with 2 elements") gives "invalid length 3, expected
// struct Route with 2 elements".
std::string length_error(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// ---- Reading text ----

// A strict reader of one JSON document that binds the configuration records as it goes. Every
// method that returns false has set `error_`; a failed read is never resumed.
class TextReader {
  public:
    // The reader only views `in`, so the text must outlive it. pos_ and depth_ are never reset, so
    // each reader reads a single document.
    explicit TextReader(std::string_view in) : in_(in) {}

    // Reads one whole document with the member function `read_value`, starting from a
    // value-initialized T. Whitespace is allowed around the value, but any other byte after it
    // fails with "trailing characters" at that byte.
    template <class T, class ReadValue>
    Read<T> document(ReadValue read_value) {
        T value{};
        skip_ws();
        if (!(this->*read_value)(value)) {
            return read_error<T>(std::move(error_));
        }
        skip_ws();
        if (pos_ != in_.size()) {
            fail("trailing characters");
            return read_error<T>(std::move(error_));
        }
        return Read<T>(boost::system::in_place_value, std::move(value));
    }

    // Accepts either an object or the array [bind, port, routes]. In the object form, keys may
    // come in any order and unknown keys are read and discarded. A repeated known key fails at
    // that key's opening quote. The missing-field checks run only after the closing brace, in the
    // order bind, port, routes, so an object lacking both port and routes reports port.
    bool config(ProxyConfig& config) {
        if (peek() == '{') {
            bool bind = false;
            bool port = false;
            bool routes = false;
            const bool ok = object_members([&](std::string_view key, std::size_t key_pos) {
                if (key == "bind") {
                    return once(bind, key_pos, "bind") && text(config.bind);
                }
                if (key == "port") {
                    return once(port, key_pos, "port") && read_port(config.port);
                }
                if (key == "routes") {
                    return once(routes, key_pos, "routes") && route_list(config.routes);
                }
                return skip_value();
            });
            return ok && present(bind, "bind") && present(port, "port") &&
                   present(routes, "routes");
        }
        if (peek() == '[') {
            // fixed_array calls this only for indices 0 to 2, so the default case is index 2.
            return fixed_array(3, "struct ProxyConfig with 3 elements", [&](std::size_t i) {
                switch (i) {
                    case 0:
                        return text(config.bind);
                    case 1:
                        return read_port(config.port);
                    default:
                        return route_list(config.routes);
                }
            });
        }
        // Anything else is read far enough to be named. For example, a top-level "x" fails with:
        // invalid type: string "x", expected struct ProxyConfig.
        return invalid_type("struct ProxyConfig");
    }

    // Takes the same two forms as config: an object with "prefix" and "upstream", or the array
    // [prefix, upstream].
    bool route(Route& route) {
        if (peek() == '{') {
            bool prefix = false;
            bool upstream = false;
            const bool ok = object_members([&](std::string_view key, std::size_t key_pos) {
                if (key == "prefix") {
                    return once(prefix, key_pos, "prefix") && text(route.prefix);
                }
                if (key == "upstream") {
                    return once(upstream, key_pos, "upstream") && text(route.upstream);
                }
                return skip_value();
            });
            return ok && present(prefix, "prefix") && present(upstream, "upstream");
        }
        if (peek() == '[') {
            return fixed_array(2, "struct Route with 2 elements", [&](std::size_t i) {
                // Only indices 0 and 1 reach here, so any index but 0 is the upstream.
                return text(i == 0 ? route.prefix : route.upstream);
            });
        }
        return invalid_type("struct Route");
    }

  private:
    // Gives the current byte as 0 to 255, or -1 at the end. The unsigned char cast keeps bytes at
    // or above 0x80 from reading as the end.
    int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

    void skip_ws() {
        while (pos_ < in_.size() && is_json_space(in_[pos_])) {
            ++pos_;
        }
    }

    bool fail_at(std::size_t pos, std::string message) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < pos && i < in_.size(); ++i) {
            if (in_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error_ = std::move(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(pos - line_start + 1);
        return false;
    }

    bool fail(std::string message) { return fail_at(pos_, std::move(message)); }

    // Marks a known field as seen. A second occurrence fails at the repeated key, not at its
    // value.
    bool once(bool& seen, std::size_t key_pos, std::string_view field) {
        if (seen) {
            return fail_at(key_pos, "duplicate field `" + std::string(field) + "`");
        }
        seen = true;
        return true;
    }

    // A missing field is reported at the current position, which is just past the object's closing
    // brace.
    bool present(bool seen, std::string_view field) {
        return seen || fail("missing field `" + std::string(field) + "`");
    }

    // Counts open objects and arrays, including those being skipped. Deeply nested input therefore
    // fails with an error once max_json_depth is passed, instead of recursing once per level
    // without bound. The count drops only when a container closes.
    bool enter() {
        if (++depth_ > max_json_depth) {
            return fail("recursion limit exceeded");
        }
        return true;
    }

    // At "{" or "[": calls `entry(index)` at each member or element, up to `closing`.
    template <class Entry>
    bool entries(char closing, std::string_view end_of_input, Entry&& entry) {
        // Called with pos_ at the opening brace or bracket, which is consumed here.
        if (!enter()) {
            return false;
        }
        ++pos_;
        skip_ws();
        // An empty container closes at once, without calling `entry`.
        if (peek() == closing) {
            ++pos_;
            --depth_;
            return true;
        }
        for (std::size_t i = 0;; ++i) {
            if (!entry(i)) {
                return false;
            }
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                // A comma directly before the closer is an error. For example, [1,] fails with
                // "trailing comma" at the bracket.
                if (peek() == closing) {
                    return fail("trailing comma");
                }
                continue;
            }
            if (peek() == closing) {
                ++pos_;
                --depth_;
                return true;
            }
            // At the end of input the caller's message is used, such as "EOF while parsing a
            // list". Any other byte after an entry fails with "expected `,` or `]`" (or `}` for
            // objects).
            return peek() < 0 ? fail(std::string(end_of_input))
                              : fail(std::string("expected `,` or `") + closing + "`");
        }
    }

    // At "{": calls `member(key, key_pos)` with the position at the member's value.
    template <class Member>
    bool object_members(Member&& member) {
        // All members share one key buffer, which is cleared for each key. The view passed to
        // `member` is therefore valid only during that call.
        std::string key;
        return entries('}', "EOF while parsing an object", [&](std::size_t) {
            if (peek() != '"') {
                return peek() < 0 ? fail("EOF while parsing an object")
                                  : fail("key must be a string");
            }
            // key_pos is the offset of the key's opening quote, where duplicate-field errors
            // point.
            const std::size_t key_pos = pos_;
            key.clear();
            if (!string(&key)) {
                return false;
            }
            skip_ws();
            if (peek() != ':') {
                return peek() < 0 ? fail("EOF while parsing an object") : fail("expected `:`");
            }
            ++pos_;
            skip_ws();
            return member(std::string_view(key), key_pos);
        });
    }

    // At "[": calls `element(index)` with the position at each element.
    template <class Element>
    bool array_elements(Element&& element) {
        return entries(']', "EOF while parsing a list", element);
    }

    // A record written as the array of its values: exactly `length` elements.
    template <class Field>
    bool fixed_array(std::size_t length, std::string_view expected, Field&& field) {
        std::size_t count = 0;
        const bool ok = array_elements([&](std::size_t i) {
            ++count;
            // Elements past `length` are still read and syntax-checked, so the full count can be
            // reported.
            return i < length ? field(i) : skip_value();
        });
        if (!ok) {
            return false;
        }
        // For example, ["a","b","c"] read as a Route fails with "invalid length 3, expected struct
        // Route with 2 elements", reported just past the closing bracket.
        return count == length || fail(length_error(count, expected));
    }

    // `out` is cleared first, so the result never keeps text from an earlier read.
    bool text(std::string& out) {
        if (peek() != '"') {
            return invalid_type("a string");
        }
        out.clear();
        return string(&out);
    }

    // The list replaces whatever `routes` held. Each route is appended only after it has been read
    // whole.
    bool route_list(std::vector<Route>& routes) {
        if (peek() != '[') {
            return invalid_type("a sequence");
        }
        routes.clear();
        return array_elements([&](std::size_t) {
            Route r;
            if (!route(r)) {
                return false;
            }
            routes.push_back(std::move(r));
            return true;
        });
    }

    // Accepts only a plain JSON integer from 0 to 65535, and errors point at the number's first
    // byte. "8080.0" and "1e3" fail as floating point. "-1", "-0" and "65536" fail as an invalid
    // value. "080" fails inside number() as an invalid number.
    bool read_port(std::uint16_t& port) {
        const std::size_t start = pos_;
        const int c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) {
            return invalid_type("u16");
        }
        bool integer = false;
        if (!number(integer)) {
            return false;
        }
        const std::string_view token = in_.substr(start, pos_ - start);
        if (!integer) {
            return fail_at(
                start, "invalid type: floating point `" + std::string(token) + "`, expected u16");
        }
        unsigned value = 0;
        // A leading minus is rejected before parsing. "123456" fails on length alone, and "65536"
        // fails on the value check.
        const bool in_range =
            c != '-' && token.size() <= 5 &&
            std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc{} &&
            value <= 65535;
        if (!in_range) {
            return fail_at(start,
                           "invalid value: integer `" + std::string(token) + "`, expected u16");
        }
        port = static_cast<std::uint16_t>(value);
        return true;
    }

    // Reports the value at the current position as the wrong type, after reading enough of it to
    // name it (a syntax error in it takes precedence).
    bool invalid_type(std::string_view expected) {
        const std::size_t start = pos_;
        std::string what;
        // Maps and sequences are named without being read, so the error points at their first
        // byte. Strings, literals and numbers are read through first.
        switch (peek()) {
            case -1:
                return fail("EOF while parsing a value");
            case '{':
                what = "map";
                break;
            case '[':
                what = "sequence";
                break;
            case '"': {
                std::string s;
                if (!string(&s)) {
                    return false;
                }
                what = "string " + json_quoted(s);
                break;
            }
            case 't':
            case 'f':
                // Before any type error is given, "tru" at the end fails as EOF and "trux" fails
                // as an invalid literal.
                if (!literal(peek() == 't' ? "true" : "false")) {
                    return false;
                }
                what = "boolean `" + std::string(in_.substr(start, pos_ - start)) + "`";
                break;
            case 'n':
                if (!literal("null")) {
                    return false;
                }
                what = "null";
                break;
            default: {
                const int c = peek();
                if (c != '-' && !(c >= '0' && c <= '9')) {
                    return fail("expected value");
                }
                bool integer = false;
                if (!number(integer)) {
                    return false;
                }
                what = std::string(integer ? "integer `" : "floating point `") +
                       std::string(in_.substr(start, pos_ - start)) + "`";
            }
        }
        return fail_at(start, "invalid type: " + what + ", expected " + std::string(expected));
    }

    // Reads and discards one value of any type, with the same syntax, depth and UTF-8 checks as
    // values that are kept. It handles unknown object keys and array elements past a record's
    // length.
    bool skip_value() {
        switch (peek()) {
            case -1:
                return fail("EOF while parsing a value");
            case '{':
                return object_members([&](std::string_view, std::size_t) { return skip_value(); });
            case '[':
                return array_elements([&](std::size_t) { return skip_value(); });
            case '"':
                // A null target makes string() validate the string without storing it.
                return string(nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default: {
                const int c = peek();
                if (c != '-' && !(c >= '0' && c <= '9')) {
                    return fail("expected value");
                }
                bool integer = false;
                return number(integer);
            }
        }
    }

    // For example, "nul]" stops at "]" after three matching bytes and fails with "invalid literal,
    // expected `null`". "nu" at the end of input fails as EOF instead.
    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) {
            // Point at the first byte that differs, or at the end.
            std::size_t i = 0;
            while (pos_ + i < in_.size() && i < word.size() && in_[pos_ + i] == word[i]) {
                ++i;
            }
            pos_ += i;
            return peek() < 0 ? fail("EOF while parsing a value")
                              : fail("invalid literal, expected `" + std::string(word) + "`");
        }
        pos_ += word.size();
        return true;
    }

    bool digit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

    // The number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(bool& integer) {
        // `integer` stays true only when there is no fraction and no exponent, so "1.0" and "1e3"
        // both count as floating point.
        integer = true;
        if (peek() == '-') {
            ++pos_;
        }
        // A leading zero may not be followed by another digit. For example, "007" fails with
        // "invalid number" at the second 0.
        if (peek() == '0') {
            ++pos_;
            if (digit()) {
                return fail("invalid number");
            }
        } else if (digit()) {
            while (digit()) {
                ++pos_;
            }
        } else {
            // A lone "-", or a "-" followed by a non-digit, fails here.
            return peek() < 0 ? fail("EOF while parsing a value") : fail("invalid number");
        }
        if (peek() == '.') {
            integer = false;
            ++pos_;
            if (!digit()) {
                return peek() < 0 ? fail("EOF while parsing a value") : fail("invalid number");
            }
            while (digit()) {
                ++pos_;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++pos_;
            if (peek() == '+' || peek() == '-') {
                ++pos_;
            }
            if (!digit()) {
                return peek() < 0 ? fail("EOF while parsing a value") : fail("invalid number");
            }
            while (digit()) {
                ++pos_;
            }
        }
        return true;
    }

    // The offset of the first byte of [from, to) that is not part of well-formed UTF-8, or `to`.
    std::size_t invalid_utf8(std::size_t from, std::size_t to) const {
        const char* const end = in_.data() + to;
        for (const char* p = in_.data() + from; p != end;) {
            const Utf8Sequence sequence = utf8_sequence(p, end);
            if (!sequence.valid) {
                return static_cast<std::size_t>(p - in_.data());
            }
            p += sequence.length;
        }
        return to;
    }

    // At a quotation mark: reads the string, decoding escapes into `out` when it is given. The
    // text must be well-formed UTF-8 without lone surrogate escapes, since it may be written
    // back verbatim.
    bool string(std::string* out) {
        // On entry pos_ is at the opening quote.
        ++pos_;
        // `run` marks the start of the raw bytes not yet checked. flush validates that run as
        // UTF-8 and appends it to `out` in one piece, so plain text is not copied byte by byte.
        std::size_t run = pos_;
        auto flush = [&] {
            const std::size_t bad = invalid_utf8(run, pos_);
            if (bad != pos_) {
                return fail_at(bad, "invalid UTF-8 in string");
            }
            if (out) {
                out->append(in_.data() + run, pos_ - run);
            }
            return true;
        };
        for (;;) {
            const int c = peek();
            if (c < 0) {
                return fail("EOF while parsing a string");
            }
            if (c == '"') {
                if (!flush()) {
                    return false;
                }
                ++pos_;
                return true;
            }
            // Raw bytes below 0x20 must arrive escaped. Bytes at 0x80 and above pass here and are
            // judged by flush.
            if (c < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                ++pos_;
                continue;
            }
            if (!flush()) {
                return false;
            }
            const std::size_t escape_pos = pos_;
            const char* p = in_.data() + pos_ + 1;
            const char* const end = in_.data() + in_.size();
            // decode_json_escape starts at the byte after the backslash and leaves p after the
            // escape, or where decoding stopped.
            const JsonEscape escape = decode_json_escape(p, end, out);
            pos_ = static_cast<std::size_t>(p - in_.data());
            switch (escape) {
                case JsonEscape::ok:
                    break;
                case JsonEscape::end_of_input:
                    return fail("EOF while parsing a string");
                // Bad hex is reported at the first byte that is not a hex digit. The other escape
                // errors point at the backslash.
                case JsonEscape::bad_hex:
                    return fail("invalid escape");
                case JsonEscape::bad_escape:
                    return fail_at(escape_pos, "invalid escape");
                case JsonEscape::lone_trailing_surrogate:
                    return fail_at(escape_pos, "lone trailing surrogate in hex escape");
                case JsonEscape::lone_leading_surrogate:
                    return fail_at(escape_pos, "lone leading surrogate in hex escape");
            }
            // Raw text resumes right after the escape.
            run = pos_;
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::string error_;
};

// ---- Reading parsed values ----

std::string describe(const nlohmann::json& v) {
    using json = nlohmann::json;
    // Names a parsed value in the same words the text reader's invalid_type uses, so both readers
    // give matching messages.
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return *v.get_ptr<const json::boolean_t*>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(*v.get_ptr<const json::number_integer_t*>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(*v.get_ptr<const json::number_unsigned_t*>()) + "`";
        case json::value_t::number_float: {
            std::string out = "floating point `";
            // Floats are printed through write_json_float, so 1e20 reads as "floating point
            // `1e+20`".
            write_json_float(out, *v.get_ptr<const json::number_float_t*>());
            return out + "`";
        }
        case json::value_t::string:
            return "string " + json_quoted(*v.get_ptr<const json::string_t*>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
        case json::value_t::discarded:
            break;
    }
    return "discarded value";
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Copies a string value into `out`, or gives the type error.
std::optional<std::string> take_text(const nlohmann::json& v, std::string& out) {
    // The optional holds an error message. Empty means the string was copied, which is why callers
    // write `if (auto error = take_text(...))`.
    if (const auto* s = v.get_ptr<const nlohmann::json::string_t*>()) {
        out = *s;
        return std::nullopt;
    }
    return invalid_type(v, "a string");
}

}  // namespace

// Compact form, with no whitespace and keys in a fixed order.
void write_json(std::string& out, const Route& route) {
    out += R"({"prefix":)";
    write_json_string(out, route.prefix);
    out += R"(,"upstream":)";
    write_json_string(out, route.upstream);
    out += '}';
}

// The port is written as a bare integer, and the routes as a compact array of route objects.
void write_json(std::string& out, const ProxyConfig& config) {
    out += R"({"bind":)";
    write_json_string(out, config.bind);
    out += R"(,"port":)";
    write_json_integer(out, config.port);
    out += R"(,"routes":)";
    write_json_array(out, config.routes,
                     [](std::string& o, const Route& route) { write_json(o, route); });
    out += '}';
}

void write_json_pretty(std::string& out, const Route& route) {
    write_pretty_route(out, route, 0);
}

// Uses a two-space indent. Each route starts on its own line at four spaces, and an empty list
// stays on the key's line as "[]".
void write_json_pretty(std::string& out, const ProxyConfig& config) {
    out += "{\n  \"bind\": ";
    write_json_string(out, config.bind);
    out += ",\n  \"port\": ";
    write_json_integer(out, config.port);
    out += ",\n  \"routes\": ";
    if (config.routes.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < config.routes.size(); ++i) {
            out += "    ";
            write_pretty_route(out, config.routes[i], 4);
            // Every route but the last is followed by a comma.
            out += i + 1 < config.routes.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
}

// Both the object and array forms are accepted, and errors carry a line and column.
Read<ProxyConfig> config_from_json(std::string_view text) {
    return TextReader(text).document<ProxyConfig>(&TextReader::config);
}

Read<Route> route_from_json(std::string_view text) {
    return TextReader(text).document<Route>(&TextReader::route);
}

// Reads a route from an already parsed value, with the same forms and messages as the text reader
// but without positions. Unknown keys are ignored, and keys are matched exactly.
Read<Route> route_from_value(const nlohmann::json& value) {
    Route route;
    if (value.is_object()) {
        // Members are visited in key order, so a wrong prefix is reported before a wrong
        // upstream, and type errors before missing keys.
        const auto prefix = value.find("prefix");
        const auto upstream = value.find("upstream");
        if (prefix != value.end()) {
            if (auto error = take_text(*prefix, route.prefix)) {
                return read_error<Route>(std::move(*error));
            }
        }
        if (upstream != value.end()) {
            if (auto error = take_text(*upstream, route.upstream)) {
                return read_error<Route>(std::move(*error));
            }
        }
        if (prefix == value.end()) {
            return read_error<Route>("missing field `prefix`");
        }
        if (upstream == value.end()) {
            return read_error<Route>("missing field `upstream`");
        }
        return route;
    }
    // In the array form, the first two elements are type-checked before the length. So [1] fails
    // with "invalid type: integer `1`, expected a string", and ["a"] fails as "invalid length 1".
    // Elements past the second are never checked, so ["a","b",3] fails only on length.
    if (value.is_array()) {
        const std::size_t size = value.size();
        std::string* fields[] = {&route.prefix, &route.upstream};
        for (std::size_t i = 0; i < size && i < 2; ++i) {
            if (auto error = take_text(value[i], *fields[i])) {
                return read_error<Route>(std::move(*error));
            }
        }
        if (size != 2) {
            return read_error<Route>(length_error(size, "struct Route with 2 elements"));
        }
        return route;
    }
    return read_error<Route>(invalid_type(value, "struct Route"));
}

// Stops at the first bad route and returns its message unchanged, without saying which element it
// was.
Read<std::vector<Route>> routes_from_value(const nlohmann::json& value) {
    if (!value.is_array()) {
        return read_error<std::vector<Route>>(invalid_type(value, "a sequence"));
    }
    std::vector<Route> routes;
    routes.reserve(value.size());
    for (const auto& element : value) {
        auto route = route_from_value(element);
        if (!route) {
            return read_error<std::vector<Route>>(route.error());
        }
        routes.push_back(std::move(*route));
    }
    return routes;
}

}  // namespace fernmill
