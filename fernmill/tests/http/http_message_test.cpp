#include "fernmill/http_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fernmill {
namespace {

TEST(HttpMessage, TokensAreTheCharactersHttpAllows) {
    for (const std::string token : {"GET", "x-api-key", "!#$%&'*+-.^_`|~09azAZ"}) {
        EXPECT_TRUE(is_token(token)) << token;
    }
    for (const std::string text :
         {"", "a b", "a:b", "a\"", "a(b)", "a\r\n", "a\x80", "a/b", "{}"}) {
        EXPECT_FALSE(is_token(text)) << text;
    }
}

// The one rule for both sides: the server's responses refused every control byte but tab, the
// upstream client only CR, LF and NUL; both now refuse them all.
TEST(HttpMessage, FieldValuesHoldNoControlByteButTab) {
    EXPECT_TRUE(is_field_value(""));
    EXPECT_TRUE(is_field_value("Bearer abc"));
    EXPECT_TRUE(is_field_value("a\tb"));
    EXPECT_TRUE(is_field_value("caf\xC3\xA9 \x80\xFF"));  // obs-text passes as bytes
    for (int c = 0; c < 0x20; ++c) {
        if (c != '\t') {
            EXPECT_FALSE(is_field_value(std::string("a") + static_cast<char>(c) + "b")) << c;
        }
    }
    EXPECT_FALSE(is_field_value("a\x7F"));
}

// The HTTP/2 connection left 1xx out of the statuses without a length; HTTP/1.1 did not.
TEST(HttpMessage, InterimNoContentAndNotModifiedCarryNoBody) {
    for (std::uint16_t status : {100, 101, 103, 199, 204, 304}) {
        EXPECT_TRUE(status_has_no_body(status)) << status;
        EXPECT_TRUE(forbids_body("GET", status)) << status;
    }
    for (std::uint16_t status : {200, 201, 205, 299, 302, 400, 404, 500, 502}) {
        EXPECT_FALSE(status_has_no_body(status)) << status;
        EXPECT_FALSE(forbids_body("POST", status)) << status;
        EXPECT_TRUE(forbids_body("HEAD", status)) << status;
    }
}

}  // namespace
}  // namespace fernmill
