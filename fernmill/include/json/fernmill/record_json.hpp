// JSON text of the records that cross to the user interface.
//
// The writers append compact JSON to one growing string in a single pass: keys in declaration
// order, every key always written, absent optionals and non-finite floats as null, the tag key
// first for tagged unions. They never fail; only allocation failure (std::bad_alloc) can escape
// them. Texts are expected to be valid UTF-8 and are written byte for byte except for the escapes
// that JSON requires.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "fernmill/json_syntax.hpp"
#include "fernmill/records.hpp"

namespace fernmill {

void write_json(std::string& out, const Usage& usage);
void write_json(std::string& out, const ToolCall& call);
void write_json(std::string& out, const Assembled& assembled);
void write_json(std::string& out, const Frame& frame);
void write_json(std::string& out, const Mark& mark);
void write_json(std::string& out, const Timing& timing);
void write_json(std::string& out, const Delta& delta);
void write_json(std::string& out, const HeaderList& headers);  // [[name, value], ...]
void write_json(std::string& out, const Exchange& exchange);
void write_json(std::string& out, const ExchangeSummary& summary);
void write_json(std::string& out, const ProxyEvent& event);

// The reply of get_exchange: the exchange, or the bare null when there is none.
void write_json(std::string& out, const std::optional<Exchange>& exchange);

// The reply of list_exchanges: an array of summaries in the given order.
void write_json(std::string& out, std::span<const ExchangeSummary> summaries);

// The payload of one "proxy-events" batch: an array of events in the given order.
void write_json(std::string& out, std::span<const ProxyEvent> events);

// The compact text of anything with a `write_json` (the records here, the configuration in
// config_json.hpp); declared after the overloads above, which argument-dependent lookup alone would
// not find for the variants.
template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

}  // namespace fernmill
