/*
 * Tests a multi-receiver broadcast channel built on a ring of fixed capacity. subscribe gives a
 * receiver that sees only values sent after it joined, and send returns how many receivers were
 * subscribed. Each receiver reads through its own position, by polling, by a bounded blocking
 * wait, or by an asio asynchronous receive. A receive yields a value, Lagged with the exact count
 * of values overwritten before it could read them, or Closed once the sender is gone and the held
 * values are drained. Cancellation, receiver moves and release of held values are covered too.
 */
#include "fernmill/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace fernmill {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Expects the value alternative and returns it, or a default T on failure so the test can go on
// and report further mismatches.
template <class T>
T value_of(const std::optional<RecvResult<T>>& r) {
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(r && std::holds_alternative<T>(*r));
    return r && std::holds_alternative<T>(*r) ? std::get<T>(*r) : T{};
}

// Rethrows what a spawned coroutine threw, so failures surface in the test.
auto rethrow = [](std::exception_ptr e) {
    if (e) {
        std::rethrow_exception(e);
    }
};

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
    // A capacity of 16 holds all ten values, so neither receiver lags; each reads the full
    // sequence through its own position.
    Broadcast<int> tx(16);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(tx.send(i), 2u);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(value_of(a.try_recv()), i);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(value_of(b.try_recv()), i);
    }
    EXPECT_FALSE(a.try_recv());
    EXPECT_FALSE(b.try_recv());
}

// Value 1 finds no receiver and is not kept; each subscriber starts at the next send, so early
// sees 2 and 3 and late sees only 3.
TEST(Broadcast, SendWithoutReceiverIsDroppedAndLaterSubscriberSeesOnlyLaterValues) {
    Broadcast<int> tx(4);
    EXPECT_EQ(tx.send(1), 0u);
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(3), 2u);

    EXPECT_EQ(value_of(early.try_recv()), 2);
    EXPECT_EQ(value_of(early.try_recv()), 3);
    EXPECT_EQ(value_of(late.try_recv()), 3);
    EXPECT_FALSE(late.try_recv());

    { auto gone = std::move(early); }
    { auto gone = std::move(late); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(4), 0u);
}

TEST(Broadcast, LaggingReceiverLearnsExactlyHowManyItMissed) {
    // Twenty values into a ring of eight overwrite the first twelve; the receiver gets one
    // Lagged{12}, then resumes at the oldest held value, 12.
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    for (int i = 0; i < 20; ++i) {
        tx.send(i);
    }
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (RecvResult<int>{Lagged{12}}));
    for (int i = 12; i < 20; ++i) {
        EXPECT_EQ(value_of(rx.try_recv()), i);
    }
    EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, TakingAllReadyValuesStopsAtTheLimitAtALagAndAtTheEnd) {
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = tx->subscribe();
    std::vector<int> got;
    // With nothing ready, the call reports no stop reason and appends nothing.
    EXPECT_FALSE(rx.try_recv_all(got));
    EXPECT_TRUE(got.empty());

    for (int i = 0; i < 3; ++i) {
        tx->send(i);
    }
    // A limit of 2 takes only the first two of the three ready values and reports no stop.
    EXPECT_FALSE(rx.try_recv_all(got, 2));
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
    EXPECT_FALSE(rx.try_recv_all(got));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));

    for (int i = 3; i < 10; ++i) {
        tx->send(i);  // 3 and 4 and 5 fall out of the ring of four
    }
    got.clear();
    // Values 3 to 9 pass through a ring of four while the receiver stands at 3, so 3, 4 and 5 are
    // lost; the call stops at the lag without appending, and the next call takes 6 to 9.
    auto stop = rx.try_recv_all(got);
    ASSERT_TRUE(stop);
    EXPECT_EQ(std::get<Lagged>(*stop).missed, 3u);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(rx.try_recv_all(got));
    EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9}));

    tx->send(10);
    tx.reset();
    got.clear();
    // With the sender destroyed, the remaining value 10 is appended first and then Closed is
    // reported as the stop.
    stop = rx.try_recv_all(got);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<Closed>(*stop));
    EXPECT_EQ(got, (std::vector<int>{10}));
}

