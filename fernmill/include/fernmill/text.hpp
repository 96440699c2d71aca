// Byte-to-text helpers shared by every module that turns outside bytes into display text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernmill {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by one U+FFFD, the Unicode
// standard's recommended practice. Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

// Appends the lossy decoding of `bytes` to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// True when every byte is below 0x80, so that the lossy decoding is the bytes themselves.
bool is_ascii(std::string_view bytes);

// The number of Unicode code points in valid UTF-8 text (every byte that is not a continuation
// byte starts one).
std::size_t count_code_points(std::string_view text);

// Unicode white space, as the stream rules test it: true when `text` holds nothing else.
bool is_blank(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace fernmill
