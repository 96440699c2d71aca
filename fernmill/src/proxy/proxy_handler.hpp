// The request handler that every request of a running server goes through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fernmill/http_server.hpp"
#include "fernmill/proxy.hpp"

namespace fernmill {

// Routes the request, reads its body, forwards it upstream and answers with the upstream's
// status, headers and streamed body, or with an error reply: 404 (no route), 413 (body
// unreadable or too long), 502 (upstream request failed), 500 (reply could not be built).
// Cancelling it (the client went away) abandons the upstream request.
boost::asio::awaitable<http::Response> proxy_handler(std::shared_ptr<ProxyShared> shared,
                                                     http::Request& request);

// status, content type "application/json", body {"error":{"message":...,"type":"tarnwick"}}.
http::Response error_response(std::uint16_t status, std::string_view message);

}  // namespace fernmill
