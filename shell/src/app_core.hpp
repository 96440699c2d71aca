// What every application handle shares: the managed state, the identifier and the way to the main
// loop. Owned jointly by the running application and every handle.
#pragma once

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>

#include "shell/result.hpp"
#include "shell/state.hpp"

namespace shell::detail {

// Receives events on the main thread (the window's page).
class EventTarget {
  public:
    virtual ~EventTarget() = default;
    virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    AppCore(std::string identifier, GMainContext* main_context)
        : identifier_(std::move(identifier)), main_context_(main_context) {}

    StateRegistry& state() { return state_; }
    const std::string& identifier() const { return identifier_; }

    // Any thread: hands the event to the main loop, which passes it to the current target.
    Result<void> emit(std::string event, std::string payload_json);

    // Main thread only.
    void set_target(EventTarget* target) { target_ = target; }
    // After this, emit fails.
    void close() { closed_ = true; }

  private:
    StateRegistry state_;
    const std::string identifier_;
    GMainContext* main_context_;
    std::atomic<bool> closed_{false};
    EventTarget* target_ = nullptr;  // main thread only
};

}  // namespace shell::detail
