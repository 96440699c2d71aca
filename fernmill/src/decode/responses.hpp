// OpenAI Responses: stream events typed "response.*" and the whole response object.
#pragma once

#include <string_view>

#include "reading.hpp"

namespace fernmill::decoding {

// Each appends the increments of one payload of that shape.
void decode_responses_event(const Json& event, std::string_view type, Deltas& out);
void decode_response_object(const Json& response, Deltas& out);

}  // namespace fernmill::decoding
