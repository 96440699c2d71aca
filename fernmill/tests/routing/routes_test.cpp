/*
 * Tests the route table that maps a request to an upstream address. Resolution first looks at the
 * x-upstream-base header and uses its first value as the base when its bytes are usable. Otherwise
 * the first path segment is compared against each route prefix with its slashes trimmed, and the
 * first match wins. join_url then glues that route's upstream to the rest of the path and the
 * query. The tests also pin the fifteen default routes, the default bind address and port, the
 * listing format and wholesale replacement of the table.
 */
#include "fernmill/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fernmill {
namespace {

using Query = std::optional<std::string_view>;

// Appends each pair in order, so repeated names keep every value; the first-value test depends on
// this.
HeaderMap headers_of(std::vector<std::pair<std::string, std::string>> entries) {
    HeaderMap m;
    for (const auto& [name, value] : entries) {
        m.append(name, value);
    }
    return m;
}

TEST(DefaultRoutes, AreTheFifteenProvidersInOrder) {
    std::vector<Route> want = {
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
    // Compared as whole vectors, so both the order and each upstream string must match exactly.
    EXPECT_EQ(default_routes(), want);
}

// Each result is independent: changing a's first upstream and dropping its last entry leaves b and
// a fresh call unchanged.
TEST(DefaultRoutes, EachCallBuildsAnIndependentList) {
    std::vector<Route> a = default_routes();
    std::vector<Route> b = default_routes();
    EXPECT_EQ(a, b);
    a[0].upstream = "http://changed";
    a.pop_back();
    EXPECT_EQ(b.size(), 15u);
    EXPECT_EQ(b[0].upstream, "https://api.openai.com");
    EXPECT_EQ(default_routes(), b);
}

TEST(DefaultConfig, ListensOnLoopback8787WithTheDefaultRoutes) {
    ProxyConfig c = default_config();
    EXPECT_EQ(c.bind, "127.0.0.1");
    EXPECT_EQ(c.port, 8787);
    EXPECT_EQ(c.routes, default_routes());
}

struct JoinCase {
    std::string_view base;
    std::string_view path;
    Query query;
    std::string_view want;
};

TEST(JoinUrl, FollowsTheJoiningRule) {
    // Trailing slashes of the base are dropped, one slash is put before a path that lacks one, and
    // an empty path adds nothing. A query, even an empty one, adds a question mark. The path is
    // neither normalised nor decoded, the base is not checked, and a base made only of slashes
    // trims to empty.
    const JoinCase cases[] = {
        {"http://h", "/a", std::nullopt, "http://h/a"},
        {"http://h/", "/a", std::nullopt, "http://h/a"},
        {"http://h///", "/a", std::nullopt, "http://h/a"},
        {"http://h/", "", std::nullopt, "http://h"},
        {"http://h//", "", std::nullopt, "http://h"},
        {"http://h", "a/b", std::nullopt, "http://h/a/b"},
        {"http://h", "/", std::nullopt, "http://h/"},
        {"http://h", "//x", std::nullopt, "http://h//x"},
        {"http://h", "/a", "", "http://h/a?"},
        {"http://h", "", "k=1", "http://h?k=1"},
        {"http://h", "/a%2Fb/../c", "x=%20&y", "http://h/a%2Fb/../c?x=%20&y"},
        {"", "/a", "q", "/a?q"},
        {"", "", std::nullopt, ""},
        {"/", "", std::nullopt, ""},
        {"not an address", "p", std::nullopt, "not an address/p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_url(c.base, c.path, c.query), c.want)
            << "base=" << c.base << " path=" << c.path;
    }
}

// Expected outcome of one resolution: route is the prefix as stored, or nullopt for a header
// route, and url is the joined address.
struct ResolveCase {
    std::string_view path;
    Query query;
    std::optional<std::string> route;  // nullopt with empty url: no route at all
    std::string url;
};

// Tells three outcomes apart: no resolution when both route and url are empty, a header route when
// only the route is absent, and a prefix route otherwise.
void expect_resolves(const RouteTable& table, const HeaderMap& headers, const ResolveCase& c) {
    auto got = resolve_upstream(table, headers, c.path, c.query);
    if (c.url.empty() && !c.route) {
        EXPECT_FALSE(got.has_value()) << c.path << " -> " << (got ? got->url : "");
        return;
    }
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(got->route, c.route) << c.path;
    EXPECT_EQ(got->url, c.url) << c.path;
}

TEST(ResolveUpstream, RoutesByTheFirstPathSegment) {
    RouteTable table(default_routes());
    const std::string b = "https://api.openai.com";
    // Leading slashes before the segment are skipped and the slashes after it are kept, so
    // //openai//x gives the base plus //x. Matching is case-sensitive, an escaped slash is not a
    // separator, and only the first segment is tried, so /unknown/openai fails.
    const ResolveCase cases[] = {
        {"/openai/models", std::nullopt, "openai", b + "/models"},
        {"/openai", std::nullopt, "openai", b},
        {"/openai/", std::nullopt, "openai", b + "/"},
        {"//openai//x", std::nullopt, "openai", b + "//x"},
        {"/openai/x", "key=1", "openai", b + "/x?key=1"},
        {"/openai/x", "", "openai", b + "/x?"},
        {"openai/x", std::nullopt, "openai", b + "/x"},
        {"/anthropic/v1/messages", std::nullopt, "anthropic",
         "https://api.anthropic.com/v1/messages"},
        {"/groq/v1/chat/completions", std::nullopt, "groq",
         "https://api.groq.com/openai/v1/chat/completions"},
        {"/ollama/api/chat", std::nullopt, "ollama", "http://127.0.0.1:11434/api/chat"},
        {"/OpenAI/x", std::nullopt, std::nullopt, ""},
        {"/", std::nullopt, std::nullopt, ""},
        {"", std::nullopt, std::nullopt, ""},
        {"/openai%2Fx", std::nullopt, std::nullopt, ""},
        {"/unknown/openai", std::nullopt, std::nullopt, ""},
    };
    HeaderMap none;
    for (const auto& c : cases) {
        expect_resolves(table, none, c);
    }
}

TEST(ResolveUpstream, MatchesStoredPrefixesWithSlashesTrimmedButReportsThemAsStored) {
    RouteTable table({
        {"/openai/", "http://a"},
        {"in/ner", "http://inner"},
        {"dup", "http://first"},
        {"/dup", "http://second"},
        {"trail", "http://t///"},
    });
    const ResolveCase cases[] = {
        {"/openai/v1", std::nullopt, "/openai/", "http://a/v1"},
        {"/in/ner/x", std::nullopt, std::nullopt, ""},
        {"/in", std::nullopt, std::nullopt, ""},
        {"/dup/x", std::nullopt, "dup", "http://first/x"},
        {"/trail/x", std::nullopt, "trail", "http://t/x"},
        {"/trail", std::nullopt, "trail", "http://t"},
        {"/", std::nullopt, std::nullopt, ""},
    };
    HeaderMap none;
    for (const auto& c : cases) {
        expect_resolves(table, none, c);
    }
}

TEST(ResolveUpstream, EmptyOrSlashOnlyPrefixMatchesTheRootPath) {
    // Each of these prefixes trims to empty, which matches only an empty first segment: paths of
    // nothing but slashes resolve to the root upstream, while /x does not.
    for (std::string prefix : {"", "/", "///"}) {
        RouteTable table({{"openai", "http://o"}, {prefix, "http://root/"}});
        HeaderMap none;
        for (std::string_view path : {"/", "", "///"}) {
            expect_resolves(table, none, {path, std::nullopt, prefix, "http://root"});
        }
        expect_resolves(table, none, {"//", "q", prefix, "http://root?q"});
        expect_resolves(table, none, {"/x", std::nullopt, std::nullopt, ""});
    }
}

TEST(ResolveUpstream, UsableUpstreamBaseHeaderWinsOverThePrefix) {
    RouteTable table(default_routes());
    struct HeaderCase {
        std::string value;
        std::string_view path;
        Query query;
        std::string url;
    };
    // The header base is used as given, with no trimming of spaces or tabs and no check of the
    // scheme. The whole path, /openai included, is appended and no route is reported. An empty
    // value still counts as usable and leaves a URL with no host.
    const HeaderCase cases[] = {
        {"http://my.host/base/", "/chat/completions", std::nullopt,
         "http://my.host/base/chat/completions"},
        {"http://my.host", "/openai/v1/models", "a=b", "http://my.host/openai/v1/models?a=b"},
        {"", "/openai/x", "q", "/openai/x?q"},
        {" http://h \t", "/p", std::nullopt, " http://h \t/p"},
        {"ftp://anything ~", "/", std::nullopt, "ftp://anything ~/"},
    };
    for (const auto& c : cases) {
        HeaderMap h = headers_of({{"X-Upstream-Base", c.value}});
        auto got = resolve_upstream(table, h, c.path, c.query);
        ASSERT_TRUE(got.has_value()) << c.value;
        EXPECT_EQ(got->route, std::nullopt) << c.value;
        EXPECT_EQ(got->url, c.url) << c.value;
    }
}

TEST(ResolveUpstream, UpstreamBaseWithOtherBytesFallsBackToThePrefix) {
    RouteTable table(default_routes());
    // Bytes at or above 0x80 and control bytes, carriage return, line feed, delete and NUL among
    // them, make the value unusable. The last string is built with an explicit length so the NUL
    // stays inside it.
    for (std::string value :
         {std::string("http://h\x80"), std::string("http://\xc3\xa9"), std::string("http://h\r"),
          std::string("http://h\n"), std::string("http://h\x7f"), std::string("http://h\x01"),
          std::string("http://h\0x", 9)}) {
        // The lower-case name finds the header just as the capitalised one does, so the lookup
        // ignores case.
        HeaderMap h = headers_of({{"x-upstream-base", value}});
        expect_resolves(table, h,
                        {"/openai/x", std::nullopt, "openai", "https://api.openai.com/x"});
        expect_resolves(table, h, {"/nothing/x", std::nullopt, std::nullopt, ""});
    }
}

TEST(ResolveUpstream, UsesTheFirstUpstreamBaseValue) {
    RouteTable table(default_routes());
    HeaderMap h =
        headers_of({{"x-upstream-base", "http://first"}, {"x-upstream-base", "http://second"}});
    // With two usable values, the first one supplies the base.
    expect_resolves(table, h, {"/p", std::nullopt, std::nullopt, "http://first/p"});
    // An unusable first value falls back to the prefix even when a later one is usable.
    HeaderMap bad = headers_of({{"x-upstream-base", "\x80"}, {"x-upstream-base", "http://second"}});
    expect_resolves(table, bad, {"/openai", std::nullopt, "openai", "https://api.openai.com"});
}

TEST(RouteListing, OneLinePerRouteInTableOrder) {
    // Each line is a slash, the prefix as stored, an arrow and the upstream, so /openai/ lists as
    // //openai/. Duplicate prefixes are all listed even though only the first can match.
    RouteTable table({{"/openai/", "http://a"}, {"dup", "http://first"}, {"dup", "http://second"}});
    std::vector<std::string> want = {"//openai/ -> http://a", "/dup -> http://first",
                                     "/dup -> http://second"};
    EXPECT_EQ(route_listing(table), want);
    EXPECT_EQ(route_listing(RouteTable(default_routes())).front(),
              "/openai -> https://api.openai.com");
}

TEST(RouteTable, ReplaceSwapsTheWholeList) {
    RouteTable table(default_routes());
    // replace drops every earlier route, defaults included, rather than adding to them.
    table.replace({{"mine", "http://mine"}});
    HeaderMap none;
    expect_resolves(table, none, {"/openai/x", std::nullopt, std::nullopt, ""});
    expect_resolves(table, none, {"/mine/x", std::nullopt, "mine", "http://mine/x"});
    EXPECT_EQ(route_listing(table), std::vector<std::string>{"/mine -> http://mine"});

    // An empty table resolves no prefix path and lists nothing.
    table.replace({});
    expect_resolves(table, none, {"/mine/x", std::nullopt, std::nullopt, ""});
    EXPECT_TRUE(route_listing(table).empty());
    // The header route does not need the table.
    HeaderMap h = headers_of({{"x-upstream-base", "http://h"}});
    expect_resolves(table, h, {"/mine/x", std::nullopt, std::nullopt, "http://h/mine/x"});
}

}  // namespace
}  // namespace fernmill
