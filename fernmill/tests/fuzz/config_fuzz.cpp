// Whatever the configuration reader accepts must survive a write and a read in both forms, and
// its compact text must be JSON that an independent reader sees the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fernmill/config_json.hpp"

namespace {

// Aborts, so that libFuzzer records the input as a crash.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_config(const fernmill::ProxyConfig& config) {
    // Both the pretty and the compact text must read back to a config equal to the one written.
    for (const std::string& text : {fernmill::to_pretty_json(config), fernmill::to_json(config)}) {
        auto back = fernmill::config_from_json(text);
        check(back && *back == config);
    }

    // With exceptions off, text that is not JSON parses to a discarded value, and is_object then
    // fails.
    const auto parsed = nlohmann::json::parse(fernmill::to_json(config), nullptr, false);
    // Exactly three keys, so any extra key written out fails here.
    check(parsed.is_object() && parsed.size() == 3);
    const auto bind = parsed.find("bind");
    const auto port = parsed.find("port");
    const auto routes = parsed.find("routes");
    check(bind != parsed.end() && bind->is_string() &&
          *bind->get_ptr<const std::string*>() == config.bind);
    // The port must come out as an unsigned integer, not as a signed or floating number.
    check(port != parsed.end() && port->is_number_unsigned() &&
          *port->get_ptr<const nlohmann::json::number_unsigned_t*>() == config.port);
    check(routes != parsed.end());
    // The routes value is read on its own, apart from the rest of the config.
    auto list = fernmill::routes_from_value(*routes);
    check(list && *list == config.routes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = fernmill::config_from_json(text)) {
        check_config(*config);
    } else {
        // A rejected input must still carry an error message.
        check(!config.error().empty());
    }
    // The same bytes also go through the single-route reader, and any route it accepts must
    // survive a pretty write and a read.
    if (auto route = fernmill::route_from_json(text)) {
        auto back = fernmill::route_from_json(fernmill::to_pretty_json(*route));
        check(back && *back == *route);
    }
    return 0;
}
