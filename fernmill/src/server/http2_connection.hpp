// HTTP/2 with prior knowledge connections of the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "fernmill/http_server.hpp"

namespace fernmill::http {

// Serves one connection until it closes. `initial` holds the bytes already read from the socket.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket,
                                         std::string_view initial, const Handler& handler,
                                         ConnectionControl& control);

}  // namespace fernmill::http
