// HTTP/1.1 connections: Beast parses the requests; responses are written by hand so that a
// streamed body goes out chunk by chunk without a copy.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "http1_connection.hpp"

namespace fernmill::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr std::size_t header_limit = 256 * 1024;

// While a response runs, bytes of a pipelined next request are kept up to this much; beyond it the
// connection stops reading until the response is done.
constexpr std::size_t pipelined_limit = 64 * 1024;

// How long a closing connection keeps reading what the client still sends, so that the client
// reads our last response before it sees the connection reset.
constexpr std::chrono::seconds linger_time{2};

enum class Outcome {
    keep_alive,  // ready for the next request
    close,       // close after the response, gracefully
    gone,        // the client went away, or the response was aborted: close at once
};

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class Http1Session final : public BodyReader {
  public:
    Http1Session(tcp::socket& socket, std::string_view initial, const Handler& handler,
                 ConnectionControl& control)
        : socket_(socket), handler_(handler), control_(control), consumed_(socket.get_executor()) {
        auto space = buffer_.prepare(initial.size());
        std::memcpy(space.data(), initial.data(), initial.size());
        buffer_.commit(initial.size());
    }

    asio::awaitable<void> run();

    asio::awaitable<BodyResult> read_all(std::size_t limit) override;

  private:
    asio::awaitable<Outcome> serve_one();
    asio::awaitable<Outcome> respond(Request& request, bool keep_alive, bool http10);
    asio::awaitable<Outcome> relay(BodySource& source, bool chunked);
    asio::awaitable<void> watch_hangup();
    asio::awaitable<void> linger();
    asio::awaitable<void> discard_input();
    asio::awaitable<void> write_simple(std::string_view status_line);
    void write_head(const Response& response, bool content_length, bool chunked, bool close,
                    bool http10);

    tcp::socket& socket_;
    beast::flat_buffer buffer_;
    const Handler& handler_;
    ConnectionControl& control_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    Event consumed_;  // the request body has been read to its end
    bool idle_ = false;
    // The client's stream has ended (end of stream or an error). Nothing more is read then: once
    // a read has reported the end, Asio waits for the socket to become readable again before the
    // next one, which never happens, so a further read would wait forever.
    bool input_ended_ = false;
    std::string head_;  // the response head, reused
};

asio::awaitable<void> Http1Session::run() {
    control_.on_drain([this] {
        if (idle_) {
            socket_.cancel();
        }
    });
    for (bool first = true;; first = false) {
        if (control_.draining() && !first) {
            break;
        }
        parser_.emplace();
        parser_->header_limit(header_limit);
        // The body limit is the handler's, checked when it reads the body: routing comes first.
        parser_->body_limit(boost::none);
        idle_ = true;
        auto [ec, n] =
            co_await bhttp::async_read_header(socket_, buffer_, *parser_, as_tuple(use_awaitable));
        idle_ = false;
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await write_simple("431 Request Header Fields Too Large");
            } else if (is_parse_error(ec)) {
                co_await write_simple("400 Bad Request");
            }
            break;
        }
        Outcome outcome = co_await serve_one();
        if (outcome == Outcome::keep_alive && !input_ended_) {
            continue;
        }
        if (outcome == Outcome::close) {
            co_await linger();
        }
        break;
    }
    control_.on_drain({});
}

asio::awaitable<Outcome> Http1Session::serve_one() {
    auto& req = parser_->get();
    Request request{RequestHead{std::string(req.method_string()), std::string(req.target()), {}},
                    *this};
    for (const auto& field : req) {
        request.head.headers.append(field.name_string(), field.value());
    }
    consumed_.reset();
    if (parser_->is_done()) {
        consumed_.notify();
    }
    using namespace asio::experimental::awaitable_operators;
    auto result =
        co_await (respond(request, parser_->keep_alive(), req.version() < 11) || watch_hangup());
    if (result.index() == 1) {
        co_return Outcome::gone;
    }
    co_return std::get<0>(result);
}

