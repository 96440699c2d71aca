// The program's start: `run` builds the application from the compiled-in configuration, the
// command handler and `setup`, and runs the window's loop on the main thread.
#pragma once

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace tarnwick {

struct RunOptions {
    bool allow_automation = false;  // only a WebDriver test run turns it on
};

// Returns only when the program must stop: the window has closed the process otherwise.
[[noreturn]] void run(RunOptions options = {});

// Runs once on the main thread when the window exists: the settings path, the store, the
// settings, the state, the event forwarder and the first proxy start, in that order. Always
// succeeds: a failed start shows in the status.
shell::Result<void> setup(shell::AppHandle& app);

}  // namespace tarnwick
