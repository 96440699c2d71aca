// Server start and shutdown: the listener, the accept loop, the connections of one instance and
// its graceful end.
#include "fernmill/proxy.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "fernmill/http_server.hpp"
#include "fernmill/store.hpp"
#include "fernmill/upstream_client.hpp"
#include "proxy_handler.hpp"

namespace fernmill {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

struct ShutdownChannel {
    explicit ShutdownChannel(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> channel;
};

struct TaskState {
    explicit TaskState(const asio::any_io_executor& executor) : done(executor, 1) {}

    void finish() {
        finished = true;
        done.close();
    }

    // Never carries a value: closing it is the end of the task.
    asio::experimental::concurrent_channel<void(error_code)> done;
    std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

constexpr int listen_backlog = 128;
constexpr std::chrono::seconds accept_pause{1};
// Connections taken from the queue per wake-up, so that a flood still lets the runtime's other
// work run in between.
constexpr int accept_batch = 256;

// The text of an I/O error as its owner shows it.
std::string io_error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

// A failure that concerns one connection only; any other accept failure pauses accepting.
bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

// The open connections of one server instance.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
  public:
    ConnectionRegistry(const asio::any_io_executor& executor,
                       std::shared_ptr<const http::Handler> handler)
        : handler_(std::move(handler)), empty_(executor, 1) {}

    void spawn(tcp::socket socket) {
        auto control = std::make_shared<http::ConnectionControl>(socket.get_executor());
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            live_.emplace(id, control);
        }
        auto strand = socket.get_executor();
        asio::co_spawn(strand, http::serve_connection(std::move(socket), handler_, control),
                       [self = shared_from_this(), id](std::exception_ptr) { self->ended(id); });
    }

    // Asks every open connection to finish and close.
    void drain_all() {
        std::vector<std::shared_ptr<http::ConnectionControl>> controls;
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
            for (const auto& [id, control] : live_) {
                controls.push_back(control);
            }
            empty = live_.empty();
        }
        for (const auto& control : controls) {
            control->drain();
        }
        if (empty) {
            empty_.try_send(error_code{});
        }
    }

    // Completes once draining has begun and the last connection has ended.
    asio::awaitable<void> wait_empty() { co_await empty_.async_receive(as_tuple(use_awaitable)); }

  private:
    void ended(std::uint64_t id) {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            live_.erase(id);
            last = draining_ && live_.empty();
        }
        if (last) {
            empty_.try_send(error_code{});
        }
    }

    std::shared_ptr<const http::Handler> handler_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<http::ConnectionControl>> live_;
    std::uint64_t next_id_ = 0;
    bool draining_ = false;
    asio::experimental::concurrent_channel<void(error_code)> empty_;
};

void serve_accepted(tcp::socket socket, ConnectionRegistry& registry) {
    error_code ignored;
    // Every chunk goes out as soon as it is written.
    socket.set_option(tcp::no_delay(true), ignored);
    registry.spawn(std::move(socket));
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ConnectionRegistry& registry,
                                  asio::any_io_executor runtime) {
    // After each wake-up the connections already queued are taken at once: one accept per round
    // of the runtime's queue would let a burst of clients overflow the listen backlog while the
    // queue is long, and the kernel then drops their handshakes for a second or more.
    error_code ec;
    acceptor.non_blocking(true, ec);
    const bool drain = !ec;
    for (;;) {
        auto [accept_ec, socket] =
            co_await acceptor.async_accept(asio::make_strand(runtime), as_tuple(use_awaitable));
        ec = accept_ec;
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (!ec) {
            serve_accepted(std::move(socket), registry);
            for (int taken = 1; drain && taken < accept_batch; ++taken) {
                auto next = acceptor.accept(asio::make_strand(runtime), ec);
                if (ec) {
                    break;
                }
                serve_accepted(std::move(next), registry);
            }
            if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
                continue;
            }
        }
        if (!is_connection_error(ec)) {
            asio::steady_timer pause(runtime, accept_pause);
            co_await pause.async_wait(as_tuple(use_awaitable));
        }
    }
}

// Completes when the signal is sent or its sender is released.
asio::awaitable<void> shutdown_signal(std::shared_ptr<detail::ShutdownChannel> shutdown) {
    co_await shutdown->channel.async_receive(as_tuple(use_awaitable));
}

asio::awaitable<void> serve_task(tcp::acceptor acceptor,
                                 std::shared_ptr<const http::Handler> handler,
                                 std::shared_ptr<detail::ShutdownChannel> shutdown,
                                 asio::any_io_executor runtime) {
    auto registry = std::make_shared<ConnectionRegistry>(runtime, std::move(handler));
    {
        using namespace asio::experimental::awaitable_operators;
        co_await (accept_loop(acceptor, *registry, runtime) ||
                  shutdown_signal(std::move(shutdown)));
    }
    // The port is free from here on; the open connections finish without a time limit.
    error_code ignored;
    acceptor.close(ignored);
    registry->drain_all();
    co_await registry->wait_empty();
}

