// Helpers for the decoder tests: decode JSON text, fold streams, print increments readably.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fernmill/decode.hpp"
#include "fernmill/records.hpp"

namespace fernmill {

namespace test {
// Puts quotes around a present string and writes absent otherwise. This lets failure output tell
// an empty string from a missing one.
inline std::string shown(const std::optional<std::string>& s) {
    return s ? '"' + *s + '"' : "absent";
}
// Writes the number or absent, so a count of 0 reads differently from a missing count.
inline std::string shown(const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) : "absent";
}
}  // namespace test

// GoogleTest finds these PrintTo overloads by argument-dependent lookup. Each must stay in the
// namespace of the type it prints, or failures show raw bytes.
inline void PrintTo(const Usage& u, std::ostream* os) {
    *os << "{in " << test::shown(u.input_tokens) << ", out " << test::shown(u.output_tokens)
        << ", reasoning " << test::shown(u.reasoning_tokens) << ", cache_read "
        << test::shown(u.cache_read_tokens) << ", cache_write " << test::shown(u.cache_write_tokens)
        << "}";
}

inline void PrintTo(const ToolCall& c, std::ostream* os) {
    *os << "{#" << c.index << " id " << test::shown(c.id) << " name " << test::shown(c.name)
        << " args '" << c.arguments << "'}";
}

// Prints every member of the folded answer, so a failed comparison shows which one differed.
inline void PrintTo(const Assembled& a, std::ostream* os) {
    *os << "{model " << test::shown(a.model) << ", text '" << a.text << "', reasoning '"
        << a.reasoning << "', tools [";
    for (const auto& c : a.tool_calls) {
        PrintTo(c, os);
    }
    *os << "], usage ";
    PrintTo(a.usage, os);
    *os << ", stop " << test::shown(a.stop_reason) << ", errors [";
    for (const auto& e : a.errors) {
        *os << "'" << e << "' ";
    }
    *os << "]}";
}

namespace delta {
inline void PrintTo(const Text& d, std::ostream* os) {
    *os << "text '" << d.text << "'";
}
inline void PrintTo(const Reasoning& d, std::ostream* os) {
    *os << "reasoning '" << d.text << "'";
}
inline void PrintTo(const ToolStart& d, std::ostream* os) {
    *os << "tool_start #" << d.index << " id " << test::shown(d.id) << " name "
        << test::shown(d.name);
}
inline void PrintTo(const ToolArgs& d, std::ostream* os) {
    *os << "tool_args #" << d.index << " '" << d.text << "'";
}
inline void PrintTo(const UsageReport& d, std::ostream* os) {
    *os << "usage ";
    // The namespace is written out so that the Usage printer from fernmill is the one called.
    fernmill::PrintTo(d.usage, os);
}
inline void PrintTo(const Stop& d, std::ostream* os) {
    *os << "stop '" << d.reason << "'";
}
inline void PrintTo(const Model& d, std::ostream* os) {
    *os << "model '" << d.model << "'";
}
inline void PrintTo(const Error& d, std::ostream* os) {
    *os << "error '" << d.message << "'";
}
}  // namespace delta

namespace test {

using Deltas = std::vector<Delta>;

// Decodes one payload given as JSON text through the capture's own reader; a payload that does
// not parse fails the test.
inline Deltas decode(std::string_view payload, DecodeState& state) {
    Deltas out;
    // EXPECT rather than ASSERT: a payload that fails to parse records a failure, but the
    // increments gathered so far are still returned.
    EXPECT_TRUE(decode_text(state, payload, out)) << "does not parse: " << payload;
    return out;
}

inline Deltas decode(std::string_view payload) {
    // A fresh state per call, so tool index numbering and any other carried state start anew for
    // each payload.
    DecodeState state;
    return decode(payload, state);
}

// Decodes the payloads of one exchange in order and folds every increment, as a capture does.
inline Assembled fold(std::initializer_list<std::string_view> payloads) {
    // One state serves every payload of the exchange, which carries tool index numbering and the
    // like from one payload to the next.
    DecodeState state;
    Assembled assembled;
    for (auto payload : payloads) {
        for (const auto& d : decode(payload, state)) {
            // Each increment is merged into the answer in the order decoding produced it.
            assembled.apply(d);
        }
    }
    return assembled;
}

}  // namespace test
}  // namespace fernmill
