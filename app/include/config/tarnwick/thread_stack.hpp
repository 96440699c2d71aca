// Running one function on a thread of its own with a chosen stack size.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/result.hpp"

namespace tarnwick {

inline constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;

// Runs `body` on a new thread with `stack_bytes` of stack and waits for it to finish. The error is
// "unable to create thread with 8MiB stack: …" (for that size) when the thread cannot be made;
// an exception thrown by `body` is rethrown on the calling thread.
shell::Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> body);

// "unable to create thread with 8MiB stack: " and the system's text for `error_number`.
std::string thread_failure_text(std::size_t stack_bytes, int error_number);

template <class F>
auto run_on_thread_with_stack(std::size_t stack_bytes, F&& f)
    -> shell::Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::optional<R> value;
    shell::Result<void> ran =
        run_with_stack(stack_bytes, [&] { value.emplace(std::forward<F>(f)()); });
    if (!ran) {
        return ran.error();
    }
    return std::move(*value);
}

}  // namespace tarnwick
