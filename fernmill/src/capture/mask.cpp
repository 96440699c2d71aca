/*
 * Redacts secrets before headers and addresses go into a record. Header values whose lowercased
 * name is in a fixed set, and query values whose key is in a fixed set, become a four-bullet mask.
 * The mask keeps the last four code points only when the value has at least nine. header_pair also
 * turns the name into text and replaces a value that fails is_visible_ascii with a placeholder,
 * and header_pairs applies it to a whole map. mask_query splits the part after the first '?' on
 * '&' and sends each piece through mask_query_pair.
 */
#include "fernmill/mask.hpp"

#include <array>
#include <cstddef>

#include "fernmill/text.hpp"

namespace fernmill {
namespace {

constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
constexpr std::string_view kBinary = "<binary>";

// Matched against the lowercased name, so entries must stay lowercase.
constexpr std::array<std::string_view, 7> kSecretHeaders = {
    "authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key",
    "api-key",       "x-goog-api-key",
};

// Matched exactly and case-sensitively against the key before '=', so "Key" or "API_KEY" pass
// unmasked.
constexpr std::array<std::string_view, 4> kSecretQueryKeys = {"key", "apikey", "api_key",
                                                              "access_token"};

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    for (std::string_view item : set) {
        if (s == item) {
            return true;
        }
    }
    return false;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points
// and the kept tail never starts inside a character.
bool is_continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

}  // namespace

std::string mask_secret(std::string_view value) {
    // Walk back over code points: the tail starts at the fourth lead byte from the end, and the
    // value is long enough only when at least five more lead bytes precede it.
    std::size_t leads = 0;
    std::size_t tail = value.size();
    std::size_t i = value.size();
    // Stopping at nine lead bytes bounds the walk for long values. For "abcdefghij" it stops at
    // index 1 with tail at 6, giving the bullets then "ghij". For the eight-byte "abcdefgh" it
    // ends with eight leads and keeps no tail.
    while (i > 0 && leads < 9) {
        --i;
        if (!is_continuation(static_cast<unsigned char>(value[i]))) {
            ++leads;
            if (leads == 4) {
                tail = i;
            }
        }
    }
    std::string out(kMask);
    if (leads >= 9) {
        out.append(value.substr(tail));
    }
    return out;
}

std::pair<std::string, std::string> header_pair(std::string_view name, std::string_view value) {
    // A peer may send any bytes in a name (libcurl passes them on); the record holds text.
    std::string lower = decode_lossy(lower_ascii(name));
    // A replaced value is masked as the placeholder, which has only eight code points, so a binary
    // secret comes out as the bullets alone.
    std::string shown = is_visible_ascii(value) ? std::string(value) : std::string(kBinary);
    if (is_one_of(lower, kSecretHeaders)) {
        shown = mask_secret(shown);
    }
    return {std::move(lower), std::move(shown)};
}

HeaderList header_pairs(const HeaderMap& headers) {
    HeaderList out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        out.push_back(header_pair(name, value));
    }
    return out;
}

std::string mask_query_pair(std::string_view pair) {
    auto eq = pair.find('=');
    // A piece with no '=' or an unlisted key is copied unchanged.
    if (eq == std::string_view::npos || !is_one_of(pair.substr(0, eq), kSecretQueryKeys)) {
        return std::string(pair);
    }
    // The key and '=' are kept, so "key=" with an empty value becomes "key=" plus the bullets.
    std::string out(pair.substr(0, eq + 1));
    out.append(mask_secret(pair.substr(eq + 1)));
    return out;
}

std::string mask_query(std::string_view address) {
    auto question = address.find('?');
    if (question == std::string_view::npos) {
        return std::string(address);
    }
    std::string out(address.substr(0, question + 1));
    std::string_view query = address.substr(question + 1);
    // Every piece is copied back in order with its '&', so empty pieces as in "a&&b" survive. A
    // later '?' stays inside the query text.
    for (;;) {
        auto amp = query.find('&');
        out.append(mask_query_pair(query.substr(0, amp)));
        if (amp == std::string_view::npos) {
            break;
        }
        out.push_back('&');
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace fernmill
