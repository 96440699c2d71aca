// What HTTP allows in a message, for both sides of the proxy: the server's responses and the
// upstream client's requests.
#pragma once

#include <cstdint>
#include <string_view>

namespace fernmill {

// A token (a method or a header name): one or more of the characters HTTP allows in one.
bool is_token(std::string_view text);

// A header value that neither HTTP version can be asked to carry holds a control byte other than
// tab (CR, LF and NUL among them, and DEL); bytes from 0x80 up are allowed.
bool is_field_value(std::string_view value);

// 1xx, 204 and 304 responses never carry a body, nor a length.
bool status_has_no_body(std::uint16_t status);

// HTTP forbids a body in the response to a HEAD request and in the responses above.
inline bool forbids_body(std::string_view method, std::uint16_t status) {
    return method == "HEAD" || status_has_no_body(status);
}

}  // namespace fernmill
