// The running application: owns the window, serves page calls (the shell's own commands after the
// permission check, everything else through the program's command handler) and runs the set-up
// hook. Main thread only.
#pragma once

#include <glib.h>

#include <deque>
#include <memory>
#include <optional>

#include "app_core.hpp"
#include "page_message.hpp"
#include "shell/builder.hpp"
#include "window.hpp"

namespace shell::detail {

class Application : public WindowHost {
  public:
    Application(Config config, SetupHook setup, CommandHandler handler, bool automation);
    ~Application() override;

    // See Builder::run.
    Error run();

    void on_page_message(std::string text, std::unique_ptr<ScriptReply> reply) override;
    void on_window_destroyed() override;

  private:
    struct Waiting {
        PageMessage message;
        Resolver resolver;
    };

    void start();
    void fail(Error error);
    void dispatch(PageMessage message, const Resolver& resolver);
    void run_shell_command(const PageMessage& message, const Resolver& resolver);

    Config config_;
    SetupHook setup_;
    CommandHandler handler_;
    bool automation_;

    GMainLoop* loop_ = nullptr;
    std::shared_ptr<AppCore> core_;
    std::unique_ptr<Window> window_;
    bool ready_ = false;           // the set-up hook has returned
    std::deque<Waiting> waiting_;  // calls that arrived before that
    std::optional<Error> failure_;
};

}  // namespace shell::detail
