// The application builder: the one entry point of a program built on the shell.
//
//   shell::Builder()
//       .setup([](shell::AppHandle& app) -> shell::Result<void> { ...; return {}; })
//       .invoke_handler([](shell::Call& call) { ...; return handled; })
//       .run(std::move(config));
//
// `run` initialises GTK on the calling thread (the main thread) and runs its main loop. When the
// loop is ready it creates the configured window, loads the page from the embedded assets and
// then calls the set-up hook once. Page calls are served only after the hook has returned; calls
// that arrive earlier wait in order. When the window closes, the process ends.
//
// The page side: before any script of the page runs, the shell defines one global object,
// `window.__shell` (frozen, not replaceable), for the application's own page only:
//
//   __shell.invoke(cmd, args) -> Promise
//       Calls a command with a JSON-serialisable object of arguments (or none, or raw bytes as an
//       ArrayBuffer or typed array). Resolves with the command's JSON reply; rejects with its
//       error text, a string.
//   __shell.listen(event, handler) -> Promise
//       Subscribes to an event; resolves once the subscription is in place (with a function that
//       ends it). The handler receives {event, id, payload}, where payload is the event's data.
//
// Names that start with "shell:" are the shell's own commands (see permissions.hpp); the page may
// call one only when the configuration grants it. The page is served from "app://localhost/",
// and the view never leaves that origin nor opens another window.
#pragma once

#include <functional>

#include "shell/app.hpp"
#include "shell/call.hpp"
#include "shell/config.hpp"
#include "shell/result.hpp"

namespace shell {

// Runs once on the main thread, after the window exists. An error stops the program.
using SetupHook = std::function<Result<void>(AppHandle& app)>;

// Runs on the main thread for every page call outside the shell's own namespace. Returns true when
// it has answered the call or will answer it (it may move the call into a task); false leaves the
// call to the shell, which rejects it with its not-found text.
using CommandHandler = std::function<bool(Call& call)>;

class Builder {
  public:
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);

    // Lets WebKitWebDriver drive the window. Off by default; only a test run started by the
    // driver turns it on.
    Builder& allow_automation(bool allowed);

    // Builds the application from `config` and runs it. Returns only when it could not start or
    // its set-up failed; the error says why. Otherwise the process ends when the window closes.
    [[nodiscard]] Error run(Config config);

  private:
    SetupHook setup_;
    CommandHandler handler_;
    bool automation_ = false;
};

}  // namespace shell
