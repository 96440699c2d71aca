// The page side of the bridge: the script injected into every page before its own scripts, and
// the scripts the shell evaluates in the page to deliver events.
#pragma once

#include <string>
#include <string_view>

namespace shell::detail {

// The WebKit script message channel that the page script posts calls to.
inline constexpr std::string_view bridge_channel = "shell";

// Defines the global `window.__shell` = { invoke(cmd, args), listen(event, handler) }.
std::string bridge_script();

// The body of the function that hands one event to the page listeners. The shell calls it with
// three strings: `event` (the name), `ids` (the listeners' ids as a JSON array: WebKit passes no
// arrays) and `payload` (the JSON text, which the page parses), so no text of them is ever read
// as script.
std::string_view event_function_body();

// `text` as a JavaScript string literal (JSON string form; invalid UTF-8 replaced).
std::string js_string_literal(std::string_view text);

}  // namespace shell::detail
