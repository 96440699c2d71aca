// JSON text of the records that cross to the user interface, and of the proxy configuration.
//
// The record writers append compact JSON to one growing string in a single pass: keys in
// declaration order, every key always written, absent optionals and non-finite floats as null,
// the tag key first for tagged unions. They never fail; only allocation failure (std::bad_alloc)
// can escape them. Texts are expected to be valid UTF-8 and are written byte for byte except for
// the escapes that JSON requires.
//
// The configuration readers return values: the record, or an error text meant for the user.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fernmill/records.hpp"
#include "fernmill/routes.hpp"

namespace fernmill {

// ---- Record writers (compact form) ----

// A JSON string: quotes around, `"` and `\` escaped, \b \t \n \f \r for those controls and
// \u00xx for the other bytes below 0x20; everything else unchanged.
void write_json_string(std::string& out, std::string_view text);

// The shortest text that reads back to the same double: plain notation with at least one digit
// after the point when the first significant digit's power of ten lies in [-5, 15], scientific
// notation ("1.5e-7", "1e+16") otherwise. NaN and infinities are written as null.
void write_json_float(std::string& out, double value);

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

// ---- Configuration writers ----

// Compact form, as inside the status record.
void write_json(std::string& out, const Route& route);
void write_json(std::string& out, const ProxyConfig& config);

// Pretty form, the whole of "config.json": two-space indent, ": " between key and value, an
// empty route list as [] on its key's line, no line break after the final "}".
void write_json_pretty(std::string& out, const Route& route);
void write_json_pretty(std::string& out, const ProxyConfig& config);

template <class T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

template <class T>
std::string to_pretty_json(const T& value) {
    std::string out;
    write_json_pretty(out, value);
    return out;
}

// ---- Configuration readers ----

struct ReadError {
    std::string message;
};

// The outcome of a read: a value, or the reader's error text.
template <class T>
class [[nodiscard]] ReadResult {
  public:
    ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Preconditions: has_value() for the value accessors, !has_value() for error().
    T& value() & { return *get(); }
    const T& value() const& { return *get(); }
    T&& value() && { return std::move(*get()); }
    T& operator*() & { return *get(); }
    const T& operator*() const& { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    const std::string& error() const {
        assert(!has_value());
        return std::get_if<1>(&v_)->message;
    }

  private:
    T* get() {
        assert(has_value());
        return std::get_if<0>(&v_);
    }
    const T* get() const {
        assert(has_value());
        return std::get_if<0>(&v_);
    }

    std::variant<T, ReadError> v_;
};

// Reads "config.json": an object with the keys bind, port and routes in any order (others are
// read and dropped; a repeated one of the three fails), or the array [bind, port, routes]. Only
// space, tab, line feed and carriage return count as white space; nothing but white space may
// follow the value; nesting deeper than 128 levels fails.
ReadResult<ProxyConfig> config_from_json(std::string_view text);

// Reads one route as it stands in "config.json": {"prefix": ..., "upstream": ...} (other keys
// dropped, a repeated one fails) or the array [prefix, upstream].
ReadResult<Route> route_from_json(std::string_view text);

// Reads one route from an already parsed value, whose objects hold one value per key.
ReadResult<Route> route_from_value(const nlohmann::json& value);

// Reads the `routes` argument of set_routes: an array of routes; the first failing element
// ends the read.
ReadResult<std::vector<Route>> routes_from_value(const nlohmann::json& value);

}  // namespace fernmill
