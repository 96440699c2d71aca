#include "forward_events.hpp"

#include <random>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fernmill/record_json.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = fernmill::RecvResult<fernmill::ProxyEvent>;

class Forwarder {
  public:
    Forwarder(EventSink sink, Clock::duration period)
        : sink_(std::move(sink)), schedule_(Clock::now(), period) {}

    bool tick_due() const { return schedule_.due(Clock::now()); }
    Clock::time_point next_tick() const { return schedule_.next(); }

    void tick() {
        schedule_.take();
        if (buffer_.empty()) {
            return;
        }
        // The batch takes the buffer's storage with it; a new buffer fills meanwhile.
        std::vector<fernmill::ProxyEvent> batch = std::exchange(buffer_, {});
        std::string text;
        fernmill::write_json(text, std::span<const fernmill::ProxyEvent>(batch));
        sink_("proxy-events", std::move(text));
    }

    // False once the channel has closed; what the buffer held is dropped with it.
    bool take(Outcome outcome) {
        if (auto* event = std::get_if<fernmill::ProxyEvent>(&outcome)) {
            buffer_.push_back(std::move(*event));
            return true;
        }
        if (std::holds_alternative<fernmill::Lagged>(outcome)) {
            // The events held are older than a gap the page cannot fill: it reads everything
            // again instead, and forwarding goes on from the oldest event still in the channel.
            buffer_.clear();
            sink_("proxy-resync", "null");
            return true;
        }
        return false;
    }

  private:
    EventSink sink_;
    TickSchedule schedule_;
    std::vector<fernmill::ProxyEvent> buffer_;
};

}  // namespace

asio::awaitable<void> forward_events(EventSink sink,
                                     fernmill::BroadcastReceiver<fernmill::ProxyEvent> events,
                                     Clock::duration period) {
    Forwarder forwarder(std::move(sink), period);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution tick_first(0.5);
    for (unsigned passes = 1;; ++passes) {
        // A flood never suspends the loop; now and then it lets the thread's other work in.
        if (passes % 256 == 0) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        if (tick_first(random) && forwarder.tick_due()) {
            forwarder.tick();
            continue;
        }
        if (std::optional<Outcome> ready = events.try_recv()) {
            if (!forwarder.take(std::move(*ready))) {
                co_return;
            }
            continue;
        }
        if (forwarder.tick_due()) {
            forwarder.tick();
            continue;
        }
        // Nothing ready: wait for an outcome or the tick. An outcome that completes after the
        // tick has cancelled its wait is still delivered and taken; the tick stays due.
        timer.expires_at(forwarder.next_tick());
        auto [order, recv_ec, outcome, timer_ec] =
            co_await asio::experimental::make_parallel_group(events.async_recv(asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        if (!recv_ec && !forwarder.take(std::move(outcome))) {
            co_return;
        }
    }
}

asio::awaitable<void> forward_events(shell::AppHandle app,
                                     fernmill::BroadcastReceiver<fernmill::ProxyEvent> events) {
    // An emission that fails (the window has gone) is dropped, and its batch with it.
    EventSink sink = [app = std::move(app)](std::string_view event, std::string payload) {
        (void)app.emit_text(event, std::move(payload));
    };
    co_await forward_events(std::move(sink), std::move(events), batch_period);
}

}  // namespace tarnwick
