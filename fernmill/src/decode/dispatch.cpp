#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "decode/reading.hpp"
#include "fernmill/decode.hpp"

namespace fernmill {
namespace decoding {
namespace {

template <class Integer>
void append_integer(std::string& out, Integer v) {
    std::array<char, 24> buf{};
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    out.append(buf.data(), end);
}

// Shortest round-trip digits, laid out as plain decimals with a fraction (so the text still reads
// back as a floating-point number) while the decimal point lies within 16 digits of them, and as
// "1.5e-7" / "1e21" (no plus sign, no padded exponent) beyond that.
void append_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";  // JSON has no form for them; the reader never produces one
        return;
    }
    std::array<char, 40> buf{};
    auto end =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    auto exp_text = sci.substr(e + 1);
    const bool exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_negative) {
        exponent = -exponent;
    }

    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (n <= point && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        append_integer(out, point - 1);
    }
}

void append_string(std::string& out, const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

bool is_anthropic_event(std::string_view type) {
    return type == "message_start" || type == "message_delta" || type == "message_stop" ||
           type == "content_block_start" || type == "content_block_delta" ||
           type == "content_block_stop";
}

// The shape routing for a value without a routing `type`.
void decode_by_members(DecodeState& state, const Json& value, Deltas& out) {
    if (const auto* object = text(member(value, "object")); object && *object == "response") {
        decode_response_object(value, out);
    } else if (holds(&value, "choices")) {
        decode_chat_completion(value, out);
    } else if (holds(&value, "candidates") || holds(&value, "usageMetadata")) {
        decode_gemini(state, value, out);
    } else if (holds(&value, "done")) {
        decode_ollama(state, value, out);
    } else if (holds(&value, "error")) {
        out.push_back(delta::Error{error_message(value)});
    }
}

void decode_into(DecodeState& state, const Json& value, Deltas& out) {
    if (value.is_array()) {
        for (const auto& element : value) {
            decode_into(state, element, out);
        }
        return;
    }
    if (const auto* type = text(member(value, "type"))) {
        if (*type == "error") {
            out.push_back(delta::Error{error_message(value)});
            return;
        }
        if (*type == "ping") {
            return;
        }
        if (*type == "message" && holds(&value, "content")) {
            decode_anthropic_message(value, out);
            return;
        }
        if (is_anthropic_event(*type)) {
            decode_anthropic_event(value, *type, out);
            return;
        }
        if (type->starts_with("response.")) {
            decode_responses_event(value, *type, out);
            return;
        }
    }
    decode_by_members(state, value, out);
}

}  // namespace

const Json* member(const Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) {
        return nullptr;
    }
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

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
        return static_cast<std::uint32_t>(*n);
    }
    return std::nullopt;
}

bool is_true(const Json* value) {
    return value != nullptr && value->is_boolean() && *value->get_ptr<const bool*>();
}

std::string value_text(const Json* value) {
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
            append_float(out, *value.get_ptr<const Json::number_float_t*>());
            break;
        case Json::value_t::string:
            append_string(out, *value.get_ptr<const std::string*>());
            break;
        case Json::value_t::array: {
            out += '[';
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
                append_string(out, it.key());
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
    if (s == nullptr || s->empty()) {
        return;
    }
    if (kind == TextKind::reasoning) {
        out.push_back(delta::Reasoning{*s});
    } else {
        out.push_back(delta::Text{*s});
    }
}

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

std::vector<Delta> decode_value(DecodeState& state, const nlohmann::json& value) {
    std::vector<Delta> out;
    decoding::decode_into(state, value, out);
    return out;
}

}  // namespace fernmill
