// The application handle: a cheap copyable reference to the running application that any thread
// may hold. It emits events to the page, keeps the managed state and resolves the configuration
// directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"
#include "shell/state.hpp"

namespace shell {

namespace detail {
class AppCore;
}

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // Registers managed state of type T (see StateRegistry::manage).
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return state_registry().manage<T>(std::move(value));
    }

    // The managed state of type T, or null.
    template <class T>
    std::shared_ptr<T> state() const {
        return state_registry().try_get<T>();
    }

    StateRegistry& state_registry() const;

    // Sends the event to every listener of the page, from any thread; events sent from one thread
    // arrive in order. `payload_json` must be one JSON text; the page parses it and hands it to
    // its handlers as `payload`. Fails once the application has ended.
    Result<void> emit_text(std::string_view event, std::string payload_json) const;
    Result<void> emit(std::string_view event, const nlohmann::json& payload) const;

    // The application configuration directory, named after the configured identifier.
    Result<std::filesystem::path> app_config_dir() const;

  private:
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace shell