asio::awaitable<BodyResult> Http1Session::read_all(std::size_t limit) {
    auto& parser = *parser_;
    if (!parser.is_done()) {
        if (auto length = parser.content_length(); length && *length > limit) {
            // Refused before the client sends it: no 100 Continue.
            co_return BodyResult(boost::system::in_place_error,
                                 bhttp::make_error_code(bhttp::error::body_limit).message());
        }
        auto& req = parser.get();
        if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
            static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continue_line),
                                                      as_tuple(use_awaitable));
            if (ec) {
                co_return BodyResult(boost::system::in_place_error, ec.message());
            }
        }
        parser.body_limit(limit);
        auto [ec, n] =
            co_await bhttp::async_read(socket_, buffer_, parser, as_tuple(use_awaitable));
        if (ec) {
            // A body limit or a framing error leaves the client's stream open.
            input_ended_ =
                ec == bhttp::error::partial_message ||
                ec.category() != bhttp::make_error_code(bhttp::error::body_limit).category();
            co_return BodyResult(boost::system::in_place_error, ec.message());
        }
    }
    consumed_.notify();
    co_return BodyResult(boost::system::in_place_value, std::move(parser.get().body()));
}

asio::awaitable<Outcome> Http1Session::respond(Request& request, bool keep_alive, bool http10) {
    Response response = co_await handler_(request);
    const bool forbid_body = forbids_body(request.head.method, response.status);
    // A body left unread makes the rest of the stream unusable for a next request.
    bool close = !keep_alive || !parser_->is_done() || control_.draining();

    if (!response.stream) {
        write_head(response, !status_has_no_body(response.status), false, close, http10);
        boost::system::error_code ec;
        if (forbid_body) {
            std::tie(ec, std::ignore) =
                co_await asio::async_write(socket_, asio::buffer(head_), as_tuple(use_awaitable));
        } else {
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                                      asio::buffer(response.body)};
            std::tie(ec, std::ignore) =
                co_await asio::async_write(socket_, buffers, as_tuple(use_awaitable));
        }
        if (ec) {
            co_return Outcome::gone;
        }
        co_return close ? Outcome::close : Outcome::keep_alive;
    }

    if (forbid_body) {
        // Pulled to its end before the head goes out, so a client that leaves once it has the
        // head does not cut the exchange short.
        co_await drain_body(*response.stream);
    }
    // An HTTP/1.0 client gets the streamed body delimited by the end of the connection.
    const bool chunked = !forbid_body && !http10;
    if (!forbid_body && http10) {
        close = true;
    }
    write_head(response, false, chunked, close, http10);
    if (forbid_body) {
        auto [ec, n] =
            co_await asio::async_write(socket_, asio::buffer(head_), as_tuple(use_awaitable));
        if (ec) {
            co_return Outcome::gone;
        }
    } else if (co_await relay(*response.stream, chunked) == Outcome::gone) {
        co_return Outcome::gone;
    }
    co_return close ? Outcome::close : Outcome::keep_alive;
}

