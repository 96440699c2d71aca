#include "reading.hpp"

#include <algorithm>

#include "fernmill/json_syntax.hpp"

namespace fernmill::decoding {

// Each runtime thread keeps one document, so that reading a payload allocates nothing once the
// buffers have grown; buffers grown by a huge payload are given back.
Document& thread_document() {
    thread_local Document doc;
    return doc;
}

const Json* member(const Json* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) {
        return nullptr;
    }
    // Of repeated keys the last one counts, as for the reader's objects.
    const Json* found = nullptr;
    const Json* const end = value + value->span;
    for (const Json* k = value + 1; k != end;) {
        const Json* v = k + 1;
        if (k->text == key) {
            found = v;
        }
        k = v + v->span;
    }
    return found;
}

const std::string_view* text(const Json* value) {
    return value && value->is_string() ? &value->text : nullptr;
}

std::optional<std::string> as_string(const Json* value) {
    if (const auto* s = text(value)) {
        return std::string(*s);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> count(const Json* value) {
    // The reader keeps integers with a minus sign (-0 too) as signed, and those with a fraction,
    // an exponent or beyond 2^64-1 as floating point: only the unsigned kind is a count.
    if (value == nullptr || !value->is_number_unsigned()) {
        return std::nullopt;
    }
    return value->unsigned_integer;
}

std::optional<std::uint32_t> index_count(const Json* value) {
    if (auto n = count(value)) {
        return static_cast<std::uint32_t>(*n);
    }
    return std::nullopt;
}

bool is_true(const Json* value) {
    return value != nullptr && value->is_boolean() && value->boolean;
}

std::string value_text(const Json* value) {
    if (value == nullptr || value->is_null()) {
        return {};
    }
    if (const auto* s = text(value)) {
        return std::string(*s);
    }
    return compact_json(*value);
}

void append_compact_json(std::string& out, const Json& value) {
    switch (value.kind) {
        case Kind::boolean:
            out += value.boolean ? "true" : "false";
            break;
        case Kind::number_unsigned:
            write_json_integer(out, value.unsigned_integer);
            break;
        case Kind::number_integer:
            write_json_integer(out, value.integer);
            break;
        case Kind::number_float:
            write_json_float(out, value.floating);
            break;
        case Kind::string:
            write_json_string(out, value.text);
            break;
        case Kind::array:
            write_json_array(out, value, append_compact_json);
            break;
        case Kind::object: {
            // In byte-wise key order, the last of repeated keys, as the reader's objects hold them.
            std::vector<const Json*> keys;
            keys.reserve(value.count);
            const Json* const end = &value + value.span;
            for (const Json* k = &value + 1; k != end; k = k + 1 + (k + 1)->span) {
                keys.push_back(k);
            }
            std::stable_sort(keys.begin(), keys.end(),
                             [](const Json* a, const Json* b) { return a->text < b->text; });
            out += '{';
            bool first = true;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i + 1 < keys.size() && keys[i + 1]->text == keys[i]->text) {
                    continue;
                }
                if (!first) {
                    out += ',';
                }
                first = false;
                write_json_string(out, keys[i]->text);
                out += ':';
                append_compact_json(out, *(keys[i] + 1));
            }
            out += '}';
            break;
        }
        case Kind::null:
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
    // A huge text read from this thread's document leaves it by move rather than by copy; a
    // text of a built document is never that document's buffer and is copied.
    std::string owned = thread_document().take_text(*s);
    if (kind == TextKind::reasoning) {
        out.push_back(delta::Reasoning{std::move(owned)});
    } else {
        out.push_back(delta::Text{std::move(owned)});
    }
}

std::string error_message(const Json& value) {
    const auto* error = member(value, "error");
    if (const auto* m = text(member(error, "message"))) {
        return std::string(*m);
    }
    if (const auto* s = text(error)) {
        return std::string(*s);
    }
    if (const auto* m = text(member(value, "message"))) {
        return std::string(*m);
    }
    return compact_json(value);
}

}  // namespace fernmill::decoding
