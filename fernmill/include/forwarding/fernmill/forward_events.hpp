// The store's events on their way to a user interface: the events of each period go on as one
// JSON array, on a clock that catches up on the ticks it missed; a receiver that fell behind the
// channel drops what it held and says how much it lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fernmill/broadcast.hpp"
#include "fernmill/records.hpp"

namespace fernmill {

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

// Where the forwarder hands its output: both are called on its executor, one call at a time.
struct BatchSink {
    // The JSON array of the `count` events (one at least) received since the last batch.
    std::function<void(std::string json, std::size_t count)> batch;
    // The receiver fell `missed` events behind the channel. The events it held are dropped:
    // they are older than a gap nobody can fill. Forwarding goes on from the oldest event the
    // channel still holds.
    std::function<void(std::uint64_t missed)> lagged;
};

// Runs until the channel closes (what it holds then is dropped), or until a cancellation through
// the slot of the completion it was spawned with: then what it holds and what is ready go on as
// a last batch. The clock's first tick is due at once; ticks missed while the task was held up
// fall due one after another at once. Each pass takes the events that are ready (a few hundred at
// most, under one lock of the channel) or a due tick, whichever it tries first at random, so
// neither can starve the other; a flood lets the executor's other work in now and then.
boost::asio::awaitable<void> forward_events(
    BatchSink sink, BroadcastReceiver<ProxyEvent> events,
    std::chrono::steady_clock::duration period = batch_period);

}  // namespace fernmill