// Sends the head, then the body as it comes. What has arrived together goes out in one write: the
// head with the first chunk when it is there already, a chunk with the end behind it, so a whole
// body read at once leaves in one system call instead of three. The head never waits for a chunk.
asio::awaitable<Outcome> Http1Session::relay(BodySource& source, bool chunked) {
    static constexpr std::string_view crlf = "\r\n";
    static constexpr std::string_view last_chunk = "0\r\n\r\n";
    // Bounded, so a source that always has more still hands its chunks over in turn.
    static constexpr std::size_t kMostChunks = 8;
    std::array<std::string, kMostChunks> chunks;
    std::array<std::array<char, 20>, kMostChunks> size_lines;
    std::vector<asio::const_buffer> buffers;
    bool head_sent = false;
    for (;;) {
        std::optional<BodyItem> item = source.next_ready();
        if (!item) {
            if (!head_sent) {
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head_),
                                                          as_tuple(use_awaitable));
                if (ec) {
                    co_return Outcome::gone;
                }
                head_sent = true;
            }
            item = co_await source.next();
        }
        std::size_t count = 0;
        enum class Stop { more, end, failed } stop = Stop::more;
        for (;;) {
            if (auto* chunk = std::get_if<std::string>(&*item)) {
                if (!chunk->empty()) {
                    chunks[count++] = std::move(*chunk);
                }
            } else {
                stop = std::holds_alternative<BodyEnd>(*item) ? Stop::end : Stop::failed;
            }
            if (stop != Stop::more || count == kMostChunks) {
                break;
            }
            item = source.next_ready();
            if (!item) {
                break;
            }
        }

        buffers.clear();
        if (!head_sent) {
            buffers.push_back(asio::buffer(head_));
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (chunked) {
                char* line = size_lines[i].data();
                auto [end, err] =
                    std::to_chars(line, line + size_lines[i].size() - 2, chunks[i].size(), 16);
                *end++ = '\r';
                *end++ = '\n';
                buffers.push_back(asio::buffer(line, static_cast<std::size_t>(end - line)));
                buffers.push_back(asio::buffer(chunks[i]));
                buffers.push_back(asio::buffer(crlf));
            } else {
                buffers.push_back(asio::buffer(chunks[i]));
            }
        }
        // A failed upstream body must reach the client cut off: no terminating chunk.
        if (stop == Stop::end && chunked) {
            buffers.push_back(asio::buffer(last_chunk));
        }
        if (!buffers.empty()) {
            auto [ec, n] = co_await asio::async_write(socket_, buffers, as_tuple(use_awaitable));
            if (ec) {
                co_return Outcome::gone;
            }
            head_sent = true;
        }
        // Written: a stream that now waits for its next chunk holds none of these.
        for (std::size_t i = 0; i < count; ++i) {
            chunks[i] = std::string();
        }
        if (stop == Stop::end) {
            co_return Outcome::keep_alive;
        }
        if (stop == Stop::failed) {
            co_return Outcome::gone;
        }
    }
}

void Http1Session::write_head(const Response& response, bool content_length, bool chunked,
                              bool close, bool http10) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(response.status);
    head_ += ' ';
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(response.status));
    if (bhttp::int_to_status(response.status) != bhttp::status::unknown) {
        head_.append(reason.data(), reason.size());
    }
    head_ += "\r\n";
    for (const auto& [name, value] : response.headers) {
        head_ += name;
        head_ += ": ";
        head_ += value;
        head_ += "\r\n";
    }
    if (content_length) {
        head_ += "content-length: ";
        head_ += std::to_string(response.body.size());
        head_ += "\r\n";
    }
    if (chunked) {
        head_ += "transfer-encoding: chunked\r\n";
    }
    if (close) {
        head_ += "connection: close\r\n";
    } else if (http10) {
        head_ += "connection: keep-alive\r\n";
    }
    head_ += "\r\n";
}

// Keeps a read pending once the request body has been read, so that a client that hangs up is
// noticed while the upstream is silent. Returns when the client has gone.
asio::awaitable<void> Http1Session::watch_hangup() {
    co_await consumed_.wait();
    for (;;) {
        if (buffer_.size() >= pipelined_limit) {
            Event never(socket_.get_executor());
            co_await never.wait();
        }
        auto [ec, n] =
            co_await socket_.async_read_some(buffer_.prepare(4096), as_tuple(use_awaitable));
        if (ec) {
            // The read may have completed just as the response finished and cancelled it.
            input_ended_ = ec != asio::error::operation_aborted;
            co_return;
        }
        buffer_.commit(n);
    }
}

asio::awaitable<void> Http1Session::linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (input_ended_) {
        co_return;  // the client sends nothing more
    }
    asio::steady_timer timer(socket_.get_executor(), linger_time);
    using namespace asio::experimental::awaitable_operators;
    co_await (discard_input() || timer.async_wait(as_tuple(use_awaitable)));
}

asio::awaitable<void> Http1Session::discard_input() {
    std::array<char, 16384> sink;
    for (;;) {
        auto [ec, n] =
            co_await socket_.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        if (ec) {
            co_return;
        }
    }
}

asio::awaitable<void> Http1Session::write_simple(std::string_view status_line) {
    head_ = "HTTP/1.1 ";
    head_ += status_line;
    head_ += "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(head_), as_tuple(use_awaitable));
    co_await linger();
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket& socket, std::string_view initial,
                                  const Handler& handler, ConnectionControl& control) {
    Http1Session session(socket, initial, handler, control);
    co_await session.run();
}

}  // namespace fernmill::http
