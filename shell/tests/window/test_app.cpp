// The program of the window tests: the shell with a small test page and a test command handler.
// WebKitWebDriver starts it with --automation; started by hand it is an ordinary window.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/builder.hpp"
#include "shell/permissions.hpp"
#include "shell/runtime.hpp"
#include "shell_test_icons.hpp"
#include "shell_test_page.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Shared with the setup callback and registered there, so state_check lets the page confirm that
// setup ran once and finished before calls were answered.
struct TestState {
    int setup_runs = 0;
    bool setup_done = false;
};

// Never passed to manage, so missing_state is always rejected with the registry's missing-state
// error.
struct NeverRegistered {};

// Set first thing in main; resolve_later compares against it to report which thread answered.
std::thread::id main_thread;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Answers from a worker thread, after the handler has returned.
asio::awaitable<void> resolve_later(shell::Call call, json value) {
    // The delay makes the answer arrive after the handler has already returned true.
    co_await sleep_for(std::chrono::milliseconds(20));
    call.resolve_json(
        {{"value", value}, {"on_main_thread", std::this_thread::get_id() == main_thread}});
}

// Emits from a worker thread through a copy of the application handle, then a closing event.
asio::awaitable<void> emit_from_worker(shell::Call call, std::string event, std::uint32_t count) {
    // A copy of the handle is used from the worker. The first failed emit rejects the call and
    // stops, so neither the -done event nor a resolve follows.
    shell::AppHandle app = call.app();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (auto sent = app.emit(event, json{{"n", i}}); !sent) {
            call.reject(sent.error().text);
            co_return;
        }
    }
    (void)app.emit(event + "-done", json(count));
    // Resolves only after the -done event has been sent; that event's own result is ignored.
    call.resolve_json(count);
}

// Returns true when it claims the command and false for any other name. Each claimed branch
// answers through resolve, reject or reject_on_error, or moves the Call into a spawned task that
// answers later.
bool handle(shell::Call& call) {
    const std::string& name = call.command();
    if (name == "echo") {
        auto value = call.arg<json>("value");
        if (!call.reject_on_error(value)) {
            call.resolve_json(*value);
        }
        return true;
    }
    if (name == "fail") {
        auto message = call.arg<std::string>("message");
        if (!call.reject_on_error(message)) {
            call.reject(*message);
        }
        return true;
    }
    if (name == "add") {
        // a is checked and returned on first, so a bad a produces one rejection and b is never
        // read. b is read as a 16-bit value, so numbers outside that range are rejected.
        auto a = call.arg<std::uint64_t>("a");
        if (call.reject_on_error(a)) {
            return true;
        }
        auto b = call.arg<std::uint16_t>("b");
        if (!call.reject_on_error(b)) {
            call.resolve_json(*a + *b);
        }
        return true;
    }
    if (name == "bytes_length") {
        // reject_on_error answers with the error when the call carries no bytes payload.
        auto bytes = call.args().bytes();
        if (!call.reject_on_error(bytes)) {
            call.resolve_json(bytes->size());
        }
        return true;
    }
    if (name == "resolve_later") {
        auto value = call.arg<json>("value");
        if (!call.reject_on_error(value)) {
            // The Call is moved into the task, which owns the answer from here on; the handler
            // must not touch call again.
            shell::runtime::spawn(resolve_later(std::move(call), *value));
        }
        return true;
    }
    if (name == "emit_from_worker") {
        auto event = call.arg<std::string>("event");
        // count is read only when event succeeded; otherwise a dummy 0 stands in, and the
        // short-circuiting && rejects with event's error alone.
        auto count = event ? call.arg<std::uint32_t>("count") : shell::Result<std::uint32_t>(0u);
        if (!call.reject_on_error(event) && !call.reject_on_error(count)) {
            shell::runtime::spawn(emit_from_worker(std::move(call), *event, *count));
        }
        return true;
    }
    if (name == "state_check") {
        auto state = call.state<TestState>();
        if (!call.reject_on_error(state)) {
            call.resolve_json(
                {{"setup_runs", (*state)->setup_runs}, {"setup_done", (*state)->setup_done}});
        }
        return true;
    }
    if (name == "missing_state") {
        auto state = call.state<NeverRegistered>();
        if (!call.reject_on_error(state)) {
            call.resolve("null");
        }
        return true;
    }
    if (name == "block_on_check") {
        // Blocks the handler's thread until the runtime workers have finished the awaited task.
        const int value = shell::runtime::block_on([]() -> asio::awaitable<int> {
            co_await sleep_for(std::chrono::milliseconds(10));
            co_return 42;
        }());
        call.resolve_json(value);
        return true;
    }
    if (name == "config_dir") {
        auto dir = call.app().app_config_dir();
        if (!call.reject_on_error(dir)) {
            call.resolve_json(dir->string());
        }
        return true;
    }
    if (name == "drop_call") {
        // With the call dropped unanswered, the page receives the "ended without an answer"
        // rejection shown in the resolver tests.
        return true;  // claims the call and never answers it
    }
    return false;
}

// Grants listen, unlisten and emit but not the window commands, so the page can exercise both
// allowed and refused shell commands.
shell::Config test_config() {
    shell::Config config;
    config.product_name = "Shell Test";
    config.version = "0.1.0";
    config.identifier = "dev.shelltest.desktop";
    config.windows.push_back(shell::WindowConfig{.label = "main",
                                                 .title = "Shell test",
                                                 .url = "index.html",
                                                 .width = 1280,
                                                 .height = 820,
                                                 .min_width = 820,
                                                 .min_height = 500});
    config.csp =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
        "ipc: http://ipc.localhost";
    config.permissions.shell_commands = shell::event_subscription_grant();
    config.permissions.shell_commands.emplace_back(shell::shell_commands::emit);
    config.icons = {"icons/32x32.png", "icons/128x128.png"};
    config.icon_assets = shell_test::icon_assets();
    config.assets = shell_test::page_assets();
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    main_thread = std::this_thread::get_id();
    bool automation = false;
    // --automation anywhere on the command line turns automation on; every other argument is
    // ignored.
    for (int i = 1; i < argc; ++i) {
        automation = automation || std::strcmp(argv[i], "--automation") == 0;
    }
    // Created before the builder and captured by setup, which registers it only after the wait.
    auto state = std::make_shared<TestState>();
    shell::Error error = shell::Builder()
                             .allow_automation(automation)
                             .setup([state](shell::AppHandle& app) -> shell::Result<void> {
                                 // Keep the loop turning for a while, so that the page's first
                                 // calls arrive while set-up is still running; the shell must hold
                                 // them until it returns.
                                 bool waited = false;
                                 // After 1500 ms the timeout sets waited and removes itself.
                                 // Meanwhile the loop below blocks in the default main context,
                                 // which keeps handling window and page events.
                                 g_timeout_add(
                                     1500,
                                     [](gpointer flag) -> gboolean {
                                         *static_cast<bool*>(flag) = true;
                                         return G_SOURCE_REMOVE;
                                     },
                                     &waited);
                                 while (!waited) {
                                     g_main_context_iteration(nullptr, TRUE);
                                 }
                                 // The counter lets the page check that setup ran exactly once.
                                 ++state->setup_runs;
                                 state->setup_done = true;
                                 app.manage(state);
                                 return {};
                             })
                             .invoke_handler(handle)
                             .run(test_config());
    // run hands back an Error when it returns; the program prints its text and exits with status
    // 1.
    std::fprintf(stderr, "error while running the shell test program: %s\n", error.text.c_str());
    return 1;
}
