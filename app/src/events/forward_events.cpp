#include "tarnwick/forward_events.hpp"

#include <utility>

#include "fernmill/forward_events.hpp"

namespace tarnwick {

boost::asio::awaitable<void> forward_events(
    shell::AppHandle app, fernmill::BroadcastReceiver<fernmill::ProxyEvent> events) {
    // An emission that fails (the window has gone) is dropped, and its batch with it.
    fernmill::BatchSink sink{
        .batch = [app](std::string json,
                       std::size_t) { (void)app.emit_text("proxy-events", std::move(json)); },
        .lagged = [app](std::uint64_t) { (void)app.emit_text("proxy-resync", "null"); },
    };
    co_await fernmill::forward_events(std::move(sink), std::move(events));
}

}  // namespace tarnwick
