// One item of a streamed body, as the upstream client delivers it and the server's connections
// relay it: a chunk of bytes, the clean end, or a failure with its text.
#pragma once

#include <string>
#include <variant>

namespace fernmill {

struct BodyEnd {};
struct BodyError {
    std::string message;
};
using BodyItem = std::variant<std::string, BodyEnd, BodyError>;

}  // namespace fernmill
