// Eight bytes at a time: the word tests behind every scan for the end of a plain run of text (the
// JSON readers and writer, the UTF-8 decoder, the code point count).
#pragma once

#include <cstdint>
#include <cstring>

namespace fernmill::word_scan {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

// The eight bytes at `p`, in memory order, whatever their alignment.
inline std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when a byte of `w` is 0x80 or more.
constexpr std::uint64_t non_ascii(std::uint64_t w) {
    return w & highs;
}

// Non-zero when a byte of `w` is below `n` (n at most 0x80).
constexpr std::uint64_t below(std::uint64_t w, unsigned char n) {
    return (w - ones * n) & ~w & highs;
}

// Non-zero when a byte of `w` is `c`.
constexpr std::uint64_t equal(std::uint64_t w, unsigned char c) {
    return below(w ^ (ones * c), 1);
}

// Non-zero when a byte of `w` ends a JSON string's plain run: a control byte, a quotation mark or
// a backslash.
constexpr std::uint64_t json_special(std::uint64_t w) {
    return below(w, 0x20) | equal(w, '"') | equal(w, '\\');
}

}  // namespace fernmill::word_scan
