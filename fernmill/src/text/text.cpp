#include "fernmill/text.hpp"

#include "fernmill/word_scan.hpp"

#include <bit>
#include <cstdint>

namespace fernmill {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence starting at text[i] when it is a white space code point, else 0.
// The set is Unicode's White_Space property.
std::size_t space_at(std::string_view text, std::size_t i) {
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
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(text, end - len) == len) {
            return len;
        }
    }
    return 0;
}

// The index of the first byte at or after `i` that is not ASCII, or `n`; eight bytes at a time.
std::size_t skip_ascii(const char* data, std::size_t i, std::size_t n) {
    while (i + 8 <= n && word_scan::non_ascii(word_scan::load(data + i)) == 0) {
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
    const char* const data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the pending run of valid bytes
    while (i < n) {
        i = skip_ascii(data, i, n);
        if (i == n) {
            break;
        }
        const Utf8Sequence sequence = utf8_sequence(data + i, data + n);
        if (!sequence.valid) {
            // The maximal invalid subsequence becomes one replacement.
            out.append(data + run, i - run);
            out.append(replacement);
            run = i + sequence.length;
        }
        i += sequence.length;
    }
    out.append(data + run, n - run);
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_lossy(out, bytes);
    return out;
}

bool is_visible_ascii(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

std::size_t count_code_points(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t word = word_scan::load(text.data() + i);
        if (word_scan::non_ascii(word) == 0) {
            count += 8;
            continue;
        }
        // A continuation byte has its top bit set and the next one clear.
        const std::uint64_t continuation = word & ~(word << 1) & word_scan::highs;
        count += 8 - static_cast<std::size_t>(std::popcount(continuation));
    }
    for (; i < n; ++i) {
        count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return count;
}

bool is_blank(std::string_view text) {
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
        if (len == 0 || end - len < start) {
            break;
        }
        end -= len;
    }
    return text.substr(start, end - start);
}

}  // namespace fernmill
