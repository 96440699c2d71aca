#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shell::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Runtime, IsOnePoolCreatedOnFirstUse) {
    EXPECT_EQ(&context(), &context());
    EXPECT_GE(worker_count(), 2u);
}

TEST(Runtime, SpawnRunsDetachedOnAWorker) {
    std::promise<std::thread::id> ran;
    auto done = ran.get_future();
    spawn([](std::promise<std::thread::id>* p) -> asio::awaitable<void> {
        co_await pause(1ms);
        p->set_value(std::this_thread::get_id());
    }(&ran));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
    EXPECT_EQ(block_on([]() -> asio::awaitable<int> {
                  co_await pause(1ms);
                  co_return 42;
              }()),
              42);
    bool ran = false;
    block_on([](bool* flag) -> asio::awaitable<void> {
        co_await pause(1ms);
        *flag = true;
    }(&ran));
    EXPECT_TRUE(ran);
    EXPECT_THROW(block_on([]() -> asio::awaitable<int> {
                     co_await pause(1ms);
                     throw std::runtime_error("inside");
                 }()),
                 std::runtime_error);
}

// While one caller waits in block_on, spawned tasks make progress: the awaited task waits for a
// signal that only a spawned task gives.
TEST(Runtime, BlockOnWaitsWhileTheWorkersDriveOtherTasks) {
    std::atomic<bool> spawned_ran{false};
    spawn([](std::atomic<bool>* flag) -> asio::awaitable<void> {
        co_await pause(5ms);
        *flag = true;
    }(&spawned_ran));
    // Polls rather than waiting on a signal, which the spawned task could fire before the wait.
    const bool saw = block_on([](std::atomic<bool>* flag) -> asio::awaitable<bool> {
        for (int i = 0; i < 10000 && !flag->load(); ++i) {
            co_await pause(1ms);
        }
        co_return flag->load();
    }(&spawned_ran));
    EXPECT_TRUE(saw);
}

// What a task started from inside block_on on its own executor keeps running afterwards.
TEST(Runtime, TasksStartedInsideBlockOnOutliveIt) {
    std::promise<void> later;
    auto done = later.get_future();
    block_on([](std::promise<void>* p) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [](std::promise<void>* p) -> asio::awaitable<void> {
                co_await pause(20ms);
                p->set_value();
            }(p),
            asio::detached);
        co_return;
    }(&later));
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace shell::runtime
