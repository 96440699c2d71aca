// The request handler through a real server on loopback: routing, forwarding, relaying and the
// error replies, over HTTP/1.1 and HTTP/2 with prior knowledge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback.hpp"

namespace fernmill::testing {
namespace {

// Response head the upstream sends before any event; chunked transfer encoding lets each event go
// out as its own chunk without a total length.
const std::string sse_head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// Two data events, a comment line and the end marker. The second event holds a JSON unicode
// escape, so the relayed bytes must match exactly.
const std::vector<std::string> sse_events = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n",
    ": keep-alive comment\n\n",
    "data: [DONE]\n\n",
};

// Concatenates the parts in order, giving the body a client should hold once every event has
// arrived; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += p;
    }
    return out;
}

// Builds a full HTTP/1.1 reply whose content-length is taken from the body. For example, 200,
// "OK", no headers and body "ok" give a head ending in "content-length: 2", a blank line, then
// "ok". Headers are written in the given order, repeated names included.
std::string respond_with(std::uint16_t status, std::string_view reason, const Pairs& headers,
                         std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [n, v] : headers) {
        out += n + ": " + v + "\r\n";
    }
    out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// Streams the events, each only after the client has received everything before it.
struct SlowStream {
    Signal client_has;  // posted once per complete event the client holds
    Signal upstream_done;
    // Set when the client did not catch up before the next event was due; the tests expect it to
    // stay false.
    std::atomic<bool> stalled{false};

    // Writes the head, then one chunk per event, and after each chunk waits until the client
    // reports holding it. Event i+1 therefore leaves only after the proxy has delivered event i.
    // The closing chunk and upstream_done are still sent after a stall, so the exchange ends
    // either way.
    void serve(UpstreamConnection& c) {
        c.write(sse_head);
        for (std::size_t i = 0; i < sse_events.size(); ++i) {
            c.write_chunk(sse_events[i]);
            // The count passed is the number of events sent so far; a false return stops sending
            // and records the stall.
            if (!client_has.wait(static_cast<int>(i + 1))) {
                stalled = true;
                break;
            }
        }
        c.end_chunks();
        upstream_done.post();
    }

    // Feeds the client's received bytes; posts for each event now complete.
    void client_received(const std::string& body) {
        // Counts the events whose running total length fits in what the client holds. A body
        // holding the first event and part of the second counts one.
        std::size_t complete = 0;
        std::size_t length = 0;
        for (const auto& e : sse_events) {
            length += e.size();
            if (body.size() >= length) {
                ++complete;
            }
        }
        // Posts only the gap between complete events and posts already made, so calling again with
        // the same body posts nothing more.
        while (static_cast<std::size_t>(client_has.count()) < complete) {
            client_has.post();
        }
    }
};

// Every test in this fixture runs once per protocol, chosen by the suite's boolean parameter.
class ProxyTest : public ProxyOnLoopback {
  protected:
    // Overrides any http2 value the caller set, so each request uses the variant's protocol.
    CurlResult get(std::string_view path, CurlOptions options = {}) {
        options.http2 = http2();
        return fetch(url(path), options);
    }
};

// false gives the variant named http1 and true the one named h2c.
INSTANTIATE_TEST_SUITE_P(Versions, ProxyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

TEST_P(ProxyTest, StreamsEachChunkBeforeTheNextIsSent) {
    SlowStream stream;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) { stream.serve(c); });
    // The route "llm" maps to the upstream base plus "/v1". The prefix is stripped and the rest,
    // query included, is appended: "/llm/chat/completions?x=1" arrives upstream as
    // "/v1/chat/completions?x=1".
    start({{"llm", upstream.base() + "/v1"}});

    std::string seen;
    CurlOptions options;
    options.method = "POST";
    options.body = R"({"model":"m","stream":true})";
    options.headers = {"Content-Type: application/json"};
    // Each callback hands over the whole body so far, which lets the upstream release the next
    // event; returning true keeps the transfer going.
    options.on_data = [&](std::string_view data) {
        seen += data;
        stream.client_received(seen);
        return true;
    };
    CurlResult result = get("/llm/chat/completions?x=1", options);

    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.status, 200);
    // Confirms the negotiated version matches the parameter, so the h2c variant cannot quietly
    // fall back to HTTP/1.1.
    EXPECT_EQ(result.http_version, http2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_FALSE(stream.stalled);
    EXPECT_EQ(result.body, joined(sse_events));
    EXPECT_EQ(result.values("content-type"), std::vector<std::string>{"text/event-stream"});
    ASSERT_EQ(upstream.requests().size(), 1u);
    const auto request = upstream.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions?x=1");
    EXPECT_EQ(request.body, R"({"model":"m","stream":true})");
}

