// The page side of the bridge: the script injected into every page before its own scripts, and
// the scripts the shell evaluates in the page to deliver events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

// The WebKit script message channel that the page script posts calls to.
inline constexpr std::string_view bridge_channel = "shell";

// Defines the global `window.__shell` = { invoke(cmd, args), listen(event, handler) }.
std::string bridge_script();

// The script that hands one event to the page listeners `ids`. The payload travels as a string
// literal and is parsed in the page, so no text of it can run as script.
std::string event_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                         std::string_view payload_json);

// `text` as a JavaScript string literal (JSON string form; invalid UTF-8 replaced).
std::string js_string_literal(std::string_view text);

}  // namespace shell::detail
