// Anthropic Messages: the stream events and the whole message object.
#pragma once

#include <string_view>

#include "reading.hpp"

namespace fernmill::decoding {

// Each appends the increments of one payload of that shape.
void decode_anthropic_event(const Json& event, std::string_view type, Deltas& out);
void decode_anthropic_message(const Json& message, Deltas& out);

}  // namespace fernmill::decoding
