// The HTTP server's view of one exchange, shared by the HTTP/1.1 and HTTP/2 connections: a request
// head with a body reader, and a response head with either a complete body or a body source that
// the connection pulls chunk by chunk. Everything of one connection runs on that connection's
// strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fernmill/body.hpp"
#include "fernmill/headers.hpp"
#include "fernmill/http_message.hpp"

namespace fernmill::http {

// The largest request body a handler reads.
inline constexpr std::size_t max_request_body = 64 * 1024 * 1024;

struct RequestHead {
    std::string method;
    std::string target;  // the HTTP/1.1 request target, or the HTTP/2 :path
    HeaderMap headers;
};

// The whole body, or why it could not be read.
using BodyResult = boost::system::result<std::string, std::string>;

// The request body as it arrives. Reading it is the handler's choice: a handler that answers
// without reading leaves the connection to discard or refuse the rest.
class BodyReader {
  public:
    virtual ~BodyReader() = default;

    // Reads the whole body; fails as soon as more than `limit` bytes have arrived, or when the
    // client's stream breaks off. Called at most once.
    virtual boost::asio::awaitable<BodyResult> read_all(std::size_t limit) = 0;
};

struct Request {
    RequestHead head;
    BodyReader& body;
};

// A streamed response body. The connection asks for more only once what it wrote before has been
// handed to the client's socket (taking at most a few items that are there already, to write them
// together), so a slow client slows the source down. Destroying a
// source before it reported its end means the client went away (or the reply was abandoned):
// that is the one place where the source learns it.
class BodySource {
  public:
    virtual ~BodySource() = default;

    // The next chunk, the clean end, or a failure (the connection then aborts the response).
    virtual boost::asio::awaitable<BodyItem> next() = 0;

    // The next item when it is already there, without waiting; what `next` would have given.
    // Lets the connection send the items that arrived together in one write.
    virtual std::optional<BodyItem> next_ready() { return std::nullopt; }
};

class Response {
  public:
    explicit Response(std::uint16_t status) : status(status) {}

    // Adds one header; refuses a name that is not a token or a value holding a control byte
    // (CR, LF, NUL, ...), which neither HTTP version can carry. The error describes the refusal.
    boost::system::result<void, std::string> add_header(std::string_view name,
                                                        std::string_view value);

    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
    std::string body;                    // a complete body, sent with its length
    std::unique_ptr<BodySource> stream;  // when set, the body is streamed instead
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Pulls a body that HTTP forbids to send to its end, so that its exchange ends normally.
boost::asio::awaitable<void> drain_body(BodySource& source);

// Path and query of a request target: origin-form ("/p?q"), absolute-form ("http://h/p?q", an
// empty path giving "/"), "*", or authority-form (no path).
struct Target {
    std::string_view path;
    std::optional<std::string_view> query;
};
Target split_target(std::string_view target);

// A wake-up for one coroutine waiting on a strand. A notify that comes before the wait is kept.
class Event {
  public:
    explicit Event(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    void notify() {
        set_ = true;
        timer_.cancel();
    }

    // Forgets a notify that nobody waited for.
    void reset() { set_ = false; }

    // Returns once notified; throws operation_aborted when the waiting coroutine is cancelled.
    boost::asio::awaitable<void> wait();

  private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

// A connection as the server's shutdown sees it. `drain` may be called from any thread; the rest
// belongs to the connection's strand.
class ConnectionControl : public std::enable_shared_from_this<ConnectionControl> {
  public:
    explicit ConnectionControl(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // Asks the connection to finish the exchanges in flight and close; an idle one closes at once.
    void drain();

    bool draining() const { return draining_; }

    // Runs `f` on the strand when draining begins (at once when it has begun). An empty function
    // removes the hook.
    void on_drain(std::function<void()> f);

  private:
    boost::asio::any_io_executor strand_;
    bool draining_ = false;
    std::function<void()> on_drain_;
};

// Reads the first bytes, picks HTTP/2 when they are the HTTP/2 preface and HTTP/1.1 at the first
// byte that differs from it, and serves the connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Handler> handler,
                                              std::shared_ptr<ConnectionControl> control);

}  // namespace fernmill::http
