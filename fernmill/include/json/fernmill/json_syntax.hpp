// The rules of JSON text shared by every reader and writer of ours: the nesting limit, white
// space, string escapes in both directions, and the number form of the records.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace fernmill {

// Containers nested deeper than this fail a parse of outside input.
inline constexpr std::size_t max_json_depth = 128;

// Only space, tab, line feed and carriage return are white space between JSON tokens.
constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How one escape of a string read.
enum class JsonEscape {
    ok,
    end_of_input,             // the text ended inside it
    bad_escape,               // no escape of JSON's
    bad_hex,                  // \u without four hex digits; `p` stops at the first that is not one
    lone_trailing_surrogate,  // \uDC00 to \uDFFF with no leading one before it
    lone_leading_surrogate,   // \uD800 to \uDBFF without a trailing one after it
};

// At the byte after a backslash: decodes one escape and appends what it stands for (as UTF-8) to
// `out`, when given. Surrogate pairs join into one code point; a lone surrogate fails.
JsonEscape decode_json_escape(const char*& p, const char* end, std::string* out);

// A JSON string: quotes around, `"` and `\` escaped, \b \t \n \f \r for those controls and
// \u00xx for the other bytes below 0x20; everything else unchanged.
void write_json_string(std::string& out, std::string_view text);

// A JSON integer: its decimal digits, after a minus sign when it is negative.
template <std::integral Integer>
requires(!std::same_as<Integer, bool>) void write_json_integer(std::string& out, Integer value) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The shortest text that reads back to the same double: plain notation with at least one digit
// after the point when the first significant digit's power of ten lies in [-5, 15], scientific
// notation ("1.5e-7", "1e+16") otherwise. NaN and infinities are written as null.
void write_json_float(std::string& out, double value);

// A JSON array of `items`, each written by `write_element(out, item)`, with commas between.
template <class Range, class WriteElement>
void write_json_array(std::string& out, const Range& items, WriteElement&& write_element) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ',';
        }
        first = false;
        write_element(out, item);
    }
    out += ']';
}

}  // namespace fernmill