// The same ordering check, run through the curl program while its output is read as it appears.
TEST_P(ProxyTest, CurlProgramStreamsEachChunkBeforeTheNextIsSent) {
    SlowStream stream;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) { stream.serve(c); });
    start({{"llm", upstream.base()}});

    // -N turns off curl's output buffering so each chunk shows up at once. --noproxy "*" keeps
    // proxy settings out of the request. -d "{}" makes the request a POST.
    std::vector<std::string> args = {"-sS", "-N", "--noproxy", "*", "-d", "{}", url("/llm/x")};
    args.insert(args.begin(), http2() ? "--http2-prior-knowledge" : "--http1.1");
    CurlProgram curl(args);
    std::string expected;
    for (const auto& e : sse_events) {
        expected += e;
        // Blocks until the output holds every event so far, then reports that output, which
        // releases the next event.
        ASSERT_TRUE(curl.read_until(expected)) << curl.output();
        stream.client_received(curl.output());
    }
    EXPECT_EQ(curl.wait(), 0);
    EXPECT_EQ(curl.output(), joined(sse_events));
    EXPECT_FALSE(stream.stalled);
}

TEST_P(ProxyTest, ForwardsHeadersExceptHopByHopOnes) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(respond_with(200, "OK", {}, "ok"));
    });
    start({{"r", upstream.base()}});
    CurlOptions options;
    options.method = "PUT";
    options.body = "payload";
    // Hop-by-hop headers that must be dropped, mixed with end-to-end ones that must survive.
    // X-Multi is repeated with another header between its two values.
    options.headers = {"Accept-Encoding: gzip, br",
                       "TE: trailers",
                       "Keep-Alive: timeout=5",
                       "Proxy-Authorization: Basic x",
                       "Proxy-Connection: keep-alive",
                       "Trailer: x-t",
                       "Upgrade: websocket",
                       "Proxy-Authenticate: y",
                       "X-Upstream-Base-Not: kept",
                       "X-Multi: one",
                       "X-Other: between",
                       "X-Multi: two",
                       "Authorization: Bearer secret-token",
                       "X-Named-In-Connection: kept"};
    // Connection is an HTTP/1.1-only header, so only that variant checks that a header it names is
    // still forwarded.
    if (!http2()) {
        options.headers.push_back("Connection: X-Named-In-Connection");
    }
    CurlResult result = get("/r/path?q=1", options);
    ASSERT_EQ(result.status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    const auto request = upstream.requests()[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, "payload");
    // x-upstream-base only steers routing, so it is dropped along with the hop-by-hop names.
    // transfer-encoding must be absent because the body goes up with its own length.
    for (const char* dropped :
         {"te", "keep-alive", "proxy-authorization", "proxy-connection", "trailer", "upgrade",
          "proxy-authenticate", "connection", "transfer-encoding", "x-upstream-base"}) {
        EXPECT_TRUE(request.values(dropped).empty()) << dropped;
    }
    // The client's accepted encodings are replaced with identity, which asks the upstream for an
    // unencoded body.
    EXPECT_EQ(request.values("accept-encoding"), std::vector<std::string>{"identity"});
    EXPECT_EQ(request.values("x-multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(request.values("x-named-in-connection"), std::vector<std::string>{"kept"});
    EXPECT_EQ(request.values("x-upstream-base-not"), std::vector<std::string>{"kept"});
    EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Bearer secret-token"});
    // The upstream connection's own host and length, not the client's.
    EXPECT_EQ(request.values("host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(upstream.port())});
    // "payload" is 7 bytes, counted again for the upstream request.
    EXPECT_EQ(request.values("content-length"), std::vector<std::string>{"7"});
}

TEST_P(ProxyTest, XUpstreamBaseDecidesAndIsNotForwarded) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(respond_with(200, "OK", {}, "ok"));
    });
    // The configured route for "r" points elsewhere, so reaching the test upstream shows the
    // header decided.
    start({{"r", "http://127.0.0.1:1"}});
    CurlOptions options;
    options.headers = {"X-Upstream-Base: " + upstream.base() + "/base/"};
    CurlResult result = get("/r/chat?a=b", options);
    EXPECT_EQ(result.status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    // The header's base path "/base/" is joined to the full path without doubling the slash. The
    // route prefix "/r" is kept here, not stripped.
    EXPECT_EQ(upstream.requests()[0].target, "/base/r/chat?a=b");
    EXPECT_TRUE(upstream.requests()[0].values("x-upstream-base").empty());
}

TEST_P(ProxyTest, UnusableXUpstreamBaseLeavesThePrefixToDecideAndIsNotForwarded) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(respond_with(200, "OK", {}, "ok"));
    });
    start({{"r", upstream.base()}});
    CurlOptions options;
    // A header value whose host holds non-ASCII bytes cannot be used, so routing falls back to the
    // prefix, which is stripped: "/r/chat" becomes "/chat".
    options.headers = {"X-Upstream-Base: http://caf\xC3\xA9.invalid"};
    CurlResult result = get("/r/chat", options);
    EXPECT_EQ(result.status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].target, "/chat");
    EXPECT_TRUE(upstream.requests()[0].values("x-upstream-base").empty());
}

