// The registry of managed application state: one value per type, registered once, looked up from
// any thread for the rest of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "shell/result.hpp"

namespace shell {

class StateRegistry {
  public:
    // Registers `value` as the state of type T. False, keeping the first, when T already has one.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The state of type T, or null when none was registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // The state of type T for the argument `field` of `command`, or the shell's state error.
    template <class T>
    Result<std::shared_ptr<T>> get(std::string_view command, std::string_view field) const {
        if (auto value = try_get<T>()) {
            return value;
        }
        return Error{missing_text(command, field)};
    }

    static std::string missing_text(std::string_view command, std::string_view field);

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
