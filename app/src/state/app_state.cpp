#include "tarnwick/app_state.hpp"

#include <cstdio>
#include <exception>

#include "shell/runtime.hpp"

namespace tarnwick {

std::string listen_failure_text(const fernmill::ProxyConfig& config, const std::string& error) {
    return "Could not listen on " + config.bind + ":" + std::to_string(config.port) + ": " + error;
}

boost::asio::awaitable<void> install_current_routes(AppState& state,
                                                    fernmill::ServerHandle& server) {
    std::vector<fernmill::Route> routes;
    {
        auto config = co_await state.config.lock();
        routes = config->routes;
    }
    fernmill::replace_routes(server, std::move(routes));
}

boost::asio::awaitable<void> restart_proxy(std::shared_ptr<AppState> state) {
    {
        auto server = co_await state->server.lock();
        if (std::optional<fernmill::ServerHandle> old = std::exchange(*server, std::nullopt)) {
            co_await fernmill::stop_proxy(std::move(*old));
        }
    }
    fernmill::ProxyConfig config;
    {
        auto current = co_await state->config.lock();
        config = *current;
    }
    auto started = co_await fernmill::start_proxy(config, state->store);
    if (started) {
        fernmill::ServerHandle handle = std::move(*started);
        std::optional<fernmill::ServerHandle> overlapped;
        {
            auto server = co_await state->server.lock();
            // A route command may have changed the routes since the copy above and found no
            // server to give them to.
            co_await install_current_routes(*state, handle);
            // Only an overlapping restart can have put a handle here; released below, outside
            // the lock, it shuts that server down in the background.
            overlapped = std::exchange(*server, std::move(handle));
        }
        overlapped.reset();
        auto last_error = co_await state->last_error.lock();
        last_error->reset();
    } else {
        std::string text = listen_failure_text(config, started.error());
        auto last_error = co_await state->last_error.lock();
        *last_error = std::move(text);
    }
}

void launch_proxy(const shell::AppHandle& app) {
    std::shared_ptr<AppState> state = app.state<AppState>();
    if (!state) {
        // Set-up registers the state before it starts the proxy.
        std::fprintf(stderr, "launch_proxy: the application state is not registered\n");
        std::terminate();
    }
    shell::runtime::block_on(restart_proxy(std::move(state)));
}

}  // namespace tarnwick
