/*
 * Fills the shell's configuration record with fixed identity, window, content policy, permissions
 * and icons, plus the page files it is given. build_config runs that fill on a thread with a large
 * stack and turns any exception from it into a message on standard error and exit status 101,
 * while a failure to create the thread comes back as an ordinary error.
 */
#include "tarnwick/app_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shell/permissions.hpp"
#include "tarnwick/thread_stack.hpp"
#include "tarnwick_icons.hpp"

namespace tarnwick {

shell::Config make_config(shell::AssetTable assets) {
    shell::Config config;
    config.product_name = std::string(product_name);
    config.version = std::string(product_version);
    config.identifier = std::string(identifier);
    config.package = shell::PackageInfo{
        .name = "tarnwick",
        .description =
            "A desktop tool for debugging streamed calls to LLM APIs: a local proxy "
            "that captures every exchange and shows it live",
        .authors = {},
    };
    config.frontend_dist = "../ui";
    // One window labelled "main", whose minimum size is smaller than its opening size so it can be
    // shrunk.
    config.windows.push_back(shell::WindowConfig{
        .label = "main",
        .title = std::string(product_name),
        .url = "index.html",
        .width = 1280,
        .height = 820,
        .min_width = 820,
        .min_height = 500,
    });
    config.csp = std::string(content_security_policy);
    // The page needs nothing of the shell beyond the event subscription.
    config.permissions.shell_commands = shell::event_subscription_grant();
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png",  "icons/icon.icns",   "icons/icon.ico"};
    config.icon_assets = tarnwick::icon_assets();
    config.assets = std::move(assets);
    return config;
}

shell::Result<shell::Config> build_config(shell::AssetTable assets) {
    try {
        // The lambda captures the assets by reference and moves them; this holds because the
        // thread is joined before run_on_thread_with_stack returns.
        return run_on_thread_with_stack(config_thread_stack,
                                        [&] { return make_config(std::move(assets)); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the creation of the generated application context panicked: %s\n",
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "the creation of the generated application context panicked\n");
    }
    // Reached only through one of the catches, since a successful build returns from the try
    // block.
    std::exit(101);
}

}  // namespace tarnwick
