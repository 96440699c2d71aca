// The shared asynchronous runtime: one io_context run by a pool of worker threads, created on first
// use and alive until the process ends. Tasks are Asio coroutines.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace shell::runtime {

boost::asio::io_context& context();
inline boost::asio::any_io_executor executor() {
    return context().get_executor();
}
std::size_t worker_count();

namespace detail {
void report_detached_failure(std::exception_ptr error);
}

// Starts `task` on the workers; nothing waits for it, nothing cancels it. A failure that escapes
// the task is written to the standard error stream and otherwise ignored.
template <class T>
void spawn(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(context(), std::move(task), [](std::exception_ptr error, auto&&...) {
        if (error) {
            detail::report_detached_failure(error);
        }
    });
}

// Runs `task` to its end while the calling thread waits, and returns its value or rethrows its
// failure. The task runs on the workers, like every other: whatever it starts on its own
// executor keeps running after it returns. Not to be called from a coroutine.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    boost::asio::co_spawn(context(), std::move(task),
                          [promise](std::exception_ptr error, auto... value) {
                              if (error) {
                                  promise->set_exception(error);
                              } else {
                                  promise->set_value(std::move(value)...);
                              }
                          });
    return result.get();
}

}  // namespace shell::runtime