TEST(Broadcast, FloodFromSeveralThreadsKeepsPerSenderOrderAndCountsEveryLoss) {
    constexpr int threads = 4;
    constexpr int per_thread = 5000;
    // A ring of 64 against 20000 values from four threads forces losses. The test proves every
    // value is either received or counted in a Lagged report, and that each sender's values stay
    // in increasing order.
    Broadcast<std::pair<int, int>> tx(64);
    auto idle = tx.subscribe();    // reads only after the flood
    auto reader = tx.subscribe();  // reads while the flood goes on

    std::vector<std::jthread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&tx, t] {
            for (int i = 0; i < per_thread; ++i) {
                tx.send({t, i});
            }
        });
    }
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    std::vector<int> last(threads, -1);
    auto take = [&](const RecvResult<std::pair<int, int>>& r) {
        if (auto* lag = std::get_if<Lagged>(&r)) {
            EXPECT_GT(lag->missed, 0u);
            missed += lag->missed;
            return;
        }
        auto [t, i] = std::get<0>(r);
        EXPECT_GT(i, last[t]);
        last[t] = i;
        ++received;
    };
    // Loops until every sent value is accounted for; the 30 second bound turns a stall into a
    // failure instead of a hang.
    while (received + missed < threads * per_thread) {
        if (auto r = reader.recv_for(30s)) {
            take(*r);
        } else {
            FAIL() << "no value within the bound";
        }
    }
    // Clearing the vector joins the sender threads.
    senders.clear();
    EXPECT_EQ(received + missed, static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_FALSE(reader.try_recv());

    // The idle receiver read nothing during the flood, so all but the last 64 were overwritten:
    // one Lagged of 19936, then exactly the 64 held values.
    auto r = idle.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (RecvResult<std::pair<int, int>>{Lagged{threads * per_thread - 64}}));
    int held = 0;
    std::vector<int> prev(threads, -1);
    while (auto v = idle.try_recv()) {
        auto [t, i] = std::get<0>(*v);
        EXPECT_GT(i, prev[t]);
        prev[t] = i;
        ++held;
    }
    EXPECT_EQ(held, 64);
}

TEST(Broadcast, ValueIsReleasedOnceEveryReceiverHasItOrLeft) {
    Broadcast<std::shared_ptr<int>> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto v = std::make_shared<int>(7);
    // The ring holds one copy, so the count is 2: v and the slot.
    tx.send(v);
    EXPECT_EQ(v.use_count(), 2);
    EXPECT_EQ(*value_of(a.try_recv()), 7);  // a copy: b has still to take it
    EXPECT_EQ(v.use_count(), 2);
    { auto gone = std::move(b); }
    EXPECT_EQ(v.use_count(), 1);

    tx.send(v);
    auto got = value_of(a.try_recv());  // the last receiver takes it by move
    // The count of 2 here is v and got: the slot gave up its copy.
    EXPECT_EQ(v.use_count(), 2);
    got.reset();
    EXPECT_EQ(v.use_count(), 1);
}

TEST(Broadcast, MovedReceiverKeepsItsPlace) {
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(value_of(rx.try_recv()), 1);
    // The receiver's position moves with it, so the moved-to receiver reads 2 next.
    BroadcastReceiver<int> moved = std::move(rx);
    EXPECT_EQ(value_of(moved.try_recv()), 2);

    auto other = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    moved = std::move(other);  // the receiver it held unsubscribes
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ClosedAfterHeldValuesWhenSenderIsGone) {
    auto tx = std::make_unique<Broadcast<int>>(8);
    auto rx = tx->subscribe();
    tx->send(5);
    // Destroying the sender does not discard held values: 5 is still read, then Closed comes, and
    // recv_for reports Closed at once instead of waiting out its bound.
    tx.reset();
    EXPECT_EQ(value_of(rx.try_recv()), 5);
    EXPECT_EQ(rx.try_recv(), std::optional<RecvResult<int>>(Closed{}));
    EXPECT_EQ(rx.recv_for(30s), std::optional<RecvResult<int>>(Closed{}));
}

TEST(Broadcast, BlockingReceiveTimesOutOrGetsValueFromAnotherThread) {
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    // An empty wait returns nothing once its bound passes.
    EXPECT_FALSE(rx.recv_for(1ms));
    std::jthread sender([&] { tx.send(9); });
    EXPECT_EQ(value_of(rx.recv_for(30s)), 9);
}

