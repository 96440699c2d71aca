// The proxy's connection code served in-process for the server fuzzers: each input goes to a fresh
// loopback connection that the server's own connection coroutine serves with the proxy handler,
// on a runtime of two threads started once per process. Requests that route reach a small echo
// upstream on 127.0.0.1 in the same process; every other upstream address goes through the
// environment's proxy, which is that same upstream (it refuses proxy requests), so nothing ever
// leaves the machine.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fernmill/http_server.hpp"
#include "fernmill/proxy.hpp"
#include "fernmill/store.hpp"
#include "fernmill/upstream_client.hpp"
#include "proxy_handler.hpp"

namespace fernmill::fuzzing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How the client ends its side once the input is written.
enum class Ending {
    at_once,     // half-closes at once: requests still waiting see the client leave
    when_quiet,  // first lets the server answer (or close) until it has been quiet a moment
};

// How long the server may stay silent before a client that lets it answer half-closes.
inline constexpr int quiet_ms = 25;

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "server harness: %s (%s)\n", what, std::strerror(errno));
        std::abort();
    }
}

// The upstream of every request: echoes the request body with the request's content type (so
// the fuzzer's bytes reach the capture's framers and decoders), chunk by chunk. A path holding
// "/cut" loses the connection before the body ends, "/empty" is answered 204, and a proxy request
// (absolute target or CONNECT) is refused with 502.
inline asio::awaitable<void> serve_upstream(tcp::socket socket) {
    namespace bhttp = boost::beast::http;
    using asio::as_tuple;
    using asio::use_awaitable;
    boost::beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(http::max_request_body + 1);
        auto [ec, n] =
            co_await bhttp::async_read_header(socket, buffer, parser, as_tuple(use_awaitable));
        if (!ec && boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            std::tie(ec, n) =
                co_await asio::async_write(socket, asio::buffer(go_on), as_tuple(use_awaitable));
        }
        if (!ec) {
            std::tie(ec, n) =
                co_await bhttp::async_read(socket, buffer, parser, as_tuple(use_awaitable));
        }
        if (ec) {
            co_return;
        }
        const auto& req = parser.get();
        const std::string_view target = req.target();
        std::string head;
        std::vector<std::string> pieces;
        bool close = !req.keep_alive();
        if (req.method() == bhttp::verb::connect || !target.starts_with('/')) {
            head = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
            close = true;
        } else if (req.method() == bhttp::verb::head) {
            head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n";
        } else if (target.find("/empty") != std::string_view::npos) {
            head = "HTTP/1.1 204 No Content\r\n\r\n";
        } else {
            std::string type(req[bhttp::field::content_type]);
            head = "HTTP/1.1 200 OK\r\ncontent-type: " +
                   (type.empty() ? std::string("application/json") : type) +
                   "\r\ntransfer-encoding: chunked\r\n\r\n";
            const std::string& body = req.body();
            const bool cut = target.find("/cut") != std::string_view::npos;
            const std::size_t end = cut ? body.size() / 2 : body.size();
            for (std::size_t at = 0; at < end; at += 64) {
                const std::size_t len = std::min<std::size_t>(64, end - at);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", len);
                pieces.push_back(size + body.substr(at, len) + "\r\n");
            }
            if (cut) {
                close = true;
            } else {
                pieces.push_back("0\r\n\r\n");
            }
        }
        auto [wec, wn] =
            co_await asio::async_write(socket, asio::buffer(head), as_tuple(use_awaitable));
        for (const auto& piece : pieces) {
            if (wec) {
                break;
            }
            std::tie(wec, wn) =
                co_await asio::async_write(socket, asio::buffer(piece), as_tuple(use_awaitable));
        }
        if (wec || close) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

inline asio::awaitable<void> accept_upstream(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(acceptor.get_executor(), serve_upstream(std::move(socket)), asio::detached);
    }
}

class ServerHarness {
  public:
    // The one instance, started on first use and never torn down.
    static ServerHarness& instance() {
        static ServerHarness* harness = new ServerHarness();
        return *harness;
    }

