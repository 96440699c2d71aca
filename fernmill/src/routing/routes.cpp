/*
 * Maps an incoming request to an upstream URL. A request header naming a base URL wins. Otherwise
 * the first path segment is compared with the route prefixes in a RouteTable, which guards its
 * list with a mutex and lends it to callbacks through read. join_url builds the final URL, and
 * route_listing renders the table as text.
 */
#include "fernmill/routes.hpp"

#include "fernmill/text.hpp"

#include <mutex>
#include <utility>

namespace fernmill {
namespace {

constexpr std::string_view kUpstreamBaseHeader = "x-upstream-base";

// Strips every leading and trailing slash, so the prefixes "/openai/" and "openai" both match the
// segment "openai".
std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == '/') {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::vector<Route> default_routes() {
    return {
        {"openai", "https://api.openai.com"},
        {"anthropic", "https://api.anthropic.com"},
        {"gemini", "https://generativelanguage.googleapis.com"},
        {"openrouter", "https://openrouter.ai/api"},
        {"groq", "https://api.groq.com/openai"},
        {"mistral", "https://api.mistral.ai"},
        {"deepseek", "https://api.deepseek.com"},
        {"xai", "https://api.x.ai"},
        {"together", "https://api.together.xyz"},
        {"fireworks", "https://api.fireworks.ai/inference"},
        {"cerebras", "https://api.cerebras.ai"},
        {"perplexity", "https://api.perplexity.ai"},
        {"cohere", "https://api.cohere.ai/compatibility"},
        {"ollama", "http://127.0.0.1:11434"},
        {"lmstudio", "http://127.0.0.1:1234"},
    };
}

ProxyConfig default_config() {
    return ProxyConfig{.bind = "127.0.0.1", .port = 8787, .routes = default_routes()};
}

void RouteTable::replace(std::vector<Route> routes) {
    {
        std::unique_lock lock(mutex_);
        // After the swap the parameter holds the previous routes, so the critical section is only
        // the exchange.
        routes_.swap(routes);
    }
    // The old list is released here, after the lock.
}

std::optional<UpstreamTarget> resolve_upstream(const RouteTable& table, const HeaderMap& headers,
                                               std::string_view path,
                                               std::optional<std::string_view> query) {
    // The header is used only when its value is visible ASCII; any other value falls through to
    // prefix routing. A target taken from the header carries no route name.
    if (const std::string* base = headers.find(kUpstreamBaseHeader);
        base != nullptr && is_visible_ascii(*base)) {
        return UpstreamTarget{.route = std::nullopt, .url = join_url(*base, path, query)};
    }

    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    std::string_view segment = rest;
    std::string_view remainder;
    // For "/openai/v1/chat" the segment is "openai" and the remainder is "/v1/chat". For "/openai"
    // the remainder is empty and the URL is the bare upstream, plus any query.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        segment = rest.substr(0, slash);
        remainder = rest.substr(slash);
    }

    return table.read([&](const std::vector<Route>& routes) -> std::optional<UpstreamTarget> {
        // The first route in table order whose trimmed prefix matches wins, so a later route with
        // the same prefix is never reached.
        for (const Route& route : routes) {
            if (trim_slashes(route.prefix) == segment) {
                return UpstreamTarget{.route = route.prefix,
                                      .url = join_url(route.upstream, remainder, query)};
            }
        }
        return std::nullopt;
    });
}

std::string join_url(std::string_view base, std::string_view path,
                     std::optional<std::string_view> query) {
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    std::string url;
    // Reserves room for a slash that may go before the path, plus the '?' when a query is present.
    // A query that is present but empty still yields a trailing '?'.
    url.reserve(base.size() + path.size() + (query ? query->size() + 2 : 1));
    url.append(base);
    if (!path.empty()) {
        if (path.front() != '/') {
            url.push_back('/');
        }
        url.append(path);
    }
    if (query) {
        url.push_back('?');
        url.append(*query);
    }
    return url;
}

std::vector<std::string> route_listing(const RouteTable& table) {
    return table.read([](const std::vector<Route>& routes) {
        std::vector<std::string> lines;
        lines.reserve(routes.size());
        for (const Route& route : routes) {
            std::string line;
            line.reserve(route.prefix.size() + route.upstream.size() + 5);
            line.append("/").append(route.prefix).append(" -> ").append(route.upstream);
            lines.push_back(std::move(line));
        }
        return lines;
    });
}

}  // namespace fernmill
