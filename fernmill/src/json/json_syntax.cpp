// The rules of JSON text that every reader and writer of ours follows.
#include "fernmill/json_syntax.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "fernmill/text.hpp"
#include "fernmill/word_scan.hpp"

namespace fernmill {
namespace {

// For each byte: 0 when it is written as is, else the character that follows the backslash
// ('u' for the \u00xx form).
constexpr auto escape_table = [] {
    // Built at compile time. Every byte below 0x20 first gets 'u', then the five bytes with short
    // forms are overwritten, and the quote and backslash map to themselves. All other bytes,
    // including 0x80 and above, stay 0. UTF-8 therefore passes through unescaped, and '/' is never
    // escaped even though decode_json_escape accepts \/.
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = 'u';
    }
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Four hex digits; false, with `p` at the first byte that is not one, when they are not there.
bool hex4(const char*& p, const char* end, std::uint32_t& unit) {
    // Accepts both upper and lower case, and p advances past each good digit. For example, "12G4"
    // stops with p at the G. Callers tell short input from a bad digit by whether p reached `end`.
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p) {
        if (p == end) {
            return false;
        }
        const char c = *p;
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        unit = unit * 16 + d;
    }
    return true;
}

}  // namespace

// p points at the byte after the backslash and is left after the escape. With `out` null, the
// escape is only checked.
JsonEscape decode_json_escape(const char*& p, const char* end, std::string* out) {
    if (p == end) {
        return JsonEscape::end_of_input;
    }
    char plain = 0;
    switch (*p++) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(p, end, cp)) {
                return p == end ? JsonEscape::end_of_input : JsonEscape::bad_hex;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return JsonEscape::lone_trailing_surrogate;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
                    return JsonEscape::lone_leading_surrogate;
                }
                p += 2;
                std::uint32_t low = 0;
                if (!hex4(p, end, low)) {
                    return p == end ? JsonEscape::end_of_input : JsonEscape::bad_hex;
                }
                if (low < 0xDC00 || low > 0xDFFF) {
                    return JsonEscape::lone_leading_surrogate;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) {
                append_utf8(*out, cp);
            }
            return JsonEscape::ok;
        }
        default:
            return JsonEscape::bad_escape;
    }
    if (out != nullptr) {
        // Short escapes append a single byte.
        out->push_back(plain);
    }
    return JsonEscape::ok;
}

void write_json_string(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    out += '"';
    for (;;) {
        // Whole 8-byte words for which word_scan::json_special gives zero are skipped at once. The
        // byte loop below then finds the exact byte that needs escaping.
        while (end - p >= 8 && word_scan::json_special(word_scan::load(p)) == 0) {
            p += 8;
        }
        while (p < end && escape_table[static_cast<unsigned char>(*p)] == 0) {
            ++p;
        }
        if (p == end) {
            break;
        }
        out.append(run, p);
        const auto c = static_cast<unsigned char>(*p);
        const char e = escape_table[c];
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, sizeof u);
        } else {
            const char s[2] = {'\\', e};
            out.append(s, sizeof s);
        }
        run = ++p;
    }
    out.append(run, end);
    out += '"';
}

void write_json_float(std::string& out, double value) {
    // JSON has no form for NaN or infinity, so they are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)dd[d].
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    const char* const stop = r.ptr;

    char text[48];
    std::size_t n = 0;
    if (p < stop && *p == '-') {
        text[n++] = '-';
        ++p;
    }
    char digits[24];
    std::size_t count = 0;
    while (p < stop && *p != 'e' && count < sizeof digits) {
        if (*p != '.') {
            digits[count++] = *p;
        }
        ++p;
    }
    if (count == 0) {  // to_chars cannot fail on a finite double with this buffer
        digits[count++] = '0';
    }
    int exponent = 0;
    if (p < stop && *p == 'e') {
        ++p;
        const bool negative = p < stop && *p == '-';
        if (p < stop && (*p == '-' || *p == '+')) {
            ++p;
        }
        while (p < stop) {
            exponent = exponent * 10 + (*p++ - '0');
        }
        if (negative) {
            exponent = -exponent;
        }
    }

    // Exponents 0 to 15 print in plain form with at least one fraction digit. For 1e2, the digits
    // are "1" and whole is 3, which gives "100.0". Zero gives "0.0", and 1.5 gives "1.5".
    if (exponent >= 0 && exponent <= 15) {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        for (std::size_t i = 0; i < whole; ++i) {
            text[n++] = i < count ? digits[i] : '0';
        }
        text[n++] = '.';
        if (count > whole) {
            for (std::size_t i = whole; i < count; ++i) {
                text[n++] = digits[i];
            }
        } else {
            text[n++] = '0';
        }
    } else if (exponent < 0 && exponent >= -5) {
        text[n++] = '0';
        text[n++] = '.';
        for (int i = -1; i > exponent; --i) {
            text[n++] = '0';
        }
        for (std::size_t i = 0; i < count; ++i) {
            text[n++] = digits[i];
        }
    } else {
        // Every other exponent keeps exponent form, with an explicit sign and no padded exponent
        // digits. 1e20 gives "1e+20", and 1.5e-7 gives "1.5e-7".
        text[n++] = digits[0];
        if (count > 1) {
            text[n++] = '.';
            for (std::size_t i = 1; i < count; ++i) {
                text[n++] = digits[i];
            }
        }
        text[n++] = 'e';
        text[n++] = exponent < 0 ? '-' : '+';
        const auto r2 = std::to_chars(text + n, text + sizeof text, std::abs(exponent));
        n = static_cast<std::size_t>(r2.ptr - text);
    }
    out.append(text, n);
}

}  // namespace fernmill
