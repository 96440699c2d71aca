// JSON text of the proxy configuration: the compact and pretty writers, the strict reader of
// "config.json" and the reader of an already parsed route list. The readers return the record,
// or an error text meant for the user.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fernmill/record_json.hpp"  // to_json
#include "fernmill/routes.hpp"

namespace fernmill {

// ---- Writers ----

// Compact form, as inside the status record.
void write_json(std::string& out, const Route& route);
void write_json(std::string& out, const ProxyConfig& config);

// Pretty form, the whole of "config.json": two-space indent, ": " between key and value, an
// empty route list as [] on its key's line, no line break after the final "}".
void write_json_pretty(std::string& out, const Route& route);
void write_json_pretty(std::string& out, const ProxyConfig& config);

template <class T>
std::string to_pretty_json(const T& value) {
    std::string out;
    write_json_pretty(out, value);
    return out;
}

// ---- Readers ----

// Reads "config.json": an object with the keys bind, port and routes in any order (others are
// read and dropped; a repeated one of the three fails), or the array [bind, port, routes]. Only
// space, tab, line feed and carriage return count as white space; nothing but white space may
// follow the value; nesting deeper than 128 levels fails.
boost::system::result<ProxyConfig, std::string> config_from_json(std::string_view text);

// Reads one route as it stands in "config.json": {"prefix": ..., "upstream": ...} (other keys
// dropped, a repeated one fails) or the array [prefix, upstream].
boost::system::result<Route, std::string> route_from_json(std::string_view text);

// Reads one route from an already parsed value, whose objects hold one value per key.
boost::system::result<Route, std::string> route_from_value(const nlohmann::json& value);

// Reads the `routes` argument of set_routes: an array of routes; the first failing element
// ends the read.
boost::system::result<std::vector<Route>, std::string> routes_from_value(
    const nlohmann::json& value);

}  // namespace fernmill
