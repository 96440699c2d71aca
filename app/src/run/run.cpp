/*
 * Starts the program: run wires setup and the command handler into the shell builder, builds the
 * configuration with the page files, and hands control to the shell's loop, exiting with a failure
 * status when either step reports an error. setup creates the settings path, the exchange store,
 * the settings and the shared state, then starts the event forwarder and the proxy.
 */
#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "shell/builder.hpp"
#include "shell/runtime.hpp"
#include "tarnwick/app_config.hpp"
#include "tarnwick/app_state.hpp"
#include "tarnwick/commands.hpp"
#include "tarnwick/config_file.hpp"
#include "tarnwick/forward_events.hpp"
#include "tarnwick_page.hpp"

namespace tarnwick {

shell::Result<void> setup(shell::AppHandle& app) {
    std::filesystem::path config_path = config_path_in(app.app_config_dir());
    // The store is created with room for max_exchanges, which is 500.
    std::shared_ptr<fernmill::ExchangeStore> store = fernmill::ExchangeStore::create(max_exchanges);
    fernmill::ProxyConfig config = load_config(config_path);
    auto state = std::make_shared<AppState>(std::move(config_path), store, std::move(config));
    // The state is registered before the proxy starts, since launch_proxy and every command fetch
    // it from the app.
    app.manage(state);
    // Subscribed before the proxy can accept anything, so the first exchange's events arrive.
    shell::runtime::spawn(forward_events(app, store->subscribe()));
    launch_proxy(app);
    return {};
}

void run(RunOptions options) {
    shell::Builder builder;
    builder.setup(&setup)
        .invoke_handler(&invoke_handler)
        .allow_automation(options.allow_automation);
    shell::AssetTable assets = tarnwick::page_assets();
    shell::Result<shell::Config> config = build_config(std::move(assets));
    if (!config) {
        // Only a failure to create the configuration thread arrives here; a failure inside the
        // build has already ended the process.
        std::fprintf(stderr, "%s\n", config.error().text.c_str());
        std::exit(EXIT_FAILURE);
    }
    // builder.run returns only with an error, so this always exits with a failure status.
    shell::Error error = builder.run(std::move(config).value());
    std::fprintf(stderr, "error while running Tarnwick: %s\n", error.text.c_str());
    std::exit(EXIT_FAILURE);
}

}  // namespace tarnwick
