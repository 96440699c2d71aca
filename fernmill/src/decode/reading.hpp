// Reading rules shared by every provider decoder.
//
// Member access goes through pointers: a null pointer is an absent member, so paths chain
// (`member(member(v, "a"), "b")`) and a missing or non-object step makes the rest absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fernmill/records.hpp"
#include "value.hpp"

namespace fernmill::decoding {

using Json = Value;
using Deltas = std::vector<Delta>;

// The member `key` when `value` is an object that holds it; otherwise absent (nullptr).
const Json* member(const Json* value, std::string_view key);
inline const Json* member(const Json& value, std::string_view key) {
    return member(&value, key);
}

// Whether `value` is an object holding `key`, whatever the member's kind (null included).
inline bool holds(const Json* value, std::string_view key) {
    return member(value, key) != nullptr;
}

// The string when the value is a JSON string (empty included); otherwise absent.
const std::string_view* text(const Json* value);

// A copy of the string when the value is a JSON string.
std::optional<std::string> as_string(const Json* value);

// A count: only an integer written without sign, fraction or exponent that fits 64 bits. The
// reader keeps those, and only those, as unsigned numbers.
std::optional<std::uint64_t> count(const Json* value);

// A count used as a tool call index keeps its low 32 bits.
std::optional<std::uint32_t> index_count(const Json* value);

// Only the literal true.
bool is_true(const Json* value);

// Absent and null give the empty text, a string its text, anything else its compact JSON text.
std::string value_text(const Json* value);

// The value as JSON without white space, members in key order, integers as digits, other numbers
// in their shortest round-trip form, strings escaping only what JSON requires.
void append_compact_json(std::string& out, const Json& value);
std::string compact_json(const Json& value);

// Compact JSON text of a member, "null" when it is absent.
std::string compact_json_or_null(const Json* value);

enum class TextKind { text, reasoning };

// Appends a text or reasoning increment when the value is a non-empty string.
void push_text_delta(Deltas& out, const Json* value, TextKind kind);

// The message of a provider error object: error.message, a string error, message, else the whole
// value as compact JSON text.
std::string error_message(const Json& value);

// The document that `decode_text` reads into on this thread.
Document& thread_document();

}  // namespace fernmill::decoding
