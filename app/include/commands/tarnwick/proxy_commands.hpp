// The status record and the bodies of the commands that change the proxy's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fernmill/routes.hpp"
#include "shell/result.hpp"
#include "tarnwick/app_state.hpp"

namespace tarnwick {

struct ProxyStatus {
    bool running = false;
    std::optional<std::string> address;  // "host:port" of the running listener
    std::optional<std::string> error;    // the last start's failure
    fernmill::ProxyConfig config;

    // {"running":…,"address":…,"error":…,"config":{…}}, without white space.
    std::string to_json() const;
};

// The message for the first route that a route command must refuse, in list order.
std::optional<std::string> check_routes(std::span<const fernmill::Route> routes);

// A consistent snapshot: takes server, last_error and config in that order and holds all three
// until the record is built.
boost::asio::awaitable<ProxyStatus> proxy_status(AppState& state);

boost::asio::awaitable<ProxyStatus> get_status(std::shared_ptr<AppState> state);

// Stores and saves the port, then restarts the proxy on it. A failed start is not an error: the
// status says so. The error is the save's.
boost::asio::awaitable<shell::Result<ProxyStatus>> set_port(std::shared_ptr<AppState> state,
                                                            std::uint16_t port);

// Checks, stores and saves the routes and hands them to the running server without a restart.
boost::asio::awaitable<shell::Result<ProxyStatus>> apply_routes(
    std::shared_ptr<AppState> state, std::vector<fernmill::Route> routes);

boost::asio::awaitable<shell::Result<ProxyStatus>> set_routes(std::shared_ptr<AppState> state,
                                                              std::vector<fernmill::Route> routes);

boost::asio::awaitable<shell::Result<ProxyStatus>> reset_routes(std::shared_ptr<AppState> state);

}  // namespace tarnwick
