/*
 * Checks HTTP header names and values byte by byte, and tells which status codes have no body.
 */
#include "fernmill/http_message.hpp"

#include <algorithm>

namespace fernmill {
namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Allows tab, space, visible ASCII and every byte from 0x80 up; it rejects DEL and the other
// control bytes.
bool is_value_byte(unsigned char c) {
    return (c >= 0x20 && c != 0x7F) || c == '\t';
}

}  // namespace

bool is_token(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

bool is_field_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return is_value_byte(c); });
}

// Any 1xx status, 204 or 304 means the response has no body.
bool status_has_no_body(std::uint16_t status) {
    return status == 204 || status == 304 || (status >= 100 && status < 200);
}

}  // namespace fernmill
