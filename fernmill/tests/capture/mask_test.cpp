/*
 * Tests the helpers that hide secrets in captured headers and request addresses. mask_secret turns
 * a value into four bullets, adding its last four code points only when the value has at least
 * nine. header_pair lower-cases the name, masks listed secret headers, and shows values with
 * control bytes other than tab, DEL or bytes of 0x80 and up as "<binary>". header_pairs applies
 * this to a whole HeaderMap, and mask_query_pair and mask_query mask the values of secret query
 * keys.
 */
#include "fernmill/mask.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fernmill {
namespace {

// Four U+2022 bullet characters, the prefix of every masked value.
const std::string kBullets = "\u2022\u2022\u2022\u2022";

// Length is counted in code points, not bytes. Eight two-byte é stay fully masked, and the
// nine-character case keeps é, €, the four-byte emoji and z whole. "<binary>" has eight
// characters, so it is masked to bullets alone.
TEST(MaskSecret, KeepsTheLastFourCodePointsFromNineOn) {
    struct Case {
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {"", kBullets},
        {"a", kBullets},
        {"12345678", kBullets},
        {"123456789", kBullets + "6789"},
        {"sk-abcdefghijklmnop", kBullets + "mnop"},
        // Eight code points in sixteen bytes: too short, however many bytes.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", kBullets},
        // Nine code points whose tail is multi-byte: four whole characters.
        {"abcde\u00e9\u20ac\U0001F600z", kBullets + "\u00e9\u20ac\U0001F600z"},
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
         "\U0001F601",
         kBullets + "\U0001F600\U0001F600\U0001F600\U0001F601"},
        {"<binary>", kBullets},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secret(c.value), c.want) << c.value;
    }
}

// Only the names authorization, proxy-authorization, cookie, set-cookie, x-api-key, api-key and
// x-goog-api-key are masked, matched without regard to case; names that merely contain them are
// shown. The whole value is masked, scheme included, so "a=1; b=2; c=3" keeps " c=3". A secret
// value with disallowed bytes ends up as bullets alone.
TEST(HeaderPair, LowerCasesNamesAndMasksSecretHeaders) {
    struct Case {
        std::string name;
        std::string value;
        std::string want_name;
        std::string want_value;
    };
    const Case cases[] = {
        {"Authorization", "Bearer sk-123456789", "authorization", kBullets + "6789"},
        {"AUTHORIZATION", "short", "authorization", kBullets},
        {"proxy-Authorization", "Basic abcdefghij", "proxy-authorization", kBullets + "ghij"},
        {"Cookie", "a=1; b=2; c=3", "cookie", kBullets + " c=3"},
        {"Set-Cookie", "id=0123456789", "set-cookie", kBullets + "6789"},
        {"X-Api-Key", "key-0000-1111", "x-api-key", kBullets + "1111"},
        {"api-key", "abcdefghi", "api-key", kBullets + "fghi"},
        {"x-goog-api-key", "AIzaSyABCDEFG", "x-goog-api-key", kBullets + "DEFG"},
        {"anthropic-key", "not-a-listed-secret", "anthropic-key", "not-a-listed-secret"},
        {"x-api-key-2", "not-a-listed-secret", "x-api-key-2", "not-a-listed-secret"},
        {"my-authorization", "visible value", "my-authorization", "visible value"},
        {"Content-Type", "application/json", "content-type", "application/json"},
        {"x-empty", "", "x-empty", ""},
        {"x-tab", "a\tb", "x-tab", "a\tb"},
        {"x-high", "caf\xc3\xa9", "x-high", "<binary>"},
        {"x-cr", "a\rb", "x-cr", "<binary>"},
        {"x-lf", "a\nb", "x-lf", "<binary>"},
        {"x-del", "a\x7f", "x-del", "<binary>"},
        {"x-nul", std::string("a\0b", 3), "x-nul", "<binary>"},
        {"authorization", "Bearer \xff\xfe-long-enough", "authorization", kBullets},
        {"x-visible", " ~!", "x-visible", " ~!"},
        // A name is shown as text whatever bytes the peer sent.
        {"X-\xff\xfe", "v", "x-\xef\xbf\xbd\xef\xbf\xbd", "v"},
    };
    for (const auto& c : cases) {
        auto [name, value] = header_pair(c.name, c.value);
        EXPECT_EQ(name, c.want_name) << c.name;
        EXPECT_EQ(value, c.want_value) << c.name;
    }
}

