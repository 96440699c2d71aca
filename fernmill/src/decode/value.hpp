// The decoders' view of a JSON payload: one flat array of nodes in document order, read in a
// single pass without an allocation per value. Every stream event of every exchange is read
// here, so the reader keeps to what the decoders need: member look-up, array walks, and the
// kinds and texts of scalars.
//
// `parse_document` accepts exactly what `parse_json` accepts and reads the same values: an
// object member is found as the reader's objects find it (the last of repeated keys), numbers
// keep the reader's three kinds, and `compact_json` writes members in key order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fernmill::decoding {

enum class Kind : std::uint8_t {
    null,
    boolean,
    number_integer,   // written with a minus sign, fits 64 bits signed
    number_unsigned,  // written without sign, fraction or exponent, fits 64 bits
    number_float,
    string,
    array,
    object,
};

// One value. A container's contents follow it directly: an array's elements, an object's members
// as a key (a string node) followed by its value. `span` counts the nodes of the value with
// everything inside it, so the next sibling of a node is `node + node->span`.
struct Value {
    Kind kind = Kind::null;
    std::uint32_t span = 1;
    std::uint32_t count = 0;  // elements of an array, members of an object as written
    union {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsigned_integer;
        double floating;
    };
    std::string_view text;  // the string's or the key's text

    Value() : integer(0) {}

    bool is_null() const { return kind == Kind::null; }
    bool is_boolean() const { return kind == Kind::boolean; }
    bool is_number_unsigned() const { return kind == Kind::number_unsigned; }
    bool is_string() const { return kind == Kind::string; }
    bool is_array() const { return kind == Kind::array; }
    bool is_object() const { return kind == Kind::object; }
    // An array or object without contents; false for every scalar.
    bool empty() const { return (is_array() || is_object()) && span == 1; }

    // The elements of an array (nothing for any other kind).
    class Iterator {
      public:
        explicit Iterator(const Value* at) : at_(at) {}
        const Value& operator*() const { return *at_; }
        const Value* operator->() const { return at_; }
        Iterator& operator++() {
            at_ += at_->span;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

      private:
        const Value* at_;
    };
    Iterator begin() const { return Iterator(is_array() ? this + 1 : this + span); }
    Iterator end() const { return Iterator(this + span); }
    // The first element of a non-empty array.
    const Value& front() const { return *(this + 1); }
};

// A parsed payload: its nodes, and the text of the strings that held escapes. Strings without
// escapes are views into the parsed text, so the document is used while that text lives. A
// document can be reused; each parse replaces what it held.
class Document {
  public:
    // The top-level value; only after a successful parse or build.
    const Value& root() const { return nodes_.front(); }

    // Gives back buffers that one huge payload has grown.
    void trim();

    // `text`, a string node's text, as a string of its own. When it is the only text the parse
    // unescaped, and `trim` would give that buffer back anyway, the buffer itself leaves by move
    // instead of being copied: the node's view then points into the returned string, and stays
    // valid while that string lives unchanged.
    std::string take_text(std::string_view text);

  private:
    friend class Reader;
    friend bool parse_document(std::string_view text, Document& doc);
    friend void build_document(const nlohmann::json& value, Document& doc);

    std::vector<Value> nodes_;
    std::string unescaped_;  // room for the whole input, reserved before parsing
};

// Reads exactly one JSON document with the rules of `parse_json`; false when it would fail.
bool parse_document(std::string_view text, Document& doc);

// The same view of a value that the reader has built already; its strings are views into it.
void build_document(const nlohmann::json& value, Document& doc);

}  // namespace fernmill::decoding
