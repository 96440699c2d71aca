/*
 * Implements the application handle's operations by forwarding them to the shared AppCore: state
 * lookup, event emission and the configuration directory. Emission checks the closed flag on the
 * caller's thread and leaves the delivery itself to the main loop.
 */
#include "shell/app.hpp"

#include "app_core.hpp"
#include "main_loop.hpp"
#include "shell/paths.hpp"

namespace shell {
namespace detail {

Result<void> AppCore::emit(std::string event, std::string payload_json) {
    if (closed_) {
        return Error{"the application has ended"};
    }
    // The task holds a shared_ptr to the core, so the core outlives the post. The target is read
    // on the main thread, where set_target(nullptr) turns a late event into a no-op.
    post_to_main(main_context_, [core = shared_from_this(), event = std::move(event),
                                 payload = std::move(payload_json)] {
        if (core->target_ != nullptr) {
            core->target_->deliver_event(event, payload);
        }
    });
    return {};
}

}  // namespace detail

StateRegistry& AppHandle::state_registry() const {
    return core_->state();
}

Result<void> AppHandle::emit_text(std::string_view event, std::string payload_json) const {
    return core_->emit(std::string(event), std::move(payload_json));
}

Result<void> AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    // With the replace handler, invalid UTF-8 inside strings becomes the replacement character
    // instead of making dump throw.
    return emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::filesystem::path> AppHandle::app_config_dir() const {
    return shell::app_config_dir(core_->identifier(), HomeEnvironment::current());
}

}  // namespace shell
