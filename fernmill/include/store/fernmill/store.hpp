// The in-memory store of the most recent exchanges and the bus on which every change of them is
// announced.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "fernmill/broadcast.hpp"
#include "fernmill/records.hpp"

namespace fernmill {

class ExchangeStore {
  public:
    static constexpr std::size_t default_event_capacity = 8192;

    // An empty store that keeps at most `max` exchanges, ids from 1, and a fresh event channel.
    static std::shared_ptr<ExchangeStore> create(
        std::size_t max, std::size_t event_capacity = default_event_capacity);

    // A receiver of every event sent from now on.
    BroadcastReceiver<ProxyEvent> subscribe();

    // An independent copy of the exchange with this id, or nothing.
    std::optional<Exchange> get(std::uint64_t id) const;

    // One summary per stored exchange, oldest first.
    std::vector<ExchangeSummary> list() const;

    // Removes every exchange, then sends one "cleared" event. Ids are not reused afterwards.
    void clear();

    // The procedures of the capture. None sends an event: the caller sends its events after the
    // change, with `send`, so that no event is ever sent while the lock is held.

    // The next id (atomic, no lock).
    std::uint64_t allocate_id();

    // Appends at the newest end and evicts the oldest while more than `max` are held.
    void insert(Exchange exchange);

    // Runs `change(Exchange&)` on the exchange with this id, searched from the newest end, under
    // the lock. Returns false, running nothing, when the exchange was evicted or cleared.
    template <class F>
    bool update(std::uint64_t id, F&& change);

    // Broadcasts one event; dropped when nobody listens.
    void send(ProxyEvent event);

    // Broadcasts several events in order, under one lock of the channel.
    void send(std::vector<ProxyEvent> events);
    // The same, moving the events out of the caller's buffer, which keeps its room.
    void send(std::span<ProxyEvent> events);

  private:
    ExchangeStore(std::size_t max, std::size_t event_capacity);

    Broadcast<ProxyEvent> sender_;
    mutable std::mutex mutex_;
    std::deque<Exchange> exchanges_;  // oldest at the front
    // The ids of `exchanges_`, in the same order: a scan touches these, not the large records.
    std::deque<std::uint64_t> ids_;
    std::atomic<std::uint64_t> next_id_{1};
    std::size_t max_;
};

// The list row of an exchange, with its derived token figures.
ExchangeSummary summarize(const Exchange& exchange);

template <class F>
bool ExchangeStore::update(std::uint64_t id, F&& change) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = ids_.size(); i-- > 0;) {
        if (ids_[i] == id) {
            change(exchanges_[i]);
            return true;
        }
    }
    return false;
}

}  // namespace fernmill
