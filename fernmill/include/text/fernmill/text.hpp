// Byte-to-text helpers shared by every module that turns outside bytes into display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fernmill {

// One UTF-8 sequence as the Unicode standard reads it: well formed, or not, and then how many bytes
// its maximal invalid subsequence spans (at least one).
struct Utf8Sequence {
    std::size_t length = 0;
    bool valid = false;
};

// The sequence that starts at `p` (before `end`): no overlong forms, no surrogates, nothing past
// U+10FFFF. Every reader and decoder of outside bytes judges UTF-8 by this one rule.
inline Utf8Sequence utf8_sequence(const char* p, const char* end) {
    const auto lead = static_cast<unsigned char>(*p);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false};
    }
    const auto left = static_cast<std::size_t>(end - p);
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= left) {
            return {k, false};
        }
        const auto c = static_cast<unsigned char>(p[k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
            return {k, false};
        }
    }
    return {need + 1, true};
}

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by one U+FFFD, the Unicode
// standard's recommended practice. Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// Appends the lossy decoding of `bytes` to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// True when every byte is below 0x80, so that the lossy decoding is the bytes themselves.
bool is_ascii(std::string_view bytes);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab; so is the empty text. Header
// values shown as they are, and an `x-upstream-base` that can be used, are such text.
bool is_visible_ascii(std::string_view bytes);

// The number of Unicode code points in valid UTF-8 text (every byte that is not a continuation
// byte starts one).
std::size_t count_code_points(std::string_view text);

// Unicode white space, as the stream rules test it: true when `text` holds nothing else.
bool is_blank(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace fernmill
