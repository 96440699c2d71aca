/*
 * Tests AsyncMutex, whose lock() is awaited by coroutines and yields a Guard that gives access to
 * the protected value through -> and *. The tests check that a waiter suspends instead of blocking
 * its thread, that waiters get the lock in arrival order, that a releasing holder cannot jump that
 * queue, and that holders never overlap across threads. Each test reads the final value by taking
 * the lock once more after the first run ends.
 */
#include "shell/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the calling coroutine on a timer, which gives its thread to other coroutines while it
// waits.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// One thread runs everything: a waiter that held its thread would stop the holder from ever
// releasing, and the test would not end.
TEST(AsyncMutex, AWaiterGivesItsThreadBackAndWaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncMutex<std::vector<int>> mutex;
    std::vector<int> started;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            guard->push_back(0);
            // Every waiter queues up while this one holds the lock.
            for (int i = 1; i <= 5; ++i) {
                asio::co_spawn(
                    io,
                    [&, i]() -> asio::awaitable<void> {
                        // Recorded before lock() is awaited. All five entries appearing shows each
                        // waiter ran up to its wait without holding up the thread.
                        started.push_back(i);
                        auto g = co_await mutex.lock();
                        g->push_back(i);
                        co_await sleep_for(1ms);
                    },
                    asio::detached);
            }
            // The holder keeps the lock across this sleep, so every waiter is queued before it
            // appends -1 and releases.
            co_await sleep_for(20ms);
            guard->push_back(-1);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
    // io.run() has already returned because no work was left, so restart() is needed before the
    // context can run this check.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            EXPECT_EQ(*guard, (std::vector<int>{0, -1, 1, 2, 3, 4, 5}));
        },
        asio::detached);
    io.restart();
    io.run();
}

// A holder that releases and asks again at once queues behind those already waiting.
TEST(AsyncMutex, ANewcomerCannotOvertakeAWaiterAtTheHandOver) {
    asio::io_context io;
    AsyncMutex<std::vector<std::string>> mutex;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The optional lets the guard be dropped in the middle of the coroutine, so the
            // coroutine can release and immediately ask again.
            std::optional<AsyncMutex<std::vector<std::string>>::Guard> guard(co_await mutex.lock());
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> { (*co_await mutex.lock()).push_back("waiter"); },
                asio::detached);
            co_await sleep_for(5ms);  // the waiter is queued now
            guard.reset();
            (*co_await mutex.lock()).push_back("again");
        },
        asio::detached);
    io.run();
    const std::vector<std::string> expected = {"waiter", "again"};
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { EXPECT_EQ(*co_await mutex.lock(), expected); },
        asio::detached);
    io.restart();
    io.run();
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
    asio::io_context io;
    AsyncMutex<int> mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int tasks = 200;
    // Each of the 200 tasks increments the value once, so a final value of 200 also shows that no
    // increment was lost.
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                // `inside` counts the current holders. Any value other than 1 right after entry
                // means two holders overlapped.
                if (++inside != 1) {
                    ++overlaps;
                }
                ++*guard;
                if (*guard % 10 == 0) {
                    co_await sleep_for(1ms);  // held across a wait, as the restart does
                }
                --inside;
            },
            asio::detached);
    }
    // Four threads run the same context, so resumed waiters may continue on different threads.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { io.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { EXPECT_EQ(*co_await mutex.lock(), tasks); },
        asio::detached);
    io.restart();
    io.run();
}

}  // namespace
}  // namespace shell
