// Google Gemini: generateContent responses and their streamed chunks.
#pragma once

#include <string_view>

#include "reading.hpp"

namespace fernmill::decoding {

// Each appends the increments of one payload of that shape.
void decode_gemini(DecodeState& state, const Json& value, Deltas& out);

}  // namespace fernmill::decoding