TEST(Broadcast, CoroutineAwaitsValuesSentFromAnotherThread) {
    constexpr int count = 2000;
    asio::io_context io;
    Broadcast<int> tx(count);  // room for all: no lag in this test
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&got, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            while (got.size() < count) {
                auto r = co_await rx.async_recv();
                // Index 0 is the value alternative; anything else ends the coroutine, and the size
                // check after run reports the shortfall.
                EXPECT_EQ(r.index(), 0u);
                if (r.index() != 0) {
                    co_return;
                }
                got.push_back(std::get<0>(r));
            }
        },
        rethrow);
    std::jthread sender([&] {
        for (int i = 0; i < count; ++i) {
            tx.send(i);
            if (i % 100 == 0) {
                std::this_thread::yield();  // lets the coroutine catch up and park now and then
            }
        }
    });
    io.run();  // the pending receive keeps the context running until every value arrived
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(got[i], i);
    }
}

TEST(Broadcast, ParkedReceiveIsWokenBySendOnSameContext) {
    asio::io_context io;
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    std::optional<RecvResult<int>> got;
    // Bound to io, the handler can run only inside io's poll or run.
    rx.async_recv(asio::bind_executor(io, [&](boost::system::error_code ec, RecvResult<int> r) {
        EXPECT_FALSE(ec);
        got = std::move(r);
    }));
    io.poll();  // nothing yet: the receive is parked
    EXPECT_FALSE(got);
    // The send is posted to the same context, so the parked receive must be woken from within it.
    asio::post(io, [&] { tx.send(3); });
    io.run();
    EXPECT_EQ(got, std::optional<RecvResult<int>>(3));
}

TEST(Broadcast, CancelledWaitCompletesAbortedAndLosesNothing) {
    asio::io_context io;
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    asio::cancellation_signal signal;
    std::optional<boost::system::error_code> result;
    rx.async_recv(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, RecvResult<int>) {
            result = ec;
        })));
    io.poll();
    EXPECT_FALSE(result);
    // Terminal cancellation completes the parked wait with operation_aborted instead of a value.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);

    signal.emit(asio::cancellation_type::terminal);  // a stale emit finds nothing to cancel
    // The value sent after the cancelled wait stays in the ring for the next read.
    tx.send(4);
    EXPECT_EQ(value_of(rx.try_recv()), 4);
}

TEST(Broadcast, WaitRacingTimerLosesCleanlyAndTheReceiverGoesOn) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    bool timer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            // Nothing is sent before the timer fires, so the timer wins and the receive is
            // cancelled.
            auto r = co_await (rx.async_recv() || timer.async_wait(asio::use_awaitable));
            timer_won =
                std::holds_alternative<std::monostate>(r);  // the alternatives are flattened
            // The cancelled receive left no handler behind: the receiver is usable at once.
            tx.send(11);
            auto next = co_await rx.async_recv();
            EXPECT_EQ(next, RecvResult<int>(11));
        },
        rethrow);
    io.run();
    EXPECT_TRUE(timer_won);
}

TEST(Broadcast, PendingWaitSeesClosedWhenSenderIsGone) {
    asio::io_context io;
    auto tx = std::make_unique<Broadcast<int>>(8);
    auto rx = tx->subscribe();
    std::optional<RecvResult<int>> got;
    rx.async_recv(asio::bind_executor(io, [&](boost::system::error_code ec, RecvResult<int> r) {
        EXPECT_FALSE(ec);
        got = std::move(r);
    }));
    io.poll();
    // Destroying the sender completes the parked wait with Closed and no error code.
    tx.reset();
    io.run();
    EXPECT_EQ(got, std::optional<RecvResult<int>>(Closed{}));
}

TEST(Broadcast, DroppingReceiverAbortsItsPendingWait) {
    asio::io_context io;
    Broadcast<int> tx(8);
    auto rx = std::make_unique<BroadcastReceiver<int>>(tx.subscribe());
    std::optional<boost::system::error_code> result;
    rx->async_recv(asio::bind_executor(
        io, [&](boost::system::error_code ec, RecvResult<int>) { result = ec; }));
    io.poll();
    // Destroying the receiver unsubscribes it at once and completes its pending wait with
    // operation_aborted.
    rx.reset();
    EXPECT_EQ(tx.receiver_count(), 0u);
    io.run();
    EXPECT_EQ(result, asio::error::operation_aborted);
}

}  // namespace
}  // namespace fernmill
