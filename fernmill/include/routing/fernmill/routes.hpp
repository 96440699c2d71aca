// Where a proxied request goes: the configuration records, the default route table, the lookup
// and the address joining rule.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fernmill/headers.hpp"

namespace fernmill {

struct Route {
    std::string prefix;    // one path segment; surrounding slashes are ignored when matching
    std::string upstream;  // base address of the route's requests

    friend bool operator==(const Route&, const Route&) = default;
};

struct ProxyConfig {
    std::string bind;
    std::uint16_t port = 0;
    std::vector<Route> routes;

    friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The 15 default routes, freshly built on every call.
std::vector<Route> default_routes();

// bind "127.0.0.1", port 8787, the default routes.
ProxyConfig default_config();

// The route list of a running server. Readers (one lookup or one listing each) and the single
// writer (`replace`) hold the lock only for a short scan or a swap, never across a wait.
class RouteTable {
  public:
    explicit RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

    // Runs `f(const std::vector<Route>&)` under the read lock.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(routes_);
    }

    // Swaps the whole list under the write lock.
    void replace(std::vector<Route> routes);

  private:
    mutable std::shared_mutex mutex_;
    std::vector<Route> routes_;
};

// The result of a lookup.
struct UpstreamTarget {
    // The matched prefix as stored; absent when the header decided.
    std::optional<std::string> route;
    std::string url;  // the full address to send the request to, unmasked
};

// Picks the upstream from a usable `x-upstream-base` header, else from the first path segment.
// `path` excludes the query; `query` is the text after the first "?", when there is one.
std::optional<UpstreamTarget> resolve_upstream(const RouteTable& table, const HeaderMap& headers,
                                               std::string_view path,
                                               std::optional<std::string_view> query);

// base without trailing "/", then the path (with a leading "/" inserted), then "?" and the query.
std::string join_url(std::string_view base, std::string_view path,
                     std::optional<std::string_view> query);

// One line per route, "/{prefix} -> {upstream}", in table order.
std::vector<std::string> route_listing(const RouteTable& table);

}  // namespace fernmill