// header_pairs lists every value of a name together, in the order the name first appeared.
// "Cookie" and "cookie" count as one name, and each value is masked on its own.
TEST(HeaderPairs, FollowsTheMapOrderAndMasksEveryValue) {
    HeaderMap m;
    m.append("Cookie", "session=abcdefghijkl");
    m.append("Accept", "*/*");
    m.append("cookie", "other=123456789");
    m.append("x-bin", "\x80");
    HeaderList want = {
        {"cookie", kBullets + "ijkl"},
        {"cookie", kBullets + "6789"},
        {"accept", "*/*"},
        {"x-bin", "<binary>"},
    };
    EXPECT_EQ(header_pairs(m), want);
    EXPECT_TRUE(header_pairs(HeaderMap{}).empty());
}

// Only the lower-case keys key, apikey, api_key and access_token are masked; "KEY", "api-key" and
// the percent-encoded "k%65y" are shown. The value starts after the first '=', so "abc=defghij"
// keeps "ghij". A key with no '=' is left alone, while "key=" still gets bullets.
TEST(MaskQueryPair, MasksOnlySecretKeys) {
    struct Case {
        std::string pair;
        std::string want;
    };
    const Case cases[] = {
        {"key=", "key=" + kBullets},
        {"key", "key"},
        {"KEY=abcdefghijk", "KEY=abcdefghijk"},
        {"key=abc=defghij", "key=" + kBullets + "ghij"},
        {"key=12345678", "key=" + kBullets},
        {"apikey=secret-value-9", "apikey=" + kBullets + "ue-9"},
        {"api_key=xyz", "api_key=" + kBullets},
        {"access_token=tok_123456789", "access_token=" + kBullets + "6789"},
        {"api-key=abcdefghij", "api-key=abcdefghij"},
        {"k%65y=abcdefghij", "k%65y=abcdefghij"},
        {"model=gpt", "model=gpt"},
        {"", ""},
        {"=value", "=value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_query_pair(c.pair), c.want) << c.pair;
    }
}

// The query is split on '&' and each piece is masked on its own, keeping empty pieces and the
// separators. A second '?' stays inside the value, so "a?key=b" is masked as one value. An address
// with no '?' or with an empty query comes back unchanged.
TEST(MaskQuery, MasksEachPieceAndKeepsTheShape) {
    struct Case {
        std::string address;
        std::string want;
    };
    const Case cases[] = {
        {"https://h/p", "https://h/p"},
        {"https://h/p?", "https://h/p?"},
        {"https://h/p?key=abcdefghij", "https://h/p?key=" + kBullets + "ghij"},
        {"https://h/p?alt=sse&key=abcdefghij&x=1",
         "https://h/p?alt=sse&key=" + kBullets + "ghij&x=1"},
        {"https://h/p?&&key=a&", "https://h/p?&&key=" + kBullets + "&"},
        {"https://h/p?key=a?key=b", "https://h/p?key=" + kBullets},
        {"https://h/p?x=1#key=abcdefghij", "https://h/p?x=1#key=abcdefghij"},
        {"https://h/p?key=12345678#frag", "https://h/p?key=" + kBullets + "frag"},
        {"?key=z", "?key=" + kBullets},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_query(c.address), c.want) << c.address;
    }
}

}  // namespace
}  // namespace fernmill
