// OpenAI chat completions: streamed chunks, whole responses and legacy completions.
#pragma once

#include <string_view>

#include "reading.hpp"

namespace fernmill::decoding {

// Each appends the increments of one payload of that shape.
void decode_chat_completion(const Json& value, Deltas& out);

}  // namespace fernmill::decoding