TEST_P(ProxyTest, RelaysResponseHeadersExceptHopByHopOnesAndTheLength) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(respond_with(429, "Too Many Requests",
                             {{"Retry-After", "7"},
                              {"Set-Cookie", "a=1"},
                              {"Connection", "keep-alive"},
                              {"Keep-Alive", "timeout=5"},
                              {"Host", "upstream.example"},
                              {"X-Between", "x"},
                              {"Set-Cookie", "b=2"},
                              {"Accept-Encoding", "gzip"},
                              {"Upgrade", "h2c"},
                              {"Proxy-Authenticate", "Basic"}},
                             R"({"error":"slow down"})"));
    });
    start({{"r", upstream.base()}});
    CurlResult result = get("/r/x");
    EXPECT_EQ(result.status, 429);
    EXPECT_EQ(result.body, R"({"error":"slow down"})");
    EXPECT_EQ(result.values("retry-after"), std::vector<std::string>{"7"});
    EXPECT_EQ(result.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // Host and Accept-Encoding are passed back as received in this direction.
    EXPECT_EQ(result.values("host"), std::vector<std::string>{"upstream.example"});
    EXPECT_EQ(result.values("accept-encoding"), std::vector<std::string>{"gzip"});
    // The upstream length is dropped. Over HTTP/1.1 the reply is framed in chunks instead, as
    // checked below.
    EXPECT_TRUE(result.values("content-length").empty());
    EXPECT_TRUE(result.values("keep-alive").empty());
    EXPECT_TRUE(result.values("upgrade").empty());
    EXPECT_TRUE(result.values("proxy-authenticate").empty());
    if (!http2()) {
        EXPECT_EQ(result.values("transfer-encoding"), std::vector<std::string>{"chunked"});
        EXPECT_TRUE(result.values("connection").empty());
    }
    // Values of one name stay together, in the order received.
    std::vector<std::string> names;
    for (const auto& [n, v] : result.headers) {
        names.push_back(n);
    }
    // Finds the first position of a name. The checks require the second set-cookie to sit right
    // after the first, even though X-Between arrived between them, and require set-cookie to come
    // before x-between.
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n); };
    EXPECT_EQ(std::next(at("set-cookie")),
              std::find(std::next(at("set-cookie")), names.end(), std::string("set-cookie")));
    EXPECT_LT(at("set-cookie"), at("x-between"));
}

TEST_P(ProxyTest, RedirectIsRelayedUnfollowed) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(respond_with(302, "Found", {{"Location", "/elsewhere"}}, ""));
    });
    start({{"r", upstream.base()}});
    CurlResult result = get("/r/start");
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.values("location"), std::vector<std::string>{"/elsewhere"});
    // One upstream request shows the proxy did not follow the redirect itself.
    EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_P(ProxyTest, HeadAnd204CarryNoBody) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest& r) {
        if (r.method == "HEAD") {
            // The upstream announces 42 bytes for HEAD but sends none. The proxy drops that
            // length, like any other, and adds no chunked framing.
            c.write("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 42\r\n\r\n");
        } else {
            c.write("HTTP/1.1 204 No Content\r\nx-done: yes\r\n\r\n");
        }
    });
    start({{"r", upstream.base()}});
    CurlOptions head;
    head.head = true;
    CurlResult h = get("/r/resource", head);
    EXPECT_EQ(h.code, CURLE_OK);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.values("content-type"), std::vector<std::string>{"text/plain"});
    EXPECT_TRUE(h.values("transfer-encoding").empty());
    EXPECT_TRUE(h.values("content-length").empty());
    EXPECT_EQ(h.body, "");

    CurlOptions del;
    del.method = "DELETE";
    CurlResult d = get("/r/resource", del);
    EXPECT_EQ(d.code, CURLE_OK);
    EXPECT_EQ(d.status, 204);
    EXPECT_EQ(d.values("x-done"), std::vector<std::string>{"yes"});
    EXPECT_TRUE(d.values("transfer-encoding").empty());
    ASSERT_EQ(upstream.requests().size(), 2u);
    // Requests are recorded in arrival order, so the first one is the HEAD.
    EXPECT_EQ(upstream.requests()[0].method, "HEAD");
}

