/*
 * Routes one parsed JSON payload to the decoder for its provider shape and collects the increments
 * it yields. `decode_value` starts an empty list and hands the value to `decode_into`. That
 * function recurses through arrays, then routes on a string `type` member: errors, pings,
 * Anthropic messages and events, and Responses events. Anything left goes to `decode_by_members`,
 * which picks a shape by which members are present. `DecodeState` is passed only to the decoders
 * that number tool calls from it. The readers below treat a null pointer as an absent value, so
 * member lookups chain.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "decode/reading.hpp"
#include "fernmill/decode.hpp"
#include "fernmill/json.hpp"

namespace fernmill {
namespace decoding {
namespace {

template <class Integer>
void append_integer(std::string& out, Integer v) {
    // 24 bytes fit any 64-bit integer: 20 digits for 2^64-1, or a sign plus 19 digits for the most
    // negative value. So `to_chars` cannot run out of room and `ptr` marks the end.
    std::array<char, 24> buf{};
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    out.append(buf.data(), end);
}

// Only these names go to the Anthropic event decoder. A bare "message" is handled apart because it
// also needs `content`.
bool is_anthropic_event(std::string_view type) {
    return type == "message_start" || type == "message_delta" || type == "message_stop" ||
           type == "content_block_start" || type == "content_block_delta" ||
           type == "content_block_stop";
}

// The shape routing for a value without a routing `type`.
void decode_by_members(DecodeState& state, const Json& value, Deltas& out) {
    // The checks run top down, so a value holding both `choices` and `error` decodes as a chat
    // completion. `error` is reached only when no other shape matches, and a value matching
    // nothing adds no increments.
    if (const auto* object = text(member(value, "object")); object && *object == "response") {
        decode_response_object(value, out);
    } else if (holds(&value, "choices")) {
        decode_chat_completion(value, out);
    } else if (holds(&value, "candidates") || holds(&value, "usageMetadata")) {
        // Either member alone selects Gemini, so a chunk carrying only usage still reaches the
        // Gemini decoder.
        decode_gemini(state, value, out);
    } else if (holds(&value, "done")) {
        decode_ollama(state, value, out);
    } else if (holds(&value, "error")) {
        out.push_back(delta::Error{error_message(value)});
    }
}

void decode_into(DecodeState& state, const Json& value, Deltas& out) {
    // Each element is decoded in turn into the same output with the same state, so tool indices
    // taken from the state keep counting across elements.
    if (value.is_array()) {
        for (const auto& element : value) {
            decode_into(state, element, out);
        }
        return;
    }
    // A missing or non-string `type` falls through to member routing, as does a string type that
    // matches none of the cases below.
    if (const auto* type = text(member(value, "type"))) {
        if (*type == "error") {
            out.push_back(delta::Error{error_message(value)});
            return;
        }
        // A ping yields nothing and never reaches member routing.
        if (*type == "ping") {
            return;
        }
        // A "message" type without `content` falls through. For example,
        // {"type":"message","choices":[...]} still ends up in `decode_by_members` as a chat
        // completion.
        if (*type == "message" && holds(&value, "content")) {
            decode_anthropic_message(value, out);
            return;
        }
        if (is_anthropic_event(*type)) {
            decode_anthropic_event(value, *type, out);
            return;
        }
        // Every type with this prefix goes to the Responses decoder, even names it does not
        // handle.
        if (type->starts_with("response.")) {
            decode_responses_event(value, *type, out);
            return;
        }
    }
    decode_by_members(state, value, out);
}

}  // namespace

// Null and every non-object, arrays included, give absent. A chain such as member(member(v, "a"),
// "b") therefore stops at the first missing step.
const Json* member(const Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) {
        return nullptr;
    }
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

// `get_ptr` yields null for any kind other than string, so a numeric member reads as absent text.
const std::string* text(const Json* value) {
    return value ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> as_string(const Json* value) {
    if (const auto* s = text(value)) {
        return *s;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> count(const Json* value) {
    // The reader keeps integers with a minus sign (-0 too) as signed, and those with a fraction,
    // an exponent or beyond 2^64-1 as floating point: only the unsigned kind is a count.
    if (value == nullptr || !value->is_number_unsigned()) {
        return std::nullopt;
    }
    return *value->get_ptr<const Json::number_unsigned_t*>();
}

std::optional<std::uint32_t> index_count(const Json* value) {
    if (auto n = count(value)) {
        // The cast keeps the low 32 bits: 4294967297 (2^32+1) becomes 1.
        return static_cast<std::uint32_t>(*n);
    }
    return std::nullopt;
}

// Only the JSON literal true counts; the string "true" or the number 1 gives false.
bool is_true(const Json* value) {
    return value != nullptr && value->is_boolean() && *value->get_ptr<const bool*>();
}

std::string value_text(const Json* value) {
    // Absent and null both give empty text. A string gives its characters without quotes, and
    // anything else its compact JSON, e.g. {"a":1} gives {"a":1}.
    if (value == nullptr || value->is_null()) {
        return {};
    }
    if (const auto* s = text(value)) {
        return *s;
    }
    return compact_json(*value);
}

void append_compact_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            out += *value.get_ptr<const bool*>() ? "true" : "false";
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, *value.get_ptr<const Json::number_unsigned_t*>());
            break;
        case Json::value_t::number_integer:
            append_integer(out, *value.get_ptr<const Json::number_integer_t*>());
            break;
        case Json::value_t::number_float:
            write_json_float(out, *value.get_ptr<const Json::number_float_t*>());
            break;
        case Json::value_t::string:
            write_json_string(out, *value.get_ptr<const std::string*>());
            break;
        case Json::value_t::array: {
            out += '[';
            // `first` puts a comma only between elements: [] is written as [] and [1,2] as [1,2].
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_compact_json(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            // The object is a std::map ordered by byte-wise key comparison.
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_json_string(out, it.key());
                out += ':';
                append_compact_json(out, it.value());
            }
            out += '}';
            break;
        }
        case Json::value_t::null:
        case Json::value_t::binary:     // never produced by the text reader
        case Json::value_t::discarded:  // likewise
            out += "null";
            break;
    }
}

std::string compact_json(const Json& value) {
    std::string out;
    append_compact_json(out, value);
    return out;
}

std::string compact_json_or_null(const Json* value) {
    return value ? compact_json(*value) : std::string("null");
}

void push_text_delta(Deltas& out, const Json* value, TextKind kind) {
    const auto* s = text(value);
    // Empty strings push nothing, so an empty content chunk never becomes an empty increment.
    if (s == nullptr || s->empty()) {
        return;
    }
    if (kind == TextKind::reasoning) {
        out.push_back(delta::Reasoning{*s});
    } else {
        out.push_back(delta::Text{*s});
    }
}

// Sources are tried in order: {"error":{"message":"x"}} gives x, {"error":"y"} gives y,
// {"message":"z"} gives z. {"error":{"code":5}} falls back to the whole value as compact JSON.
std::string error_message(const Json& value) {
    const auto* error = member(value, "error");
    if (const auto* m = text(member(error, "message"))) {
        return *m;
    }
    if (const auto* s = text(error)) {
        return *s;
    }
    if (const auto* m = text(member(value, "message"))) {
        return *m;
    }
    return compact_json(value);
}

}  // namespace decoding

// Each call gets a fresh list, while `state` lives across calls, so tool indices keep counting
// over a stream.
std::vector<Delta> decode_value(DecodeState& state, const nlohmann::json& value) {
    std::vector<Delta> out;
    decoding::decode_into(state, value, out);
    return out;
}

}  // namespace fernmill