    // Writes `input` to a fresh connection, reads everything the server sends, half-closes as
    // `ending` says, reads to the server's end and closes; returns once the server's connection
    // coroutine has ended, with what the server sent. With `drain`, the server's shutdown asks the
    // connection to finish once the input is out. Aborts when an exchange it served is still live
    // afterwards.
    std::string exchange(std::string_view input, Ending ending, bool drain = false) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        require(fd >= 0, "socket");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener_.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Non-blocking from the start: libFuzzer's timer signal interrupts blocking calls.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            require(errno == EINPROGRESS || errno == EINTR, "connect");
            pollfd p{fd, POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0) {
            }
            int error = 0;
            socklen_t error_len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len);
            errno = error;
            require(error == 0, "connect");
        }
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);

        // The upstream client might have been sent to this listener too: serve only our client.
        tcp::socket server(asio::make_strand(io_));
        for (;;) {
            tcp::endpoint peer;
            boost::system::error_code ec;
            listener_.accept(server, peer, ec);
            if (ec == asio::error::interrupted) {
                continue;
            }
            require(!ec, "accept");
            if (peer.port() == ntohs(local.sin_port)) {
                break;
            }
            server.close();
        }
        // As the server's accept loop sets it.
        server.set_option(tcp::no_delay(true));
        std::promise<void> ended;
        auto control = std::make_shared<http::ConnectionControl>(server.get_executor());
        auto executor = server.get_executor();
        asio::co_spawn(executor, http::serve_connection(std::move(server), handler_, control),
                       [&ended](std::exception_ptr) { ended.set_value(); });

        std::string reply;
        std::size_t sent = 0;
        bool open = true;
        while (sent < input.size() && open) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            ::poll(&p, 1, -1);
            if (p.revents & POLLOUT) {
                ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) {
                    break;  // the server has closed or reset
                }
                sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                open = read_available(fd, reply);
            }
        }
        if (drain) {
            control->drain();
        }
        if (ending == Ending::when_quiet) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (open && std::chrono::steady_clock::now() < give_up) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, quiet_ms) == 0) {
                    break;
                }
                open = read_available(fd, reply);
            }
        }
        ::shutdown(fd, SHUT_WR);
        while (open) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            open = read_available(fd, reply);
        }
        // Closed with a reset: tens of thousands of connections in TIME_WAIT would use up the
        // loopback ports. The server has ended its side by now.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        ended.get_future().wait();

        for (const auto& summary : store_->list()) {
            require(!is_live(summary.state), "an exchange is still live after its connection");
        }
        if (show_replies_) {
            std::fprintf(stderr, "--- reply (%zu bytes)\n", reply.size());
            std::fwrite(reply.data(), 1, reply.size(), stderr);
            std::fprintf(stderr, "\n---\n");
        }
        return reply;
    }

  private:
    ServerHarness()
        : guard_(io_.get_executor()),
          upstream_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          listener_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        const std::string upstream =
            "http://127.0.0.1:" + std::to_string(upstream_.local_endpoint().port());
        for (const char* name :
             {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
            ::setenv(name, upstream.c_str(), 1);
        }
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);

        // A port on which nothing listens: its route fails to connect.
        std::uint16_t closed = 0;
        {
            tcp::acceptor probe(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            closed = probe.local_endpoint().port();
        }
        store_ = ExchangeStore::create(64);
        auto client = UpstreamClient::create(io_.get_executor());
        require(client.has_value(), "upstream client");
        auto shared = std::make_shared<ProxyShared>(
            store_, std::move(*client),
            std::vector<Route>{{"up", upstream},
                               {"down", "http://127.0.0.1:" + std::to_string(closed)}});
        handler_ = std::make_shared<const http::Handler>(
            [shared](http::Request& request) { return proxy_handler(shared, request); });

        asio::co_spawn(io_, accept_upstream(upstream_), asio::detached);
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }

    // Reads what is there; false once the server has closed its side (or reset).
    static bool read_available(int fd, std::string& reply) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                reply.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            return n < 0 && errno == EAGAIN;
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    tcp::acceptor upstream_;
    tcp::acceptor listener_;
    std::shared_ptr<ExchangeStore> store_;
    std::shared_ptr<const http::Handler> handler_;
    std::vector<std::thread> threads_;
    // For looking at what a seed gets: TARNWICK_FUZZ_SHOW=1 prints every reply.
    const bool show_replies_ = std::getenv("TARNWICK_FUZZ_SHOW") != nullptr;
};

}  // namespace fernmill::fuzzing