TEST_P(ProxyTest, AnyMethodAndAnyPathReachTheHandler) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest& r) {
        c.write(respond_with(200, "OK", {}, r.method + " " + r.target));
    });
    // No routes are configured; each request reaches the upstream only through its x-upstream-base
    // header.
    start({});
    struct Case {
        std::string method;
        std::string path;
        std::string expected_target;
    };
    // The whole path and query reach the upstream unchanged, including the root and a method
    // outside the usual set.
    for (const Case& c : std::vector<Case>{{"GET", "/", "/"},
                                           {"POST", "/a/b/c/d", "/a/b/c/d"},
                                           {"PATCH", "/x?y=1&z", "/x?y=1&z"},
                                           {"OPTIONS", "/opt", "/opt"},
                                           {"BREW", "/pot", "/pot"}}) {
        CurlOptions options;
        options.method = c.method;
        options.headers = {"x-upstream-base: " + upstream.base()};
        CurlResult result = get(c.path, options);
        EXPECT_EQ(result.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(result.body, c.method + " " + c.expected_target);
    }
}

TEST_P(ProxyTest, NoRouteListsTheRoutes) {
    // The listing puts a slash before each route name, so a name that already starts with one is
    // shown as "//local/". The query is left out of the path in the message.
    start({{"openai", "https://api.openai.com/v1"}, {"/local/", "http://127.0.0.1:11434"}});
    CurlResult result = get("/nowhere/x?k=v");
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(
        result.body,
        R"({"error":{"message":"No route for '/nowhere/x'. Prefix the path with a route, )"
        R"(or send an 'x-upstream-base' header. Routes: /openai -> https://api.openai.com/v1, )"
        R"(//local/ -> http://127.0.0.1:11434","type":"tarnwick"}})");

    // With the routes emptied on the running server, the old prefix no longer matches and nothing
    // follows "Routes: ".
    replace_routes(*server_, {});
    CurlResult empty = get("/openai/models");
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.body,
              R"({"error":{"message":"No route for '/openai/models'. Prefix the path with a )"
              R"(route, or send an 'x-upstream-base' header. Routes: ","type":"tarnwick"}})");
}

TEST_P(ProxyTest, NoRouteDoesNotReadTheBody) {
    start({});
    CurlOptions options;
    options.method = "POST";
    options.body = std::string(3 * 1024 * 1024, 'a');  // curl asks to continue first
    CurlResult result = get("/none", options);
    EXPECT_EQ(result.status, 404);
    // No 100 Continue was seen, so the 404 went out without the proxy asking for the body.
    EXPECT_FALSE(result.saw_continue);
}

