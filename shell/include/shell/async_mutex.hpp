// An asynchronous single-holder lock over one value, for tasks on the shared runtime.
//
//   shell::AsyncMutex<Config> config;
//   auto guard = co_await config.lock();   // the task waits without holding its thread
//   guard->port = 0;                       // the value, reachable only through the guard
//
// Waiters are served first come, first served: releasing the lock hands it straight to the oldest
// waiter, so no newcomer can overtake one that waits. A wait cannot be cancelled; it ends when
// the lock is handed over. The guard may be released on any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shell {

template <class T>
class AsyncMutex {
  public:
    // Holds the lock until it is destroyed or moved from.
    class Guard {
      public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (mutex_) {
                mutex_->release();
            }
        }

        T& operator*() const { return mutex_->value_; }
        T* operator->() const { return &mutex_->value_; }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once this task holds the lock. The mutex must outlive every guard and waiter.
    boost::asio::awaitable<Guard> lock() {
        co_await acquire(boost::asio::use_awaitable);
        co_return Guard(this);
    }

  private:
    struct Waiter {
        boost::asio::any_completion_handler<void()> handler;
        boost::asio::any_io_executor executor;
    };

    // Completes, never inline, on the handler's own executor once the lock is the caller's.
    template <class CompletionToken>
    auto acquire(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                namespace asio = boost::asio;
                auto executor = asio::get_associated_executor(handler);
                Waiter waiter{std::move(handler),
                              asio::any_io_executor(asio::prefer(
                                  executor, asio::execution::outstanding_work.tracked))};
                {
                    std::lock_guard lock(mutex_);
                    if (held_) {
                        waiters_.push_back(std::move(waiter));
                        return;
                    }
                    held_ = true;
                }
                complete(std::move(waiter));
            },
            token);
    }

    void release() {
        // Move-constructed, never move-assigned: Boost 1.81's any_completion_handler assignment
        // wraps the handler in itself and recurses without end.
        std::optional<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                held_ = false;
                return;
            }
            // The lock passes to the oldest waiter without ever being free in between.
            next.emplace(std::move(waiters_.front()));
            waiters_.pop_front();
        }
        complete(std::move(*next));
    }

    static void complete(Waiter waiter) {
        auto executor = waiter.executor;
        boost::asio::post(executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<Waiter> waiters_;
    T value_{};
};

}  // namespace shell