asio::awaitable<boost::system::result<tcp::acceptor, std::string>> bind_listener(
    const std::string& bind, std::uint16_t port, const asio::any_io_executor& executor) {
    std::vector<tcp::endpoint> candidates;
    error_code ec;
    auto v4 = asio::ip::make_address_v4(bind, ec);
    if (!ec) {
        candidates.emplace_back(v4, port);
    } else {
        // A scope suffix ("fe80::1%eth0") is no address literal; the resolver reads it.
        auto v6 = asio::ip::make_address_v6(bind, ec);
        if (!ec && bind.find('%') == std::string::npos) {
            candidates.emplace_back(v6, port);
        } else {
            // The resolver runs getaddrinfo on a thread of its own, off the runtime threads.
            tcp::resolver resolver(executor);
            auto [resolve_ec, results] = co_await resolver.async_resolve(bind, std::to_string(port),
                                                                         as_tuple(use_awaitable));
            if (resolve_ec) {
                co_return "failed to lookup address information: " + resolve_ec.message();
            }
            for (const auto& entry : results) {
                candidates.push_back(entry.endpoint());
            }
        }
    }
    if (candidates.empty()) {
        co_return std::string("could not resolve to any address");
    }
    std::string last_error;
    for (const auto& endpoint : candidates) {
        tcp::acceptor acceptor(executor);
        error_code bind_ec;
        acceptor.open(endpoint.protocol(), bind_ec);
        // Lets the port be bound again at once after a stop, while connections of the old
        // instance linger in TIME_WAIT; a port that another socket listens on is still refused.
        if (!bind_ec) {
            acceptor.set_option(asio::socket_base::reuse_address(true), bind_ec);
        }
        if (!bind_ec) {
            acceptor.bind(endpoint, bind_ec);
        }
        if (!bind_ec) {
            acceptor.listen(listen_backlog, bind_ec);
        }
        if (!bind_ec) {
            co_return std::move(acceptor);
        }
        last_error = io_error_text(bind_ec);
    }
    co_return last_error;
}

}  // namespace

ProxyShared::ProxyShared(std::shared_ptr<ExchangeStore> store,
                         std::shared_ptr<UpstreamClient> client, std::vector<Route> routes)
    : store(std::move(store)), client(std::move(client)), routes(std::move(routes)) {}

ProxyShared::~ProxyShared() = default;

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownChannel> channel)
    : channel_(std::move(channel)) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        if (channel_) {
            channel_->channel.close();
        }
        channel_ = std::move(other.channel_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() {
    if (channel_) {
        channel_->channel.close();
    }
}

void ShutdownSender::send() && {
    if (channel_) {
        channel_->channel.try_send(error_code{});
        channel_.reset();
    }
}

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

asio::awaitable<void> TaskHandle::join() const {
    if (state_) {
        co_await state_->done.async_receive(as_tuple(use_awaitable));
    }
}

bool TaskHandle::finished() const {
    return !state_ || state_->finished;
}

asio::awaitable<boost::system::result<ServerHandle, std::string>> start_proxy(
    ProxyConfig config, std::shared_ptr<ExchangeStore> store) {
    auto executor = co_await asio::this_coro::executor;
    // The transfers run on the runtime that serves the connections.
    auto client = UpstreamClient::create(executor);
    if (!client) {
        co_return client.error();
    }
    auto shared = std::make_shared<ProxyShared>(std::move(store), std::move(*client),
                                                std::move(config.routes));

    auto listener = co_await bind_listener(config.bind, config.port, executor);
    if (!listener) {
        co_return listener.error();
    }
    error_code ec;
    tcp::endpoint addr = listener->local_endpoint(ec);
    if (ec) {
        error_code ignored;
        listener->close(ignored);
        co_return io_error_text(ec);
    }

    // The one route: every method and every path goes to the handler.
    auto handler = std::make_shared<const http::Handler>(
        [shared](http::Request& request) { return proxy_handler(shared, request); });
    auto shutdown = std::make_shared<detail::ShutdownChannel>(executor);
    auto task = std::make_shared<detail::TaskState>(executor);
    asio::co_spawn(asio::make_strand(executor),
                   serve_task(std::move(*listener), std::move(handler), shutdown, executor),
                   [task](std::exception_ptr) { task->finish(); });
    co_return ServerHandle{addr, ShutdownSender(std::move(shutdown)), TaskHandle(task),
                           std::move(shared)};
}

asio::awaitable<void> stop_proxy(ServerHandle handle) {
    if (handle.shutdown) {
        std::move(*handle.shutdown).send();
        handle.shutdown.reset();
    }
    co_await handle.task.join();
}

void replace_routes(ServerHandle& handle, std::vector<Route> routes) {
    handle.shared->routes.replace(std::move(routes));
}

std::string address_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v4()) {
        return address.to_v4().to_string() + ":" + port;
    }
    auto v6 = address.to_v6();
    const auto scope = v6.scope_id();
    v6.scope_id(0);
    std::string text = "[" + v6.to_string();
    if (scope != 0) {
        text += "%" + std::to_string(scope);
    }
    return text + "]:" + port;
}

}  // namespace fernmill
