/*
 * Runs the main loop with one window and routes each page message through it. run checks the
 * configuration, initialises GTK and queues start at high idle priority. start builds the window,
 * points the core's events at it, runs the set-up hook, and only then drains the calls that
 * arrived early. on_page_message parses each message and wraps its WebKit reply in a Resolver.
 * dispatch checks permissions, answers shell commands itself and hands the rest to the program's
 * handler. fail records the first error and stops the loop, and run then returns that error.
 */
#include "application.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "csp.hpp"
#include "main_loop.hpp"
#include "shell/permissions.hpp"

namespace shell {
namespace detail {
namespace {

// The page end of a resolver: the answer travels to the main loop, which hands it to WebKit.
class PageReplySink : public ReplySink {
  public:
    PageReplySink(WebKitScriptMessageReply* reply, GMainContext* context)
        : reply_(reply), context_(context) {}

    // This may run on whichever thread answers the resolver, so the reply is only used inside the
    // task posted to the main loop.
    void deliver(bool ok, std::string text) override {
        post_to_main(context_, [reply = reply_, ok, text = std::move(text)] {
            send_script_reply(reply, ok, text);
        });
    }

  private:
    WebKitScriptMessageReply* reply_;  // answered and released by the posted task
    GMainContext* context_;
};

}  // namespace

Application::Application(Config config, SetupHook setup, CommandHandler handler, bool automation)
    : config_(std::move(config)),
      setup_(std::move(setup)),
      handler_(std::move(handler)),
      automation_(automation) {}

// Detaches and closes the core first, so that handles still held by running tasks neither reach
// the destroyed window nor queue new events.
Application::~Application() {
    if (core_) {
        core_->set_target(nullptr);
        core_->close();
    }
    window_.reset();
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
    }
}

Error Application::run() {
    if (config_.windows.size() != 1) {
        return Error{"the configuration must name exactly one window"};
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return Error{"GTK could not be initialised (is there a display?)"};
    }
    core_ = std::make_shared<AppCore>(config_.identifier, g_main_context_default());
    loop_ = g_main_loop_new(g_main_context_default(), FALSE);
    // The window is created once the loop runs, ahead of anything else queued.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            static_cast<Application*>(self)->start();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_main_loop_run(loop_);

    // Only fail sets failure_, so an error here means that window creation or set-up failed; a
    // closed window falls through to the exit.
    if (failure_) {
        return *failure_;
    }
    // The window has closed: the process ends here, without unwinding the tasks that still run
    // on the shared runtime.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}

void Application::fail(Error error) {
    // Keeps the first error, so a later failure in the same loop does not overwrite it.
    if (!failure_) {
        failure_ = std::move(error);
    }
    g_main_loop_quit(loop_);
}

void Application::start() {
    WindowOptions options;
    options.window = config_.windows.front();
    options.product_name = config_.product_name;
    options.version = config_.version;
    options.csp = compose_csp(config_.csp, config_.assets.script_hash_sources());
    options.assets = config_.assets;
    options.icons = config_.icons;
    options.icon_assets = config_.icon_assets;
    options.automation = automation_;
    Result<std::unique_ptr<Window>> window = Window::create(std::move(options), *this);
    if (!window) {
        fail(Error{"the window \"" + config_.windows.front().label +
                   "\" could not be created: " + window.error().text});
        return;
    }
    window_ = std::move(window).value();
    // This is set before the set-up hook runs, so events it emits already reach the page.
    core_->set_target(window_.get());

    if (setup_) {
        AppHandle handle(core_);
        Result<void> done = setup_(handle);
        if (!done) {
            fail(Error{"the application's set-up failed: " + done.error().text});
            return;
        }
    }
    // From here on, on_page_message dispatches at once. Queued calls then run in arrival order,
    // and failure_ is checked before each one.
    ready_ = true;
    while (!waiting_.empty() && !failure_) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        dispatch(std::move(next.message), next.resolver);
    }
}

void Application::on_page_message(std::string text, std::unique_ptr<ScriptReply> reply) {
    // A message that cannot be parsed is answered directly through the WebKit reply, with no
    // Resolver.
    Result<PageMessage> message = parse_page_message(text);
    if (!message) {
        reply->send(false, message.error().text);
        return;
    }
    Resolver resolver(message->command,
                      std::make_unique<PageReplySink>(reply->release(), g_main_context_default()));
    // Until the set-up hook has returned, the call waits in waiting_, so handlers never run before
    // set-up.
    if (!ready_) {
        waiting_.push_back(Waiting{std::move(message).value(), resolver});
        return;
    }
    dispatch(std::move(message).value(), resolver);
}

void Application::on_window_destroyed() {
    core_->set_target(nullptr);
    core_->close();
    g_main_loop_quit(loop_);
}

void Application::dispatch(PageMessage message, const Resolver& resolver) {
    // Permission comes first, so a shell command that the configuration does not grant is rejected
    // before any handling.
    if (Result<void> allowed = check_permission(config_.permissions, message.command); !allowed) {
        resolver.reject(allowed.error().text);
        return;
    }
    if (is_shell_command(message.command)) {
        run_shell_command(message, resolver);
        return;
    }
    if (!handler_) {
        resolver.reject(not_found_text(message.command));
        return;
    }
    const std::string command = message.command;
    Call call(command, std::move(message.args), resolver, AppHandle(core_));
    // The handler returns false for a command it does not know. An exception that escapes it ends
    // the process after the command is named on stderr.
    bool handled = false;
    try {
        handled = handler_(call);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the command handler failed on %s: %s\n", command.c_str(), e.what());
        std::terminate();
    }
    if (!handled) {
        resolver.reject(not_found_text(command));
    }
}

void Application::run_shell_command(const PageMessage& message, const Resolver& resolver) {
    namespace sc = shell_commands;
    const ArgReader args(message.command, message.args);
    const std::string_view name = message.command;
    // Every shell command resolves with null on success, or rejects with the error text. Argument
    // errors convert to Result<void> through its Error constructor.
    auto answer = [&](const Result<void>& outcome) {
        if (outcome) {
            resolver.resolve("null");
        } else {
            resolver.reject(outcome.error().text);
        }
    };
    if (name == sc::listen || name == sc::unlisten) {
        Result<std::string> event = args.get<std::string>("event");
        if (!event) {
            return answer(event.error());
        }
        Result<std::uint64_t> id = args.get<std::uint64_t>("id");
        if (!id) {
            return answer(id.error());
        }
        if (window_) {
            // Without a window the subscription is dropped, but the call still succeeds.
            name == sc::listen ? window_->listen(*event, *id) : window_->unlisten(*event, *id);
        }
        return answer({});
    }
    if (name == sc::emit) {
        Result<std::string> event = args.get<std::string>("event");
        if (!event) {
            return answer(event.error());
        }
        nlohmann::json payload;
        // The payload is optional: when it is absent, JSON null is emitted.
        if (const nlohmann::json* json = message.args.json();
            json != nullptr && json->is_object() && json->contains("payload")) {
            payload = json->at("payload");
        }
        // This takes the same path as program events, so it fails once the core is closed.
        return answer(AppHandle(core_).emit(*event, payload));
    }
    if (name == sc::window_set_title) {
        Result<std::string> title = args.get<std::string>("title");
        if (!title) {
            return answer(title.error());
        }
        window_->set_title(*title);
        return answer({});
    }
    if (name == sc::window_close) {
        // The answer is queued before the close is requested.
        answer({});
        window_->close();
        return;
    }
    // This is reached by a shell-prefixed name that passed the permission check but has no branch
    // here.
    resolver.reject(not_found_text(name));
}

}  // namespace detail

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::allow_automation(bool allowed) {
    automation_ = allowed;
    return *this;
}

// This returns only on failure, since a normal window close ends the process inside
// Application::run.
Error Builder::run(Config config) {
    detail::Application app(std::move(config), std::move(setup_), std::move(handler_), automation_);
    return app.run();
}

}  // namespace shell