TEST_P(ProxyTest, BodyOfExactlyTheLimitIsForwardedOneMoreByteIsRefused) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest& r) {
        c.write(respond_with(200, "OK", {}, std::to_string(r.body.size())));
    });
    start({{"r", upstream.base()}});
    // 64 MiB, that is 67108864 bytes. A body of exactly that size is forwarded; 67108865 bytes is
    // refused.
    constexpr std::size_t limit = 64 * 1024 * 1024;

    CurlOptions exact;
    exact.method = "POST";
    exact.body = std::string(limit, 'x');
    CurlResult ok = get("/r/upload", exact);
    EXPECT_EQ(ok.code, CURLE_OK);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::to_string(limit));
    if (!http2()) {
        // Over HTTP/1.1 a routed request of this size is let through with a 100 Continue.
        EXPECT_TRUE(ok.saw_continue);
    }

    // Copies the accepted options and appends one byte to the optional body, giving limit plus
    // one.
    CurlOptions over = exact;
    over.body->push_back('x');
    CurlResult refused = get("/r/upload", over);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body,
              R"({"error":{"message":"could not read request body: body limit exceeded",)"
              R"("type":"tarnwick"}})");
    // The refused body never reached the upstream, so the count stays at the one accepted upload.
    EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_P(ProxyTest, BodyWithoutALengthGoesUpstreamWithOneAndTrailersEndTheReplyCleanly) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest& r) {
        c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-t\r\n\r\n");
        c.write_chunk(r.body);
        c.write("0\r\nx-t: done\r\n\r\n");
    });
    start({{"r", upstream.base()}});
    CurlOptions options;
    options.method = "POST";
    options.body = "a body of unknown length";
    // HTTP/1.1 frames it in chunks; HTTP/2 sends DATA frames without a content-length.
    options.headers = {http2() ? "Content-Length:" : "Transfer-Encoding: chunked"};
    CurlResult result = get("/r/up", options);
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, *options.body);
    // The upstream trailer is not relayed, yet the reply still ends without a transfer error.
    EXPECT_TRUE(result.values("x-t").empty());
    ASSERT_EQ(upstream.requests().size(), 1u);
    const auto request = upstream.requests()[0];
    EXPECT_EQ(request.body, *options.body);
    // The proxy read the whole body and sent it up with a computed length: "a body of unknown
    // length" is 24 bytes.
    EXPECT_EQ(request.values("content-length"),
              std::vector<std::string>{std::to_string(options.body->size())});
    EXPECT_TRUE(request.values("transfer-encoding").empty());
}

// Chunked request framing is HTTP/1.1's.
class ProxyHttp1Test : public ProxyTest {};
// This suite has only the false parameter, so it runs over HTTP/1.1 alone.
INSTANTIATE_TEST_SUITE_P(Versions, ProxyHttp1Test, ::testing::Values(false),
                         [](const auto&) { return "http1"; });

TEST_P(ProxyHttp1Test, ChunkedBodyOverTheLimitIsRefused) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(respond_with(200, "OK", {}, ""));
    });
    start({{"r", upstream.base()}});
    CurlOptions over;
    over.method = "POST";
    over.body = std::string(64 * 1024 * 1024 + 1, 'x');
    // The empty "Expect:" stops curl waiting for 100 Continue, so the body streams at once with no
    // length. The proxy must count bytes as they arrive and refuse past 64 MiB before contacting
    // the upstream.
    over.headers = {"Transfer-Encoding: chunked", "Expect:"};
    CurlResult refused = get("/r/upload", over);
    EXPECT_EQ(refused.status, 413);
    EXPECT_TRUE(upstream.requests().empty());
}

TEST_P(ProxyTest, UnreachableUpstreamGives502WithTheMaskedAddress) {
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    start({{"dead", base}});
    CurlResult result = get("/dead/v1/models?key=supersecret123&x=1");
    EXPECT_EQ(result.status, 502);
    EXPECT_EQ(result.values("content-type"), std::vector<std::string>{"application/json"});
    // The key value is masked so that only its last four characters remain, while the other
    // parameter is left as is. The failure reason after "failed: " varies, so only the prefix and
    // the suffix are compared.
    const std::string prefix = R"({"error":{"message":"upstream request to )" + base +
                               "/v1/models?key=\u2022\u2022\u2022\u2022t123&x=1 failed: ";
    EXPECT_EQ(result.body.substr(0, prefix.size()), prefix) << result.body;
    // No part of the masked value before its last four characters may appear anywhere in the
    // reply.
    EXPECT_EQ(result.body.find("supersecret"), std::string::npos) << result.body;
    EXPECT_TRUE(result.body.ends_with(R"(","type":"tarnwick"}})")) << result.body;
}

TEST_P(ProxyTest, AddressThatIsNotHttpGives502) {
    start({});
    // curl sends an empty value for "Name;".
    for (const char* header : {"x-upstream-base;", "x-upstream-base: file:///etc",
                               "x-upstream-base: ftp://127.0.0.1:1"}) {
        CurlOptions options;
        options.headers = {header};
        CurlResult result = get("/passwd", options);
        EXPECT_EQ(result.status, 502) << header;
        EXPECT_NE(result.body.find("upstream request to "), std::string::npos) << result.body;
    }
}

TEST_P(ProxyTest, HeaderTheReplyCannotCarryGives500) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        // A control byte inside a header value cannot be passed on, so the proxy answers 500
        // naming the header instead of relaying.
        c.write("HTTP/1.1 200 OK\r\nx-bad: a\x01z\r\ncontent-length: 2\r\n\r\nok");
    });
    start({{"r", upstream.base()}});
    CurlResult result = get("/r/x");
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(result.body,
              R"({"error":{"message":"invalid HTTP header value for 'x-bad'","type":"tarnwick"}})");
}

