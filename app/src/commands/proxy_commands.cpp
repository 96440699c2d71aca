/*
 * Builds status snapshots and carries out the setting changes under AppState's locks. Each
 * changing command first updates the settings under the config lock and saves them, returning the
 * save's error at once. Only after that lock is released does it take the server lock, which keeps
 * the order server, last_error, config. set_port then restarts the proxy; the route commands check
 * the list first and push it into the running server. Every successful command ends by reading a
 * fresh snapshot with proxy_status.
 */
#include "tarnwick/proxy_commands.hpp"

#include "fernmill/config_json.hpp"
#include "tarnwick/config_file.hpp"

namespace tarnwick {
namespace {

// A present text is written as a quoted JSON string, an absent one as null.
void write_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        fernmill::write_json_string(out, *text);
    } else {
        out += "null";
    }
}

// The slashes at both ends are ignored and the rest must hold none: "/api/" keeps "api" and
// passes, "a/b" fails, and "" or "///" fails because find_first_not_of gives npos.
bool prefix_is_one_segment(std::string_view prefix) {
    const std::size_t first = prefix.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return false;
    }
    const std::size_t last = prefix.find_last_not_of('/');
    return prefix.substr(first, last - first + 1).find('/') == std::string_view::npos;
}

bool upstream_has_http_scheme(std::string_view upstream) {
    return upstream.starts_with("http://") || upstream.starts_with("https://");
}

}  // namespace

// The keys are always written in the same order, running, address, error, config.
std::string ProxyStatus::to_json() const {
    std::string out = "{\"running\":";
    out += running ? "true" : "false";
    out += ",\"address\":";
    write_optional_string(out, address);
    out += ",\"error\":";
    write_optional_string(out, error);
    out += ",\"config\":";
    fernmill::write_json(out, config);
    out += '}';
    return out;
}

// The prefix is checked before the upstream, so a route bad in both reports its prefix; an empty
// list is accepted.
std::optional<std::string> check_routes(std::span<const fernmill::Route> routes) {
    for (const fernmill::Route& route : routes) {
        if (!prefix_is_one_segment(route.prefix)) {
            return "Invalid route prefix '" + route.prefix + "': use a single path segment";
        }
        if (!upstream_has_http_scheme(route.upstream)) {
            return "Upstream for '" + route.prefix + "' must start with http:// or https://";
        }
    }
    return std::nullopt;
}

// Each lock guard lives until co_return, so all three fields are read under locks held together.
boost::asio::awaitable<ProxyStatus> proxy_status(AppState& state) {
    ProxyStatus status;
    auto server = co_await state.server.lock();
    if (*server) {
        status.running = true;
        status.address = fernmill::address_text((*server)->addr);
    }
    auto last_error = co_await state.last_error.lock();
    status.error = *last_error;
    auto config = co_await state.config.lock();
    status.config = *config;
    co_return status;
}

boost::asio::awaitable<ProxyStatus> get_status(std::shared_ptr<AppState> state) {
    co_return co_await proxy_status(*state);
}

boost::asio::awaitable<shell::Result<ProxyStatus>> set_port(std::shared_ptr<AppState> state,
                                                            std::uint16_t port) {
    {
        // The lock is held across the save, so saves of these settings run one at a time and each
        // writes the settings as they were just set.
        auto config = co_await state->config.lock();
        config->port = port;
        if (shell::Result<void> saved = save_config(state->config_path, *config); !saved) {
            co_return saved.error();
        }
    }
    // The restart runs after the config lock is gone because it takes the server lock, which must
    // never be awaited while config is held.
    co_await restart_proxy(state);
    co_return co_await proxy_status(*state);
}

boost::asio::awaitable<shell::Result<ProxyStatus>> apply_routes(
    std::shared_ptr<AppState> state, std::vector<fernmill::Route> routes) {
    // A refused list returns before any lock is taken, so nothing is stored or saved.
    if (std::optional<std::string> refused = check_routes(routes)) {
        co_return shell::Error{std::move(*refused)};
    }
    {
        auto config = co_await state->config.lock();
        config->routes = std::move(routes);
        if (shell::Result<void> saved = save_config(state->config_path, *config); !saved) {
            co_return saved.error();
        }
    }
    {
        // The routes in force, not this command's list: a later command may have changed them
        // meanwhile, and the server must end up with the newest.
        auto server = co_await state->server.lock();
        // With no server running there is nothing to update; the next start takes its routes from
        // the settings saved above.
        if (*server) {
            co_await install_current_routes(*state, **server);
        }
    }
    co_return co_await proxy_status(*state);
}

boost::asio::awaitable<shell::Result<ProxyStatus>> set_routes(std::shared_ptr<AppState> state,
                                                              std::vector<fernmill::Route> routes) {
    co_return co_await apply_routes(std::move(state), std::move(routes));
}

boost::asio::awaitable<shell::Result<ProxyStatus>> reset_routes(std::shared_ptr<AppState> state) {
    // The default list passes through the same checks and save as a list sent by the page.
    co_return co_await apply_routes(std::move(state), fernmill::default_routes());
}

}  // namespace tarnwick
