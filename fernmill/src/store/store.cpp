/*
 * Keeps a bounded, insertion-ordered history of exchanges behind a mutex and broadcasts
 * ProxyEvents to subscribers through a sender sized by event_capacity. exchanges_ and ids_ are
 * parallel deques of equal length, so index i in one matches index i in the other. insert appends
 * to both and evicts from the front once max is exceeded. Ids come from a separate atomic counter,
 * so allocate_id takes no lock, and summarize derives the list view of one record, including
 * estimated tokens and throughput.
 */
#include "fernmill/store.hpp"

#include <utility>

namespace fernmill {

std::shared_ptr<ExchangeStore> ExchangeStore::create(std::size_t max, std::size_t event_capacity) {
    return std::shared_ptr<ExchangeStore>(new ExchangeStore(max, event_capacity));
}

ExchangeStore::ExchangeStore(std::size_t max, std::size_t event_capacity)
    : sender_(event_capacity), max_(max) {}

BroadcastReceiver<ProxyEvent> ExchangeStore::subscribe() {
    return sender_.subscribe();
}

// Linear search over ids_; the matching index selects the record in exchanges_, which is returned
// by value.
std::optional<Exchange> ExchangeStore::get(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] == id) {
            return exchanges_[i];
        }
    }
    return std::nullopt;
}

std::vector<ExchangeSummary> ExchangeStore::list() const {
    std::vector<ExchangeSummary> out;
    std::lock_guard lock(mutex_);
    out.reserve(exchanges_.size());
    for (const Exchange& exchange : exchanges_) {
        out.push_back(summarize(exchange));
    }
    return out;
}

void ExchangeStore::clear() {
    std::deque<Exchange> removed;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves exchanges_ empty and hands the old records to the local deque.
        removed.swap(exchanges_);
        ids_.clear();
    }
    removed.clear();  // large records are released outside the lock
    send(event::Cleared{});
}

// Relaxed order is enough because fetch_add alone gives each caller a distinct value.
std::uint64_t ExchangeStore::allocate_id() {
    return next_id_.fetch_add(1, std::memory_order_relaxed);
}

void ExchangeStore::insert(Exchange exchange) {
    std::vector<Exchange> evicted;
    {
        std::lock_guard lock(mutex_);
        ids_.push_back(exchange.id);
        exchanges_.push_back(std::move(exchange));
        // With max 3 and four records, the oldest is moved into evicted and popped from both
        // deques, and evicted is destroyed after the lock is released; a max of 0 keeps nothing.
        while (exchanges_.size() > max_) {
            evicted.push_back(std::move(exchanges_.front()));
            exchanges_.pop_front();
            ids_.pop_front();
        }
    }
}

void ExchangeStore::send(ProxyEvent event) {
    sender_.send(std::move(event));
}

void ExchangeStore::send(std::vector<ProxyEvent> events) {
    sender_.send_all(std::span<ProxyEvent>(events));
}

void ExchangeStore::send(std::span<ProxyEvent> events) {
    sender_.send_all(events);
}

ExchangeSummary summarize(const Exchange& exchange) {
    const Assembled& assembled = exchange.assembled;
    // The model seen in the assembled response is preferred when present, otherwise the one named
    // in the request.
    ExchangeSummary s{
        .id = exchange.id,
        .started_at = exchange.started_at,
        .method = exchange.method,
        .path = exchange.path,
        .route = exchange.route,
        .upstream_url = exchange.upstream_url,
        .model = assembled.model ? assembled.model : exchange.request_model,
        .request_stream = exchange.request_stream,
        .state = exchange.state,
        .status = exchange.status,
        .content_type = exchange.content_type,
        .error = exchange.error,
        .timing = exchange.timing,
        .usage = assembled.usage,
        .stop_reason = assembled.stop_reason,
        .tool_calls = assembled.tool_calls.size(),
    };
    // An error on the record itself takes precedence over the first assembled error.
    if (!s.error && !assembled.errors.empty()) {
        s.error = assembled.errors.front();
    }
    // Reported usage wins; otherwise tokens are estimated as output characters divided by four,
    // rounded up, so 10 characters give 2 + 1 = 3 and tokens_estimated is set.
    if (assembled.usage.output_tokens) {
        s.output_tokens = assembled.usage.output_tokens;
    } else if (exchange.timing.output_chars > 0) {
        const std::uint64_t chars = exchange.timing.output_chars;
        s.output_tokens = chars / 4 + (chars % 4 != 0 ? 1 : 0);
        s.tokens_estimated = true;
    }
    const Timing& t = exchange.timing;
    // Rate is output tokens over the time from first to last token: 100 tokens, ttft 200 ms and
    // last token 2200 ms give 100 / 2.0 s = 50 per second; fewer than two tokens or a span of 1 ms
    // or less leaves it unset.
    if (s.output_tokens && *s.output_tokens >= 2 && t.ttft_ms && t.last_token_ms) {
        const double span = *t.last_token_ms - *t.ttft_ms;
        if (span > 1.0) {
            s.tokens_per_sec = static_cast<double>(*s.output_tokens) / (span / 1000.0);
        }
    }
    return s;
}

}  // namespace fernmill