TEST_P(ProxyTest, ClientLeavingMidStreamAbandonsTheUpstreamTransfer) {
    Signal closed;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(sse_head);
        c.write_chunk(sse_events[0]);
        // closed is posted only if the proxy closes its upstream connection, and the final wait
        // requires that post.
        if (c.wait_closed()) {
            closed.post();
        }
    });
    start({{"r", upstream.base()}});
    CurlOptions options;
    // Returning false makes curl abort the transfer, which it reports as CURLE_WRITE_ERROR.
    options.on_data = [](std::string_view) { return false; };  // hang up at the first chunk
    CurlResult result = get("/r/stream", options);
    EXPECT_EQ(result.code, CURLE_WRITE_ERROR);
    EXPECT_TRUE(closed.wait());
}

TEST_P(ProxyTest, ClientLeavingBeforeTheHeadAbandonsTheUpstreamRequest) {
    Signal closed;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) {
        // This upstream never answers, so the proxy is still waiting for the response head when
        // the client aborts.
        if (c.wait_closed()) {
            closed.post();
        }
    });
    start({{"r", upstream.base()}});
    CurlOptions options;
    options.method = "POST";
    options.body = "{}";
    // The client aborts only once the upstream holds the request, so the proxy has an open
    // upstream request to abandon.
    options.abort_when = [&] { return upstream.received().count() > 0; };
    CurlResult result = get("/r/slow", options);
    EXPECT_EQ(result.code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(closed.wait());
}

TEST_P(ProxyTest, UpstreamBodyFailureCutsTheResponseOff) {
    Signal client_has_first;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(sse_head);
        c.write_chunk(sse_events[0]);
        // Once the client holds the first chunk, the connection ends mid-body.
        client_has_first.wait();
        c.close();
    });
    start({{"r", upstream.base()}});
    CurlOptions options;
    options.on_data = [&](std::string_view) {
        client_has_first.post();
        return true;
    };
    CurlResult result = get("/r/stream", options);
    // The client sees an error rather than a clean end, so a cut-off stream cannot pass as
    // complete. The body holds exactly the first event.
    EXPECT_NE(result.code, CURLE_OK);
    EXPECT_EQ(result.body, sse_events[0]);
}

// Paths are taken as received; the reply escapes whatever bytes they hold.
TEST(ProxyErrorReply, EscapesTheMessage) {
    clear_proxy_environment();
    Runtime runtime;
    // Port 0 and no routes, so every request gets the no-route reply.
    auto started = runtime.run(start_proxy({"127.0.0.1", 0, {}}, make_store()));
    ASSERT_TRUE(started) << started.error();
    RawClient client(started->addr);
    // The quote and backslash must come back escaped in the JSON message. The stray high byte
    // comes back as the fixed three-byte sequence checked below rather than raw.
    ASSERT_TRUE(client.send("GET /a\"b\\c\xff HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
    // "}}" closes the JSON error body, so reading up to it takes the whole reply.
    std::string reply = client.read_until("}}");
    EXPECT_NE(reply.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"error":{"message":"No route for '/a\"b\\c)"
                         "\xEF\xBF\xBD"
                         R"('.)"),
              std::string::npos)
        << reply;
    client.close();
    runtime.run(stop_proxy(std::move(*started)));
}

TEST(ProxyErrorReply, AnAbsoluteFormTargetWithoutAPathNamesTheRoot) {
    clear_proxy_environment();
    Runtime runtime;
    auto started = runtime.run(start_proxy({"127.0.0.1", 0, {}}, make_store()));
    ASSERT_TRUE(started) << started.error();
    // Only the path of an absolute-form target is named: an empty path becomes "/", and the query
    // and the port are dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"http://h.invalid", "/"},
        {"http://h.invalid?x=1", "/"},
        {"http://h.invalid:81/a/b?x", "/a/b"},
    };
    for (const auto& [target, path] : cases) {
        RawClient client(started->addr);
        ASSERT_TRUE(
            client.send("GET " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
        std::string reply = client.read_until("}}");
        EXPECT_NE(reply.find("No route for '" + path + "'."), std::string::npos) << reply;
    }
    runtime.run(stop_proxy(std::move(*started)));
}

}  // namespace
}  // namespace fernmill::testing
