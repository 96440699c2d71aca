// One page call as the command handler receives it: the command name, its arguments, a one-shot
// resolver and the application handle.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/arguments.hpp"
#include "shell/result.hpp"

namespace shell {

// Where the answer of one call goes: the window's bridge, or a test.
class ReplySink {
  public:
    virtual ~ReplySink() = default;
    // Called exactly once, on any thread: ok with a JSON text, or not ok with an error text.
    virtual void deliver(bool ok, std::string text) = 0;
};

// The answer channel of one call. Copies share it; the first answer wins and later ones are
// ignored. Usable from any thread: the answer reaches the page through the main loop. A call whose
// every copy is dropped unanswered is rejected, so that no page promise waits forever.
class Resolver {
  public:
    Resolver(std::string command, std::unique_ptr<ReplySink> sink);

    // Resolves the page's promise with the value of `json_text`. False when already answered.
    bool resolve(std::string json_text) const;
    bool resolve_json(const nlohmann::json& value) const;
    // Rejects the page's promise with `error_text` as a string.
    bool reject(std::string error_text) const;

    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class Call {
  public:
    Call(std::string command, Arguments args, Resolver resolver, AppHandle app)
        : command_(std::move(command)),
          args_(std::move(args)),
          resolver_(std::move(resolver)),
          app_(std::move(app)) {}

    const std::string& command() const { return command_; }
    const Arguments& arguments() const { return args_; }
    const Resolver& resolver() const { return resolver_; }
    const AppHandle& app() const { return app_; }

    // The argument reader of this call; it must not outlive the call.
    ArgReader args() const { return ArgReader(command_, args_); }

    template <class T>
    Result<T> arg(std::string_view key) const {
        return args().get<T>(key);
    }

    // The managed state of type T, injected as the argument `field`, or the shell's state error.
    template <class T>
    Result<std::shared_ptr<T>> state(std::string_view field = "state") const {
        return app_.state_registry().get<T>(command_, field);
    }

    bool resolve(std::string json_text) const { return resolver_.resolve(std::move(json_text)); }
    bool resolve_json(const nlohmann::json& value) const { return resolver_.resolve_json(value); }
    bool reject(std::string error_text) const { return resolver_.reject(std::move(error_text)); }

    // Rejects the call with the text of `result`'s error when it holds one; true then.
    template <class T>
    bool reject_on_error(const Result<T>& result) const {
        if (result) {
            return false;
        }
        reject(result.error().text);
        return true;
    }

  private:
    std::string command_;
    Arguments args_;
    Resolver resolver_;
    AppHandle app_;
};

}  // namespace shell
