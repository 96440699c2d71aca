// Ollama: /api/chat and /api/generate lines and whole responses.
#pragma once

#include <string_view>

#include "reading.hpp"

namespace fernmill::decoding {

// Each appends the increments of one payload of that shape.
void decode_ollama(DecodeState& state, const Json& value, Deltas& out);

}  // namespace fernmill::decoding
