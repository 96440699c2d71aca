// The bridge's wire form of one page call, as the injected script posts it:
// {"cmd": name, "args": value-or-null} or {"cmd": name, "bytes": base64}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/arguments.hpp"
#include "shell/result.hpp"

namespace shell::detail {

// Deepest nesting accepted in the arguments of a page call.
inline constexpr int max_argument_depth = 128;

struct PageMessage {
    std::string command;
    Arguments args;
};

Result<PageMessage> parse_page_message(std::string_view text);

// Standard base64 with padding; nothing else is accepted.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace shell::detail
