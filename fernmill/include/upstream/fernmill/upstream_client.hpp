// The upstream HTTP client: one per server instance, shared by all its requests, with pooled
// connections, a 30 s connect timeout as its only timeout, no redirects, HTTP/2 by ALPN, proxies
// from the environment only, and the system's public root certificates. Only http and https
// addresses are accepted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fernmill/body.hpp"
#include "fernmill/headers.hpp"

namespace fernmill {

struct UpstreamRequest {
    std::string method;
    std::string url;                                           // absolute http or https address
    std::vector<std::pair<std::string, std::string>> headers;  // sent as they are, in order
    std::string body;                                          // one complete body (may be empty)
};

// A response whose head has arrived. Destroying it abandons the transfer at once.
class UpstreamResponse {
  public:
    virtual ~UpstreamResponse() = default;

    virtual std::uint16_t status() const = 0;
    virtual const HeaderMap& headers() const = 0;

    // The next body item, as soon as the upstream delivers it; after BodyEnd or BodyError no
    // further call is made. Bytes that arrived while no call was pending come as one chunk; past
    // a small bound the transfer is paused rather than buffered. Cancellable: a cancelled wait
    // abandons the transfer and throws system_error(operation_aborted), like any Asio operation.
    virtual boost::asio::awaitable<BodyItem> next() = 0;

    // The next body item when it has arrived already, as `next` would give it; nothing otherwise.
    virtual std::optional<BodyItem> next_ready() = 0;
};

class UpstreamClient {
  public:
    virtual ~UpstreamClient() = default;

    // Builds a client whose transfers run on `executor`'s threads, so that a chunk goes from the
    // upstream's socket to its consumer without a switch of threads. Destroying the client ends
    // the transfers still running at once, with a body error. The executor's context must outlive
    // the client and every response it gave. The error is the client library's own text.
    static boost::system::result<std::shared_ptr<UpstreamClient>, std::string> create(
        boost::asio::any_io_executor executor);

    // Sends the request and waits for the response head. The error text describes the failure
    // (the caller masks addresses in it). Cancellable: a cancelled wait abandons the transfer and
    // throws system_error(operation_aborted). Safe to call from any thread, concurrently.
    // (g++ 12 miscompiles a braced temporary inside a co_await expression: pass a named request.)
    virtual boost::asio::awaitable<
        boost::system::result<std::unique_ptr<UpstreamResponse>, std::string>>
    send(UpstreamRequest request) = 0;
};

}  // namespace fernmill
