// A bounded broadcast channel: every receiver gets every value sent after it subscribed, in send
// order; a receiver that falls more than `capacity` values behind loses the oldest ones and is told
// how many.
//
// One mutex guards a ring of the last `capacity` values with a global sequence number; each
// receiver holds the sequence number of the next value it wants. A send moves its value in once
// and never waits for a receiver. A value is copied out to each receiver but the last, which
// takes it by move; a value every receiver has taken is released at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace fernmill {

// The receiver fell behind: this many values were lost; the next receive gives the oldest value
// still held.
struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The sender is gone and every value sent before has been received.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

// What one receive gives: a value, a lag report, or the end of the channel.
template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

namespace broadcast_detail {

template <class T>
struct State;

template <class T>
struct Node;

using ErrorCode = boost::system::error_code;

// A parked asynchronous receive: its handler and a work-tracking executor to complete it on.
template <class T>
struct Waiter {
    boost::asio::any_completion_handler<void(ErrorCode, RecvResult<T>)> handler;
    boost::asio::any_io_executor executor;
};

template <class T>
struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that have still to take it
};

// One receiver's place in the channel. Guarded by the state's mutex.
template <class T>
struct Node : std::enable_shared_from_this<Node<T>> {
    explicit Node(std::shared_ptr<State<T>> s) : state(std::move(s)) {}

    std::shared_ptr<State<T>> state;
    std::uint64_t next = 0;  // sequence number of the next value this receiver wants
    bool attached = false;
    std::optional<Waiter<T>> waiter;
    std::uint64_t wait_id = 0;  // tells a stale cancellation from the current one
};

template <class T>
struct State {
    // The ring's room is taken at once (untouched pages cost nothing): growing it while events
    // stream would move every held value each time it doubles.
    explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {
        ring.reserve(capacity);
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Slot<T>> ring;  // fills up to `capacity`, then wraps
    std::uint64_t head = 0;     // sequence number of the next value sent
    std::atomic<std::size_t> receivers{0};
    std::size_t blocked = 0;  // threads in a blocking receive
    bool closed = false;
    std::vector<Node<T>*> parked;

    std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }

    // Stores one value; the caller holds the lock and has checked that a receiver exists. The
    // value it replaces is left in `value`, to be destroyed after the lock is released.
    void store(T& value) {
        if (ring.size() < capacity) {
            ring.push_back(Slot<T>{std::move(value), receivers.load(std::memory_order_relaxed)});
        } else {
            Slot<T>& slot = ring[head % capacity];
            if (slot.value) {
                using std::swap;
                swap(*slot.value, value);
            } else {
                slot.value.emplace(std::move(value));
            }
            slot.remaining = receivers.load(std::memory_order_relaxed);
        }
        ++head;
    }

    std::optional<RecvResult<T>> take(Node<T>& node) {
        if (!node.attached) {
            return RecvResult<T>{Closed{}};
        }
        const std::uint64_t first = oldest();
        if (node.next < first) {
            const std::uint64_t missed = first - node.next;
            node.next = first;
            return RecvResult<T>{Lagged{missed}};
        }
        if (node.next == head) {
            if (closed) {
                return RecvResult<T>{Closed{}};
            }
            return std::nullopt;
        }
        Slot<T>& slot = ring[node.next % capacity];
        ++node.next;
        if (--slot.remaining == 0) {
            std::optional<RecvResult<T>> out(std::in_place, std::in_place_index<0>,
                                             std::move(*slot.value));
            slot.value.reset();
            return out;
        }
        return RecvResult<T>(std::in_place_index<0>, *slot.value);
    }

    void unpark(Node<T>* node) { std::erase(parked, node); }

    // Takes every parked waiter; the caller completes them after releasing the lock.
    std::vector<std::pair<std::shared_ptr<Node<T>>, Waiter<T>>> take_parked() {
        std::vector<std::pair<std::shared_ptr<Node<T>>, Waiter<T>>> out;
        out.reserve(parked.size());
        for (Node<T>* node : parked) {
            out.emplace_back(node->shared_from_this(), std::move(*node->waiter));
            node->waiter.reset();
        }
        parked.clear();
        return out;
    }
};

template <class T>
using Woken = std::vector<std::pair<std::shared_ptr<Node<T>>, Waiter<T>>>;

