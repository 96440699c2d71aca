/*
 * Implements the protocol-independent side of the server: response header validation,
 * request-target splitting, body draining, a one-shot wake-up event, connection draining and the
 * per-connection entry point. serve_connection reads until the received bytes either differ from
 * the HTTP/2 client preface or contain all of it. It then hands the socket and those bytes to
 * serve_http2 or serve_http1. ConnectionControl carries the drain signal: drain() sets a flag on
 * its strand and runs whatever callback on_drain registered, which here cancels the socket only
 * while the connection is still idle.
 */
#include "fernmill/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "http1_connection.hpp"
#include "http2_connection.hpp"

namespace fernmill::http {
namespace asio = boost::asio;

namespace {

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

// Rejects the pair without touching headers when the name is not a token or the value is not a
// valid field value; only the value error names the header.
boost::system::result<void, std::string> Response::add_header(std::string_view name,
                                                              std::string_view value) {
    if (!is_token(name)) {
        return std::string("invalid HTTP header name");
    }
    if (!is_field_value(value)) {
        return "invalid HTTP header value for '" + std::string(name) + "'";
    }
    headers.emplace_back(name, value);
    return {};
}

// Returns the path and optional query of a request target, so origin-form "/a?b" gives path "/a"
// and query "b", and "*" is kept as the path.
Target split_target(std::string_view target) {
    auto split_query = [](std::string_view rest) {
        Target t;
        auto q = rest.find('?');
        t.path = rest.substr(0, q);
        if (q != std::string_view::npos) {
            t.query = rest.substr(q + 1);
        }
        return t;
    };
    if (target.starts_with('/')) {
        return split_query(target);
    }
    if (target == "*") {
        return Target{target, std::nullopt};
    }
    if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
        auto rest = target.substr(scheme_end + 3);
        auto path_start = rest.find_first_of("/?");
        if (path_start == std::string_view::npos) {
            return Target{"/", std::nullopt};
        }
        Target t = split_query(rest.substr(path_start));
        if (t.path.empty()) {
            t.path = "/";
        }
        return t;
    }
    return Target{"", std::nullopt};  // authority-form names no path
}

// Reads and discards chunks until the source yields anything other than a string chunk.
asio::awaitable<void> drain_body(BodySource& source) {
    for (;;) {
        BodyItem item = co_await source.next();
        if (!std::holds_alternative<std::string>(item)) {
            co_return;
        }
    }
}

// Auto-reset wait that returns at once if already set, otherwise waits on the timer; a wake-up
// that still finds the flag clear throws operation_aborted, and the flag is cleared on every
// normal return.
asio::awaitable<void> Event::wait() {
    if (!set_) {
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!set_) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    set_ = false;
}

// Posted to the strand so the flag and the callback are touched there; later calls find draining_
// set and do nothing.
void ConnectionControl::drain() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->draining_) {
            return;
        }
        self->draining_ = true;
        if (self->on_drain_) {
            self->on_drain_();
        }
    });
}

// Replaces the callback and runs it at once on the calling thread if draining already began; an
// empty function clears it.
void ConnectionControl::on_drain(std::function<void()> f) {
    on_drain_ = std::move(f);
    if (draining_ && on_drain_) {
        on_drain_();
    }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Handler> handler,
                                       std::shared_ptr<ConnectionControl> control) {
    std::string initial;
    bool http2 = false;
    // Until the first bytes arrive the connection is idle: draining closes it at once.
    control->on_drain([&socket] { socket.cancel(); });
    for (;;) {
        std::array<char, 4096> buf;
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // A read error or EOF ends the connection before any protocol starts; the callback holds a
        // reference to this local socket, so it is cleared first.
        if (ec) {
            control->on_drain({});
            co_return;
        }
        initial.append(buf.data(), n);
        // Decide at the first byte that differs from the preface, so that a short HTTP/1.1
        // request never waits for more bytes.
        auto k = std::min(initial.size(), h2_preface.size());
        // "GET / HTTP/1.1" differs at its first byte and picks HTTP/1.1 after one read, while a
        // 16-byte "PRI * HTTP/2.0\r\n" still matches and the loop reads again until all 24 preface
        // bytes are present.
        if (std::string_view(initial).substr(0, k) != h2_preface.substr(0, k)) {
            break;
        }
        if (initial.size() >= h2_preface.size()) {
            http2 = true;
            break;
        }
    }
    // The idle cancel hook is removed before either protocol runs, since the connection is no
    // longer idle.
    control->on_drain({});
    try {
        if (http2) {
            co_await serve_http2(socket, initial, *handler, *control);
        } else {
            co_await serve_http1(socket, initial, *handler, *control);
        }
    } catch (const std::exception&) {
        // A broken invariant or a cancellation ends this connection only.
    }
    // Clears any callback a protocol handler registered on control before the socket is shut down
    // and closed, with their errors ignored.
    control->on_drain({});
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace fernmill::http
