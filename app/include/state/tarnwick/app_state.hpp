// The application's one state record and the proxy's lifecycle: the first start and the restart.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fernmill/proxy.hpp"
#include "fernmill/routes.hpp"
#include "fernmill/store.hpp"
#include "shell/app.hpp"
#include "shell/async_mutex.hpp"

namespace tarnwick {

inline constexpr std::size_t max_exchanges = 500;

// Registered once with the shell at set-up and alive until the process ends. Each lock guards its
// own field. Where more than one is held they are taken in the order server, last_error, config,
// and nothing takes server or last_error while it holds config, so no two tasks can wait for each
// other. The server lock is held across the old server's drain, and across the copy of the routes
// in force when a server gets them (which may wait for a settings save under config).
struct AppState {
    AppState(std::filesystem::path config_path, std::shared_ptr<fernmill::ExchangeStore> store,
             fernmill::ProxyConfig config)
        : config_path(std::move(config_path)), store(std::move(store)), config(std::move(config)) {}

    const std::filesystem::path config_path;
    const std::shared_ptr<fernmill::ExchangeStore> store;
    shell::AsyncMutex<std::optional<fernmill::ServerHandle>> server;  // absent: stopped
    shell::AsyncMutex<fernmill::ProxyConfig> config;
    shell::AsyncMutex<std::optional<std::string>> last_error;  // the last start's failure
};

// "Could not listen on {bind}:{port}: {error}".
std::string listen_failure_text(const fernmill::ProxyConfig& config, const std::string& error);

// Stops the running server (waiting until its open connections have finished) and starts a new
// one from the settings in force. The outcome is left in `server` and `last_error`, never
// returned.
boost::asio::awaitable<void> restart_proxy(std::shared_ptr<AppState> state);

// The first start, run by set-up on the main thread until the listener is bound or has failed.
void launch_proxy(const shell::AppHandle& app);

// Puts the routes in force into the server, when one runs. The caller holds the server lock: a
// route change then reaches whichever server is registered, even one a restart registers while
// the change is under way.
boost::asio::awaitable<void> install_current_routes(AppState& state,
                                                    fernmill::ServerHandle& server);

}  // namespace tarnwick
