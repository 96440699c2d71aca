#include "proxy_handler.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "capture_stream.hpp"
#include "fernmill/capture.hpp"
#include "fernmill/json_syntax.hpp"
#include "fernmill/mask.hpp"
#include "fernmill/text.hpp"
#include "fernmill/upstream_client.hpp"

namespace fernmill {
namespace {

namespace asio = boost::asio;

// Headers that describe one connection, not the message; neither side's are passed on.
constexpr std::array<std::string_view, 9> hop_by_hop_headers{"connection",
                                                             "keep-alive",
                                                             "proxy-connection",
                                                             "proxy-authenticate",
                                                             "proxy-authorization",
                                                             "te",
                                                             "trailer",
                                                             "transfer-encoding",
                                                             "upgrade"};

bool is_hop_by_hop(std::string_view name) {
    return std::find(hop_by_hop_headers.begin(), hop_by_hop_headers.end(), name) !=
           hop_by_hop_headers.end();
}

// Besides those, the ones the upstream client writes itself, and our own routing header.
bool forwarded_upstream(std::string_view name) {
    return !is_hop_by_hop(name) && name != "host" && name != "content-length" &&
           name != "accept-encoding" && name != "x-upstream-base";
}

// Besides those, the length, which the server's own framing replaces.
bool relayed_to_client(std::string_view name) {
    return !is_hop_by_hop(name) && name != "content-length";
}

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += lines[i];
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty() || from == to) {
        return text;
    }
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> forwarded_headers(const HeaderMap& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(headers.size() + 1);
    for (const auto& [name, value] : headers) {
        if (forwarded_upstream(name)) {
            out.emplace_back(name, value);
        }
    }
    // An uncompressed body, whatever the client asked for.
    out.emplace_back("accept-encoding", "identity");
    return out;
}

// A send that ended because the client went away is no upstream failure.
asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace

http::Response error_response(std::uint16_t status, std::string_view message) {
    http::Response response(status);
    response.headers.emplace_back("content-type", "application/json");
    // The message may quote any bytes of a path or a library's text.
    response.body = "{\"error\":{\"message\":";
    write_json_string(response.body, decode_lossy(message));
    response.body += ",\"type\":\"tarnwick\"}}";
    return response;
}

asio::awaitable<http::Response> proxy_handler(std::shared_ptr<ProxyShared> shared,
                                              http::Request& request) {
    // Every time figure of the exchange counts from here.
    const Clock::time_point start = Clock::now();
    const http::RequestHead& head = request.head;
    const http::Target target = http::split_target(head.target);

    auto upstream = resolve_upstream(shared->routes, head.headers, target.path, target.query);
    if (!upstream) {
        std::string listing = join(route_listing(shared->routes), ", ");
        co_return error_response(404, "No route for '" + std::string(target.path) +
                                          "'. Prefix the path with a route, or send an "
                                          "'x-upstream-base' header. Routes: " +
                                          listing);
    }

    auto body = co_await request.body.read_all(http::max_request_body);
    if (!body) {
        co_return error_response(413, "could not read request body: " + body.error());
    }

    // Paths and queries can carry any bytes; records and messages hold text.
    const std::string masked_url = mask_query(decode_lossy(upstream->url));
    // The request as it arrived.
    RequestInfo info{head.method, decode_lossy(target.path), masked_url, header_pairs(head.headers),
                     *body,       std::move(upstream->route)};
    Capture capture = begin_exchange(shared->store, std::move(info), start);

    // A named request: g++ 12 mishandles a temporary argument of a coroutine call.
    UpstreamRequest forwarded{head.method, upstream->url, forwarded_headers(head.headers),
                              std::move(*body)};
    auto sent = co_await shared->client->send(std::move(forwarded));
    co_await throw_if_cancelled();
    if (!sent) {
        // The client's description may quote the address; only its masked form goes anywhere.
        std::string message = "upstream request to " + masked_url +
                              " failed: " + replace_all(sent.error(), upstream->url, masked_url);
        capture.finish(capture_end::Failed{decode_lossy(message)});
        co_return error_response(502, message);
    }

    std::unique_ptr<UpstreamResponse> response = std::move(*sent);
    capture.on_response_headers(response->status(), header_pairs(response->headers()));
    http::Response reply(response->status());
    for (const auto& [name, value] : response->headers()) {
        if (!relayed_to_client(name)) {
            continue;
        }
        if (auto added = reply.add_header(name, value); !added) {
            co_return error_response(500, added.error());  // the dropped capture ends "cancelled"
        }
    }
    reply.stream = std::make_unique<CaptureStream>(std::move(capture), std::move(response));
    co_return reply;
}

}  // namespace fernmill
