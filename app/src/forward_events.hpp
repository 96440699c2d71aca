// The one consumer of the store's events: it hands them to the page in batches on a 33 ms clock,
// as "proxy-events", and says "proxy-resync" when it fell behind the channel.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fernmill/broadcast.hpp"
#include "fernmill/records.hpp"
#include "shell/app.hpp"

namespace tarnwick {

inline constexpr std::chrono::milliseconds batch_period{33};

// The forwarder's clock: a tick every `period` from `first` on. A tick is due once its time has
// come; ticks missed while nobody took them stay due, one after another, until the schedule is
// caught up (they are never skipped).
class TickSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    TickSchedule(Clock::time_point first, Clock::duration period) : next_(first), period_(period) {}

    bool due(Clock::time_point now) const { return now >= next_; }
    Clock::time_point next() const { return next_; }
    void take() { next_ += period_; }

  private:
    Clock::time_point next_;
    Clock::duration period_;
};

// Hands one event with its JSON payload to the page. A failure is the sink's own to drop.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// Runs until the channel closes. The clock's first tick is due at once; ticks missed while the
// task was held up fall due one after another at once. Each pass takes a ready event or a due
// tick, whichever it tries first at random, so neither can starve the other.
boost::asio::awaitable<void> forward_events(
    EventSink sink, fernmill::BroadcastReceiver<fernmill::ProxyEvent> events,
    std::chrono::steady_clock::duration period = batch_period);

// The same, emitting to every listener of the application's page.
boost::asio::awaitable<void> forward_events(
    shell::AppHandle app, fernmill::BroadcastReceiver<fernmill::ProxyEvent> events);

}  // namespace tarnwick
