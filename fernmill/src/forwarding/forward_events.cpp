#include "fernmill/forward_events.hpp"

#include <limits>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fernmill/record_json.hpp"

namespace fernmill {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = RecvResult<ProxyEvent>;

// What one pass takes from the channel under one lock: enough that a flood costs few locks, few
// enough that a due tick waits little.
constexpr std::size_t events_per_pass = 256;
// After this many events and ticks taken without a wait, the loop lets the thread's other work in.
constexpr std::size_t work_between_yields = 256;

class Forwarder {
  public:
    Forwarder(BatchSink sink, Clock::duration period)
        : sink_(std::move(sink)), schedule_(Clock::now(), period) {}

    bool tick_due() const { return schedule_.due(Clock::now()); }
    Clock::time_point next_tick() const { return schedule_.next(); }

    void tick() {
        schedule_.take();
        flush();
    }

    // Hands on what the buffer holds as one batch.
    void flush() {
        if (buffer_.empty()) {
            return;
        }
        std::string text;
        write_json(text, std::span<const ProxyEvent>(buffer_));
        const std::size_t count = buffer_.size();
        buffer_.clear();  // keeps its room for the next period
        sink_.batch(std::move(text), count);
    }

    // Takes the outcome of a wait. False once the channel has closed.
    bool take(Outcome outcome) {
        if (auto* event = std::get_if<ProxyEvent>(&outcome)) {
            buffer_.push_back(std::move(*event));
            return true;
        }
        return take_end(outcome);
    }

    // Takes the events ready now, at most `most`, and a lag report or the end met after them.
    // Gives how many things it took, or nothing once the channel has closed.
    std::optional<std::size_t> take_ready(BroadcastReceiver<ProxyEvent>& events, std::size_t most) {
        const std::size_t held = buffer_.size();
        std::optional<Outcome> end = events.try_recv_all(buffer_, most);
        const std::size_t taken = buffer_.size() - held;
        if (end && !take_end(*end)) {
            return std::nullopt;
        }
        return taken + (end ? 1 : 0);
    }

  private:
    // A lag report (true) or the end of the channel (false), which what the buffer held goes with.
    bool take_end(const Outcome& outcome) {
        if (auto* lagged = std::get_if<Lagged>(&outcome)) {
            buffer_.clear();
            sink_.lagged(lagged->missed);
            return true;
        }
        return false;
    }

    BatchSink sink_;
    TickSchedule schedule_;
    std::vector<ProxyEvent> buffer_;
};

}  // namespace

asio::awaitable<void> forward_events(BatchSink sink, BroadcastReceiver<ProxyEvent> events,
                                     Clock::duration period) {
    // A stop is an outcome here, not an exception: what was sent before it still goes on.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
    const auto executor = co_await asio::this_coro::executor;
    Forwarder forwarder(std::move(sink), period);
    asio::steady_timer timer(executor);
    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution tick_first(0.5);
    std::size_t since_yield = 0;
    while (stop.cancelled() == asio::cancellation_type::none) {
        if (since_yield >= work_between_yields) {
            since_yield = 0;
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (tick_first(random) && forwarder.tick_due()) {
            forwarder.tick();
            ++since_yield;
            continue;
        }
        const std::optional<std::size_t> taken = forwarder.take_ready(events, events_per_pass);
        if (!taken) {
            co_return;
        }
        if (*taken > 0) {
            since_yield += *taken;
            continue;
        }
        if (forwarder.tick_due()) {
            forwarder.tick();
            ++since_yield;
            continue;
        }
        // Nothing ready: wait for an outcome or the tick. An outcome that completes after the
        // tick has cancelled its wait is still delivered and taken; the tick stays due. The
        // receive names this task's executor: a deferred operation has none of its own, and the
        // channel would complete it on the threads of Asio's system executor.
        since_yield = 0;
        timer.expires_at(forwarder.next_tick());
        auto [order, recv_ec, outcome, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                events.async_recv(asio::bind_executor(executor, asio::deferred)),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        if (!recv_ec) {
            // The wake-up and whatever was sent with it make one pass: events sent together
            // travel together.
            if (!forwarder.take(std::move(outcome))) {
                co_return;
            }
            if (!forwarder.take_ready(events, events_per_pass - 1)) {
                co_return;
            }
        }
    }
    // Stopped: everything sent before the stop goes on as the last batch.
    for (;;) {
        const std::optional<std::size_t> taken =
            forwarder.take_ready(events, std::numeric_limits<std::size_t>::max());
        if (!taken) {
            co_return;
        }
        if (*taken == 0) {
            break;
        }
    }
    forwarder.flush();
}

}  // namespace fernmill
