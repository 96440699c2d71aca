/*
 * Provides byte-level UTF-8 helpers over string views: ASCII detection, lossy decoding, code point
 * counting and trimming of Unicode white space. A word-at-a-time scan tests eight bytes per step
 * for set high bits and falls back to single bytes near non-ASCII data and at the tail.
 * append_lossy copies runs of well-formed bytes in bulk and emits one replacement sequence per
 * maximal invalid subpart. Trimming matches the UTF-8 encodings of the white space code points
 * directly instead of decoding.
 */
#include "fernmill/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace fernmill {
namespace {

// Appended in place of each invalid subpart; it is three bytes long, so decoded output can grow to
// three times the input size.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence starting at text[i] when it is a white space code point, else 0.
// The set is Unicode's White_Space property.
std::size_t space_at(std::string_view text, std::size_t i) {
    // The single-byte cases are space and the controls 0x09 to 0x0D; at() yields 0 past the end,
    // so a truncated multibyte sequence never matches.
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) {
        return 1;
    }
    auto at = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
        return 2;
    }
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
        return 3;  // U+1680
    }
    if (b == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
        return 3;  // U+205F
    }
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

// Length of the white space code point that ends at text[end - 1], else 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    // Tries the 1-, 2- and 3-byte sequences that would end exactly at end; a match counts only
    // when space_at reports exactly that length.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(text, end - len) == len) {
            return len;
        }
    }
    return 0;
}

// The index of the first byte at or after `i` that is not ASCII, or `n`; eight bytes at a time.
std::size_t skip_ascii(const char* data, std::size_t i, std::size_t n) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    // memcpy loads an unaligned word; any set top bit among the eight bytes stops the word loop,
    // and the byte loop then finds which byte it was.
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(data[i]) < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
    return skip_ascii(bytes.data(), 0, bytes.size()) == bytes.size();
}

void append_lossy(std::string& out, std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the pending run of valid bytes
    auto flush = [&](std::size_t upto) { out.append(bytes.data() + run, upto - run); };
    while (i < n) {
        i = skip_ascii(bytes.data(), i, n);
        if (i == n) {
            break;
        }
        auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // lo and hi narrow only the second byte: E0 needs A0 or more and F0 needs 90 or more to
        // exclude overlong forms, ED allows at most 9F to exclude surrogates, and F4 at most 8F to
        // stay within U+10FFFF; leads 80..C1 and F5..FF leave need at 0.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        }
        // An impossible lead byte is replaced on its own and the pending run restarts after it.
        if (need == 0) {
            flush(i);
            out.append(replacement);
            run = ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            auto c = static_cast<unsigned char>(bytes[j]);
            // For E2 82 41 the first continuation passes and 41 fails, so j stops on 41; E2 82
            // becomes one replacement and 41 is then read again as ASCII.
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            // The maximal subpart [i, j) becomes one replacement; bytes[j] starts afresh.
            flush(i);
            out.append(replacement);
            run = j;
        }
        // For a valid sequence run is left alone, so its bytes stay in the pending run and are
        // copied with a later flush.
        i = j;
    }
    // Copies the remaining valid run, which is the whole input when nothing was invalid.
    flush(n);
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Reserving the input size covers output with few replacements; more replacements make the
    // string grow.
    out.reserve(bytes.size());
    append_lossy(out, bytes);
    return out;
}

std::size_t count_code_points(std::string_view text) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    const std::size_t n = text.size();
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & high_bits) == 0) {
            count += 8;
            continue;
        }
        // A continuation byte has its top bit set and the next one clear.
        const std::uint64_t continuation = word & ~(word << 1) & high_bits;
        // word << 1 moves each byte's bit 6 under its bit 7, and the mask drops bits shifted
        // across bytes, so the popcount is the number of continuation bytes in any byte order; for
        // C3 A9 only A9 counts, giving one code point.
        count += 8 - static_cast<std::size_t>(std::popcount(continuation));
    }
    for (; i < n; ++i) {
        // No validation happens: every byte whose top two bits are not 10 counts as one code
        // point.
        count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return count;
}

bool is_blank(std::string_view text) {
    // An empty string or one made only of white space counts as blank.
    return trim_unicode_space(text).empty();
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = space_at(text, start);
        if (len == 0) {
            break;
        }
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t len = space_before(text, end);
        // Stops when no white space ends at end or when the match would reach into the prefix
        // already trimmed.
        if (len == 0 || end - len < start) {
            break;
        }
        end -= len;
    }
    return text.substr(start, end - start);
}

}  // namespace fernmill