// Completes a woken waiter on its own executor: the receive happens there, so the value is taken
// by the thread that will use it.
template <class T>
void wake(std::shared_ptr<Node<T>> node, Waiter<T> waiter) {
    auto executor = waiter.executor;
    boost::asio::post(executor, [node = std::move(node), w = std::move(waiter)]() mutable {
        std::optional<RecvResult<T>> result;
        {
            std::lock_guard lock(node->state->mutex);
            result = node->state->take(*node);
            if (!result) {
                // Nothing for us after all: wait again.
                node->waiter.emplace(std::move(w));
                node->state->parked.push_back(node.get());
                return;
            }
        }
        std::move(w.handler)(ErrorCode{}, std::move(*result));
    });
}

template <class T>
void abort_wait(Waiter<T> waiter) {
    auto executor = waiter.executor;
    boost::asio::post(executor, [h = std::move(waiter.handler)]() mutable {
        // A named value: built as a temporary in the call, g++ 12 at -O1 takes the variant's
        // storage for uninitialised.
        RecvResult<T> closed(std::in_place_index<2>);
        std::move(h)(boost::asio::error::operation_aborted, std::move(closed));
    });
}

template <class T>
struct CancelWait {
    std::shared_ptr<Node<T>> node;
    std::uint64_t wait_id;

    void operator()(boost::asio::cancellation_type_t) {
        std::optional<Waiter<T>> waiter;
        {
            std::lock_guard lock(node->state->mutex);
            if (!node->waiter || node->wait_id != wait_id) {
                return;  // already woken
            }
            waiter = std::move(node->waiter);
            node->waiter.reset();
            node->state->unpark(node.get());
        }
        abort_wait(std::move(*waiter));
    }
};

}  // namespace broadcast_detail

template <class T>
class Broadcast;

// The receiving side. Movable, not copyable; destroying it unsubscribes. One receiver serves one
// task at a time: at most one receive of it may be in progress.
template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            unsubscribe();
            node_ = std::move(other.node_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { unsubscribe(); }

    // The next result when one is ready now, else nothing.
    std::optional<RecvResult<T>> try_recv() {
        std::lock_guard lock(node_->state->mutex);
        return node_->state->take(*node_);
    }

    // Appends every value ready now to `values`, at most `max` of them, under one lock of the
    // channel: the cheap way for a receiver that batches anyway. Returns nothing when it stopped
    // for want of values or at `max`; a lag report or the end met on the way is returned (and
    // taken), after the values before it.
    std::optional<RecvResult<T>> try_recv_all(std::vector<T>& values,
                                              std::size_t max = static_cast<std::size_t>(-1)) {
        std::lock_guard lock(node_->state->mutex);
        for (std::size_t n = 0; n < max; ++n) {
            auto result = node_->state->take(*node_);
            if (!result) {
                return std::nullopt;
            }
            if (auto* value = std::get_if<T>(&*result)) {
                values.push_back(std::move(*value));
            } else {
                return result;
            }
        }
        return std::nullopt;
    }

    // Blocks the calling thread until a result is ready or `timeout` has passed (then nothing).
    template <class Rep, class Period>
    std::optional<RecvResult<T>> recv_for(std::chrono::duration<Rep, Period> timeout) {
        auto& state = *node_->state;
        std::unique_lock lock(state.mutex);
        std::optional<RecvResult<T>> result;
        ++state.blocked;
        state.ready.wait_for(lock, timeout, [&] {
            result = state.take(*node_);
            return result.has_value();
        });
        --state.blocked;
        return result;
    }

    // Waits for the next result without blocking the thread; completes with
    // void(error_code, RecvResult<T>) on the handler's associated executor, never inline. Sends
    // may come from any thread. A cancellation through the handler's cancellation slot (any type)
    // completes it with operation_aborted (the value then is Closed) and loses nothing. With the
    // default token, `co_await rx.async_recv()` yields the result and throws on cancellation.
    template <class CompletionToken = boost::asio::use_awaitable_t<>>
    auto async_recv(CompletionToken&& token = {}) {
        return boost::asio::async_initiate<CompletionToken,
                                           void(boost::system::error_code, RecvResult<T>)>(
            [](auto handler, std::shared_ptr<broadcast_detail::Node<T>> node) {
                start_wait(std::move(node), std::move(handler));
            },
            token, node_);
    }

  private:
    friend class Broadcast<T>;
    explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::Node<T>> node)
        : node_(std::move(node)) {}

    template <class Handler>
    static void start_wait(std::shared_ptr<broadcast_detail::Node<T>> node, Handler handler) {
        namespace asio = boost::asio;
        using namespace broadcast_detail;
        auto executor = asio::get_associated_executor(handler);
        auto& state = *node->state;
        std::unique_lock lock(state.mutex);
        if (auto result = state.take(*node)) {
            lock.unlock();
            asio::post(executor, [h = std::move(handler), r = std::move(*result)]() mutable {
                std::move(h)(ErrorCode{}, std::move(r));
            });
            return;
        }
        Waiter<T> waiter{std::move(handler),
                         asio::any_io_executor(
                             asio::prefer(executor, asio::execution::outstanding_work.tracked))};
        // The type-erased handler puts its own state into the caller's slot; ours goes into the
        // slot it offers. It is set before the wait becomes visible to senders: a sender on another
        // thread may complete the wait, and the resumed coroutine clears its slot.
        const std::uint64_t id = ++node->wait_id;
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected()) {
            slot.template emplace<CancelWait<T>>(CancelWait<T>{node, id});
        }
        node->waiter.emplace(std::move(waiter));
        state.parked.push_back(node.get());
    }

    void unsubscribe() {
        if (!node_) {
            return;
        }
        auto& state = *node_->state;
        std::vector<std::optional<T>> released;
        std::optional<broadcast_detail::Waiter<T>> waiter;
        {
            std::lock_guard lock(state.mutex);
            if (node_->attached) {
                node_->attached = false;
                state.receivers.fetch_sub(1, std::memory_order_relaxed);
                for (std::uint64_t seq = std::max(node_->next, state.oldest()); seq < state.head;
                     ++seq) {
                    auto& slot = state.ring[seq % state.capacity];
                    if (--slot.remaining == 0) {
                        released.push_back(std::move(slot.value));
                        slot.value.reset();
                    }
                }
            }
            if (node_->waiter) {
                waiter = std::move(node_->waiter);
                node_->waiter.reset();
                state.unpark(node_.get());
            }
        }
        if (waiter) {
            broadcast_detail::abort_wait(std::move(*waiter));
        }
        node_.reset();
    }

    std::shared_ptr<broadcast_detail::Node<T>> node_;
};

