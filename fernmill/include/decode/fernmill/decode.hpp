// Provider decoding: outside JSON payloads become the increments of records.hpp.
//
// The capture parses every payload (an SSE event's data, an NDJSON line, a whole buffered body)
// with `parse_json` and hands the value to `decode_value` together with the exchange's
// `DecodeState`. The format is recognised from the value's own shape, never from the route.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fernmill/json_syntax.hpp"
#include "fernmill/records.hpp"

namespace fernmill {

// Parses exactly one JSON document; JSON white space may surround it, anything else fails, and
// so does a byte-order mark, nesting deeper than `max_json_depth`, invalid UTF-8 inside a string,
// a lone surrogate escape and a number too large for a double. Objects come back sorted by key in
// byte order, keeping the last of repeated keys; unsigned, negative and floating-point numbers
// stay apart (integers outside the 64-bit ranges become floating point). Never throws.
std::optional<nlohmann::json> parse_json(std::string_view text) noexcept;

// The increments that one payload carries, in payload order; empty for any shape that no format
// recognises. Never fails. Expects a value no deeper than `parse_json` allows; only Gemini and
// Ollama tool calls draw numbers from `state`.
std::vector<Delta> decode_value(DecodeState& state, const nlohmann::json& value);

// Reads one payload as `parse_json` would and appends its increments to `out`, as `decode_value`
// gives them; false, appending nothing, when it does not parse. The capture's reader: it builds
// no tree of values and allocates nothing per value.
bool decode_text(DecodeState& state, std::string_view text, std::vector<Delta>& out);

}  // namespace fernmill
