// The local proxy server: starting an instance, swapping its routes, and stopping it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fernmill/records.hpp"
#include "fernmill/routes.hpp"

namespace fernmill {

class ExchangeStore;
class UpstreamClient;

// The state every request of one running server instance sees. The store and the client never
// change after the start; the route table is swapped whole by `replace_routes`.
struct ProxyShared {
    ProxyShared(std::shared_ptr<ExchangeStore> store, std::shared_ptr<UpstreamClient> client,
                std::vector<Route> routes);
    ~ProxyShared();

    std::shared_ptr<ExchangeStore> store;
    std::shared_ptr<UpstreamClient> client;
    RouteTable routes;
};

namespace detail {
struct ShutdownChannel;
struct TaskState;
}  // namespace detail

// The sending side of a server's one-shot shutdown signal. Sending, or releasing the sender
// without sending, starts the graceful shutdown.
class ShutdownSender {
  public:
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownChannel> channel);
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ~ShutdownSender();

    // Delivers the signal; ignored when the serving side has ended already.
    void send() &&;

  private:
    std::shared_ptr<detail::ShutdownChannel> channel_;
};

// The serving task as its owner sees it. Releasing it detaches the task.
class TaskHandle {
  public:
    TaskHandle() = default;  // no task: joins at once
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state);

    // Completes once the task has ended (at once when it has ended already).
    boost::asio::awaitable<void> join() const;

    bool finished() const;

  private:
    std::shared_ptr<detail::TaskState> state_;
};

// A running server instance. Releasing it without `stop_proxy` releases the sender, which shuts
// the server down in the background. Its upstream client waits on the runtime's io_context, so the
// handle is released before that io_context is destroyed.
struct ServerHandle {
    boost::asio::ip::tcp::endpoint addr;     // the listener's local address, with the bound port
    std::optional<ShutdownSender> shutdown;  // present until `stop_proxy` takes it out
    TaskHandle task;
    std::shared_ptr<ProxyShared> shared;
};

// Builds the upstream client, binds the listener to `config.bind` and `config.port` (an IPv4
// literal, an IPv6 literal without brackets, or a host name resolved off the runtime threads with
// each address tried in order), and spawns the serving task on the caller's executor, whose
// io_context may be run by several threads. The error is the text the owner shows, e.g.
// "Address already in use (os error 98)"; on error nothing is left running.
boost::asio::awaitable<boost::system::result<ServerHandle, std::string>> start_proxy(
    ProxyConfig config, std::shared_ptr<ExchangeStore> store);

// Signals the graceful shutdown and returns once the instance has ended completely: the listener
// is closed at once, and every open connection has finished its exchanges in flight.
boost::asio::awaitable<void> stop_proxy(ServerHandle handle);

// Installs a new route list in the running server; requests routed from now on see it.
void replace_routes(ServerHandle& handle, std::vector<Route> routes);

// The address as the status shows it: "127.0.0.1:8787", "[::1]:8787".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace fernmill