// The sending side. Movable, not copyable. Destroying it closes the channel: receivers take what
// is still held, then get Closed.
template <class T>
class Broadcast {
  public:
    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<broadcast_detail::State<T>>(capacity)) {}
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    std::size_t capacity() const { return state_->capacity; }

    std::size_t receiver_count() const { return state_->receivers.load(std::memory_order_relaxed); }

    // A receiver of every value sent from now on.
    BroadcastReceiver<T> subscribe() {
        auto node = std::make_shared<broadcast_detail::Node<T>>(state_);
        std::lock_guard lock(state_->mutex);
        node->next = state_->head;
        node->attached = true;
        state_->receivers.fetch_add(1, std::memory_order_relaxed);
        return BroadcastReceiver<T>(std::move(node));
    }

    // Sends one value to every current receiver; returns how many that is. With none the value
    // is dropped at the cost of one atomic load.
    std::size_t send(T value) {
        return send_all(std::span<T>(&value, 1));  // `value` then holds what the ring let go
    }

    // Sends several values under one lock, in order; returns the number of receivers.
    std::size_t send_all(std::vector<T> values) { return send_all(std::span<T>(values)); }

    // The same, moving the values out of the caller's storage (left holding moved-from values,
    // or what the ring let go when it wrapped).
    std::size_t send_all(std::span<T> values) {
        auto& state = *state_;
        if (values.empty() || state.receivers.load(std::memory_order_relaxed) == 0) {
            return 0;
        }
        broadcast_detail::Woken<T> woken;
        bool notify = false;
        std::size_t count = 0;
        {
            std::lock_guard lock(state.mutex);
            count = state.receivers.load(std::memory_order_relaxed);
            if (count == 0) {
                return 0;
            }
            for (T& value : values) {
                state.store(value);
            }
            if (!state.parked.empty()) {
                woken = state.take_parked();
            }
            notify = state.blocked > 0;
        }
        finish_send(woken, notify);
        return count;
    }

  private:
    void finish_send(broadcast_detail::Woken<T>& woken, bool notify) {
        if (notify) {
            state_->ready.notify_all();
        }
        for (auto& [node, waiter] : woken) {
            broadcast_detail::wake(std::move(node), std::move(waiter));
        }
    }

    void close() {
        if (!state_) {
            return;
        }
        broadcast_detail::Woken<T> woken;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            woken = state_->take_parked();
        }
        finish_send(woken, true);
        state_.reset();
    }

    std::shared_ptr<broadcast_detail::State<T>> state_;
};

}  // namespace fernmill
