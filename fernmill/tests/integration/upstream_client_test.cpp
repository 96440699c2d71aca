// The upstream client against the scripted loopback upstream: blocking sockets, one thread per
// connection, so each test scripts its server step by step.
#include "fernmill/upstream_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace fernmill {
namespace {

using testing::clear_proxy_environment;
using testing::ReceivedRequest;
using testing::TestUpstream;
using testing::UpstreamConnection;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every blocking wait in these tests is bounded by this, so a hang fails the test instead of
// stalling the run; the gates, run() and the future waits all use it.
constexpr auto kBound = 60s;  // generous bound on any single wait

// Answers every request on the connection with `respond(request)`.
TestUpstream::Script each_request(std::function<std::string(const ReceivedRequest&)> respond) {
    // The respond function is moved into the returned script, so the script owns it and the
    // caller's copy may go away.
    return [respond = std::move(respond)](UpstreamConnection& c, const ReceivedRequest& request) {
        c.write(respond(request));
    };
}

// extra_headers must already end each line in CRLF. For example, response("HTTP/1.1 302 Found",
// "moved", "Location: /other\r\n") gives the status line, "Content-Length: 5", the Location line,
// a blank line, then "moved".
std::string response(std::string_view status_line, std::string_view body,
                     std::string_view extra_headers = "") {
    return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

std::string chunk(std::string_view data) {
    return UpstreamConnection::chunk(data);
}

// A level that one side raises and the other waits for, with a bound.
class Gate {
  public:
    // The level only ever rises: raising to 2 after 3 leaves it at 3. notify_all wakes every
    // waiter, and each rechecks its own level.
    void raise(int to = 1) {
        std::lock_guard lock(mutex_);
        level_ = std::max(level_, to);
        cv_.notify_all();
    }
    // The predicate form covers a raise that came before the wait and spurious wakeups. It returns
    // false only when kBound passes first. A level of 0 is met at once, since level_ starts at 0.
    bool wait(int level = 1) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return level_ >= level; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_; a waiter reads it only under the lock.
    int level_ = 0;
};

// --- the client side ---------------------------------------------------------------------------

struct Body {
    std::string text;
    // Counts byte items as next() hands them out, whatever their sizes.
    int chunks = 0;
    std::optional<std::string> error;  // set when the body ended in a failure
};

// Pulls items until the first one that is not bytes. A BodyError stores its message; any other
// ending leaves error empty. The response is taken by reference and must outlive the coroutine.
asio::awaitable<Body> read_body(UpstreamResponse& response) {
    Body body;
    for (;;) {
        BodyItem item = co_await response.next();
        if (auto* bytes = std::get_if<std::string>(&item)) {
            body.text += *bytes;
            ++body.chunks;
        } else {
            if (auto* failure = std::get_if<BodyError>(&item)) {
                body.error = failure->message;
            }
            co_return body;
        }
    }
}

// Status and headers are copied out before the body is drained, so they stay valid after the
// response object is gone.
struct Exchange {
    std::uint16_t status = 0;
    HeaderMap headers;
    Body body;
};

using SendResult = boost::system::result<Exchange, std::string>;

// Holding the client by shared_ptr keeps it alive while the coroutine runs. Only a failed send
// becomes the error side; a body that breaks later still yields a value, with body.error set.
asio::awaitable<SendResult> exchange(std::shared_ptr<UpstreamClient> client,
                                     UpstreamRequest request) {
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
        co_return SendResult(boost::system::in_place_error, sent.error());
    }
    Exchange e;
    e.status = (*sent)->status();
    e.headers = (*sent)->headers();
    e.body = co_await read_body(**sent);
    co_return e;
}

// A GET with no headers and an empty body; the remaining fields keep their defaults.
UpstreamRequest get(std::string url) {
    return UpstreamRequest{.method = "GET", .url = std::move(url)};
}

// Three threads run one io_context, so coroutines on different strands really run at the same
// time.
class UpstreamClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Proxy variables from the surrounding environment are cleared before the client is made,
        // so they cannot route these requests elsewhere.
        clear_proxy_environment();
        client_ = make_client();
        for (int i = 0; i < 3; ++i) {
            threads_.emplace_back([this] { ioc_.run(); });
        }
    }

    void TearDown() override {
        // The client goes first so the work it leaves behind can still finish on the threads.
        // Releasing the guard then lets each run() return once the queue empties, and only then
        // can join return.
        client_.reset();
        work_.reset();
        for (auto& t : threads_) {
            t.join();
        }
    }

    std::shared_ptr<UpstreamClient> make_client() {
        auto client = UpstreamClient::create(ioc_.get_executor());
        EXPECT_TRUE(client.has_value());
        // After a failed create the test goes on with a null client; the EXPECT has already
        // recorded the failure.
        return client ? *client : nullptr;
    }

    // Runs a coroutine on a strand of the pool and waits for its result.
    template <class T>
    T run(asio::awaitable<T> work) {
        // Each call gets a fresh strand. future.get() rethrows anything the coroutine threw.
        auto future = asio::co_spawn(asio::make_strand(ioc_), std::move(work), asio::use_future);
        if (future.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "the coroutine did not finish";
            // Aborting rather than returning keeps an unfinished coroutine from outliving the
            // caller's locals, which it may still reference.
            std::abort();
        }
        return future.get();
    }

    SendResult fetch(UpstreamRequest request) { return run(exchange(client_, std::move(request))); }

    asio::io_context ioc_;
    // Kept optional so TearDown can release it; declared after ioc_ because it is built from
    // ioc_'s executor.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<UpstreamClient> client_;
};

// --- the tests ---------------------------------------------------------------------------------

TEST_F(UpstreamClientTest, StreamsAChunkedBodyChunkByChunk) {
    constexpr int kEvents = 5;
    // The server writes event i only once the client has counted i items. Event 0 goes out at
    // once, since waiting for level 0 succeeds immediately. A client that held events back until
    // the body ended would stall the server here.
    Gate seen;  // the number of events the client has received
    TestUpstream server([&](UpstreamConnection& peer) {
        if (!peer.read_request()) {
            return;
        }
        // The head mixes cases on a repeated Set-Cookie, has an empty value, and pads a value with
        // spaces and a tab. The expected list shows that names are lower-cased, arrival order and
        // duplicates are kept, and surrounding whitespace is trimmed.
        peer.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nSet-Cookie: a=1\r\n"
            "X-Empty:\r\nTransfer-Encoding: chunked\r\nset-cookie: b=2\r\n"
            "X-Padded:   padded value \t\r\n\r\n");
        for (int i = 0; i < kEvents; ++i) {
            if (!seen.wait(i)) {
                return;
            }
            peer.write(chunk("data: " + std::to_string(i) + "\n\n"));
        }
        peer.write("0\r\n\r\n");
        peer.wait_closed();
    });

    auto stream = [&]() -> asio::awaitable<SendResult> {
        auto sent = co_await client_->send(get(server.url("/v1/stream")));
        if (!sent) {
            co_return SendResult(boost::system::in_place_error, sent.error());
        }
        Exchange e{.status = (*sent)->status(), .headers = (*sent)->headers()};
        for (;;) {
            BodyItem item = co_await (*sent)->next();
            auto* bytes = std::get_if<std::string>(&item);
            if (bytes == nullptr) {
                // Only a clean BodyEnd is accepted; a BodyError here fails the test.
                EXPECT_TRUE(std::holds_alternative<BodyEnd>(item));
                co_return e;
            }
            e.body.text += *bytes;
            ++e.body.chunks;
            // Raising after counting is what lets the server send the next event.
            seen.raise(e.body.chunks);
        }
    };
    auto result = run(stream());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body.chunks, kEvents);
    EXPECT_EQ(result->body.text, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
    std::vector<HeaderMap::Entry> want = {
        {"content-type", "text/event-stream"},
        {"set-cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"x-empty", ""},
        {"transfer-encoding", "chunked"},
        {"x-padded", "padded value"},
    };
    EXPECT_EQ(std::vector<HeaderMap::Entry>(result->headers.begin(), result->headers.end()), want);
}

TEST_F(UpstreamClientTest, SendsMethodHeadersAndBodyAsGiven) {
    // The server answers with the request it saw.
    TestUpstream server(each_request([](const ReceivedRequest& r) {
        // The echo puts a bare "\n" between the received head and body; the parsing below splits
        // on it.
        return response("HTTP/1.1 200 OK", r.head + "\n" + r.body);
    }));
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Each line is matched together with its CRLF, so "x-empty:" matches only an empty value
        // and a line cannot match as a prefix of a longer one.
        std::vector<std::string> lines;   // must appear, in this order
        std::vector<std::string> absent;  // lower-case names that must not appear
    };
    const std::vector<Case> cases = {
        {"POST",
         {{"authorization", "Bearer k"},
          {"x-empty", ""},
          {"x-dup", "1"},
          {"x-mid", "m"},
          {"x-dup", "2"},
          {"accept-encoding", "identity"}},
         "abc",
         {"POST /p?q=1 HTTP/1.1", "Accept: */*", "authorization: Bearer k", "x-empty:", "x-dup: 1",
          "x-mid: m", "x-dup: 2", "accept-encoding: identity", "Content-Length: 3"},
         {"expect", "content-type", "user-agent", "transfer-encoding"}},
        {"POST",
         {{"accept", "text/event-stream"}, {"content-type", "application/json"}},
         "{}",
         {"POST /p?q=1 HTTP/1.1", "accept: text/event-stream", "content-type: application/json"},
         {"expect", "user-agent"}},
        {"GET", {}, "", {"GET /p?q=1 HTTP/1.1", "Accept: */*"}, {"content-length", "content-type"}},
        {"GET", {}, "q", {"GET /p?q=1 HTTP/1.1", "Content-Length: 1"}, {"content-type"}},
        {"POST", {}, "", {"POST /p?q=1 HTTP/1.1", "Content-Length: 0"}, {"content-type"}},
        {"PUT", {}, "", {"PUT /p?q=1 HTTP/1.1", "Content-Length: 0"}, {}},
        {"DELETE", {}, "", {"DELETE /p?q=1 HTTP/1.1"}, {"content-length"}},
        {"PROPFIND",
         {{"x-w", "\tv"}},
         "<x/>",
         {"PROPFIND /p?q=1 HTTP/1.1", "Content-Length: 4"},
         {}},
        {"PATCH",
         {{"x-blank", " \t"}},
         "",
         {"PATCH /p?q=1 HTTP/1.1", "x-blank:", "Content-Length: 0"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with body '" + c.body + "'");
        // Aggregate order: method, url, headers, body.
        auto result = fetch({c.method, server.url("/p?q=1"), c.headers, c.body});
        ASSERT_TRUE(result.has_value()) << result.error();
        // The split expects the echoed head to end in its blank line, followed by the "\n"
        // separator. Keeping two bytes past the split leaves the last header's CRLF in head;
        // skipping five bytes starts at the body. No body here contains that sequence.
        auto split = result->body.text.rfind("\r\n\r\n\n");
        ASSERT_NE(split, std::string::npos);
        std::string head = result->body.text.substr(0, split + 2);
        EXPECT_EQ(result->body.text.substr(split + 5), c.body);
        std::size_t at = 0;
        for (const auto& line : c.lines) {
            auto found = head.find(line + "\r\n", at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << head;
            if (found != std::string::npos) {
                // Moving `at` past each match makes the next line count only if it comes later,
                // which checks order.
                at = found + line.size();
            }
        }
        std::string lower_head = lower_ascii(head);
        for (const auto& name : c.absent) {
            // Absent names are searched after a CRLF in the lower-cased head, so they match only
            // at the start of a header line and in any case.
            EXPECT_EQ(lower_head.find("\r\n" + name + ":"), std::string::npos) << name << "\n"
                                                                               << head;
        }
        // Accept, Content-Type and Host may each appear at most once, so a given header must
        // replace a default rather than join it.
        for (std::string_view once : {"\r\naccept:", "\r\ncontent-type:", "\r\nhost:"}) {
            auto first = lower_head.find(once);
            if (first != std::string::npos) {
                EXPECT_EQ(lower_head.find(once, first + 1), std::string::npos) << once << "\n"
                                                                               << head;
            }
        }
    }
}

TEST_F(UpstreamClientTest, ResponsesWithoutBodyEndAtOnce) {
    TestUpstream server(each_request([](const ReceivedRequest& r) -> std::string {
        if (r.target == "/head") {
            // A HEAD answer declares 1000 bytes but sends none. A client that read those bytes as
            // a body would hang here, or would take the next response's head as body.
            return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
        }
        if (r.target == "/204") {
            return "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n";
        }
        return "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n";
    }));
    struct Case {
        std::string method;
        std::string path;
        std::uint16_t status;
    };
    for (const Case& c : {Case{"HEAD", "/head", 200}, Case{"GET", "/204", 204},
                          Case{"POST", "/204", 204}, Case{"GET", "/304", 304}}) {
        auto result = fetch({c.method, server.url(c.path), {}, ""});
        ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
        EXPECT_EQ(result->status, c.status) << c.path;
        EXPECT_EQ(result->body.text, "") << c.path;
        EXPECT_EQ(result->body.error, std::nullopt) << c.path;
    }
    // A single connection for all four shows that each of these bodiless responses left the
    // connection ready for reuse.
    EXPECT_EQ(server.connections(), 1);  // one pooled connection served them all
}

TEST_F(UpstreamClientTest, RedirectsAndInterimHeadsAreNotFollowed) {
    std::atomic<int> requests{0};
    TestUpstream server(each_request([&](const ReceivedRequest& r) -> std::string {
        // Counted so the test can show the 302 led to no second request.
        ++requests;
        if (r.target == "/start") {
            return response("HTTP/1.1 302 Found", "moved", "Location: /other\r\n");
        }
        if (r.target == "/early") {
            // The 103 interim head arrives first. The result must carry only the final head's
            // status and headers, so Link must be absent.
            return "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" +
                   response("HTTP/1.1 200 OK", "ok", "X-Final: yes\r\n");
        }
        return response("HTTP/1.1 200 OK", "other");
    }));
    auto moved = fetch(get(server.url("/start")));
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->status, 302);
    ASSERT_NE(moved->headers.find("location"), nullptr);
    EXPECT_EQ(*moved->headers.find("location"), "/other");
    EXPECT_EQ(moved->body.text, "moved");
    EXPECT_EQ(requests, 1);

    auto early = fetch(get(server.url("/early")));
    ASSERT_TRUE(early.has_value()) << early.error();
    EXPECT_EQ(early->status, 200);
    EXPECT_EQ(early->headers.find("link"), nullptr);
    EXPECT_NE(early->headers.find("x-final"), nullptr);
    EXPECT_EQ(early->body.text, "ok");
}

TEST_F(UpstreamClientTest, FailuresBeforeTheHeadAreErrorsWithText) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context ioc;
        // Port 0 lets the system pick a free port. Leaving the scope closes the acceptor, so a
        // connect to that port is expected to be refused.
        tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    auto refused = fetch(get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

    // The server reads the request and returns without writing anything, so the client gets no
    // head at all.
    TestUpstream hangs_up([](UpstreamConnection& peer) { peer.read_request(); });
    auto empty = fetch(get(hangs_up.url("/x")));
    ASSERT_FALSE(empty.has_value());
    EXPECT_FALSE(empty.error().empty());
}

TEST_F(UpstreamClientTest, BrokenBodyEndsInABodyError) {
    TestUpstream server([](UpstreamConnection& peer) {
        if (peer.read_request()) {
            // Ten bytes of a declared hundred, then the script returns. Send succeeds because the
            // head came whole; the shortfall shows up as a BodyError after the ten bytes.
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
        }
    });
    auto result = fetch(get(server.url("/x")));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body.text, "only ten b");
    ASSERT_TRUE(result->body.error.has_value());
    EXPECT_FALSE(result->body.error->empty());
}

TEST_F(UpstreamClientTest, OnlyHttpAndHttpsAddressesAreSent) {
    TestUpstream server(
        each_request([](const ReceivedRequest&) { return response("HTTP/1.1 200 OK", "ok"); }));
    // A real file is written so that a file URL would have something to read if it were ever
    // followed.
    auto file = std::filesystem::temp_directory_path() / "upstream_client_test_file.txt";
    std::ofstream(file) << "local file contents";
    std::string hostport = "127.0.0.1:" + std::to_string(server.port());
    // Refused addresses include other schemes, a missing scheme, a scheme-relative address, an
    // empty string, a bare path and "http:/" with one slash. Zero connections afterwards shows
    // every one was refused before any socket was opened.
    const std::vector<std::string> refused = {
        "file://" + file.string(),
        "ftp://" + hostport + "/x",
        hostport + "/x",
        "//" + hostport + "/x",
        "gopher://" + hostport + "/x",
        "dict://" + hostport + "/x",
        "",
        "/x",
        "http:/" + hostport + "/x",
    };
    for (const auto& url : refused) {
        auto result = fetch(get(url));
        EXPECT_FALSE(result.has_value()) << url;
        if (!result) {
            EXPECT_FALSE(result.error().empty()) << url;
        }
    }
    EXPECT_EQ(server.connections(), 0);

    // An upper-case scheme is accepted, so scheme matching ignores case.
    auto upper = fetch(get("HTTP://" + hostport + "/x"));
    ASSERT_TRUE(upper.has_value()) << upper.error();
    EXPECT_EQ(upper->body.text, "ok");
    std::filesystem::remove(file);
}

TEST_F(UpstreamClientTest, UnsafeMethodsAndHeadersAreRefused) {
    TestUpstream server(
        each_request([](const ReceivedRequest&) { return response("HTTP/1.1 200 OK", "ok"); }));
    // A method carrying CRLF, an empty method, CR or LF in a header name or value, a space, colon
    // or empty name, and control bytes in a value are all refused. Tab is allowed: the "\tv" value
    // in the earlier test goes through.
    const std::vector<UpstreamRequest> refused = {
        {"GET /x HTTP/1.1\r\nX-A:", server.url("/"), {}, ""},
        {"", server.url("/"), {}, ""},
        {"GET", server.url("/"), {{"x-a", "1\r\nx-injected: 1"}}, ""},
        {"GET", server.url("/"), {{"x-a", "1\nx"}}, ""},
        {"GET", server.url("/"), {{"x-a\r\nx-b", "1"}}, ""},
        {"GET", server.url("/"), {{"bad name", "1"}}, ""},
        {"GET", server.url("/"), {{"", "1"}}, ""},
        {"GET", server.url("/"), {{"x:y", "1"}}, ""},
        // Every control byte but tab, as the server refuses in its responses.
        {"GET", server.url("/"), {{"x-a", std::string("1\0x", 3)}}, ""},
        {"GET", server.url("/"), {{"x-a", "1\x01x"}}, ""},
        {"GET", server.url("/"), {{"x-a", "1\x1bx"}}, ""},
        {"GET", server.url("/"), {{"x-a", "1\x7fx"}}, ""},
    };
    for (const auto& request : refused) {
        auto result = fetch(request);
        EXPECT_FALSE(result.has_value()) << request.method;
    }
    // No connection was made for any of them, so the refusal happens before connecting.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(UpstreamClientTest, LargeRequestBodyArrivesWhole) {
    std::string body(64 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        // The letter depends on both the offset and its 4096-byte block. For example, offset 0
        // gives 'a' and offset 1 gives 'h'. Reordered, dropped or repeated blocks therefore change
        // the content.
        body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    TestUpstream server(each_request([&](const ReceivedRequest& r) {
        bool whole = r.body == body;
        // The answer gains " expect" when the request carried an Expect header. Requiring exactly
        // "whole" checks both that the body is intact and that no Expect was sent.
        bool expect = !r.values("expect").empty();
        return response("HTTP/1.1 200 OK",
                        std::string(whole ? "whole" : "damaged") + (expect ? " expect" : ""));
    }));
    auto result = fetch({"POST", server.url("/upload"), {{"content-type", "text/plain"}}, body});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body.text, "whole");
}

TEST_F(UpstreamClientTest, ReusesConnectionsAndServesManyTransfersAtOnce) {
    TestUpstream server([](UpstreamConnection& peer) {
        // Keeps serving requests on one connection until a read fails. Each answer is two chunks
        // of target plus ";", so the body names its own request.
        while (auto r = peer.read_request()) {
            std::string half = r->target + ";";
            if (!peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(half) +
                            chunk(half) + "0\r\n\r\n")) {
                return;
            }
        }
    });
    for (int i = 0; i < 3; ++i) {
        auto result = fetch(get(server.url("/seq")));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->body.text, "/seq;/seq;");
    }
    // Three fetches in a row shared one connection.
    EXPECT_EQ(server.connections(), 1);

    constexpr int kTasks = 24;
    constexpr int kRounds = 4;
    auto task = [](std::shared_ptr<UpstreamClient> client, std::string base,
                   int id) -> asio::awaitable<int> {
        int good = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::string path = "/t" + std::to_string(id) + "/" + std::to_string(round);
            auto result = co_await exchange(client, get(base + path));
            // The body must name this task's own path, so a response handed to the wrong request
            // counts as a failure.
            if (result && result->body.text == path + ";" + path + ";" && !result->body.error) {
                ++good;
            }
        }
        co_return good;
    };
    std::vector<std::future<int>> futures;
    for (int id = 0; id < kTasks; ++id) {
        // Each task runs on its own strand, so the 24 transfers overlap and the pool must serve
        // them concurrently.
        futures.push_back(asio::co_spawn(asio::make_strand(ioc_), task(client_, server.url(""), id),
                                         asio::use_future));
    }
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(f.get(), kRounds);
    }
}

// A plain-http upstream tells whether its connection could carry several requests only with its
// response head: a request still waiting for one must not hold the others back.
TEST_F(UpstreamClientTest, ARequestWaitingForItsHeadDoesNotHoldBackOthersToTheSameHost) {
    Gate silent_arrived;
    TestUpstream server([&](UpstreamConnection& peer) {
        while (auto r = peer.read_request()) {
            if (r->target == "/silent") {
                silent_arrived.raise();
                // The /silent request is never answered. The server holds that connection open
                // until the client closes it.
                peer.wait_closed();
                return;
            }
            if (!peer.write(response("HTTP/1.1 200 OK", "fast"))) {
                return;
            }
        }
    });
    auto strand = asio::make_strand(ioc_);
    asio::cancellation_signal signal;
    auto silent = [&]() -> asio::awaitable<std::string> {
        try {
            auto sent = co_await client_->send(get(server.url("/silent")));
            // Reaching either co_return here means send completed; the test expects neither, only
            // the abort below.
            co_return sent ? "answered" : "failed: " + sent.error();
        } catch (const boost::system::system_error& e) {
            co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
    };
    // Binding the signal's slot lets the test cancel this coroutine later.
    auto waiting = asio::co_spawn(strand, silent(),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(silent_arrived.wait());

    auto fast = asio::co_spawn(asio::make_strand(ioc_), exchange(client_, get(server.url("/fast"))),
                               asio::use_future);
    // /fast must be answered while /silent still waits for its head, so it has to go over some
    // other connection.
    ASSERT_EQ(fast.wait_for(kBound), std::future_status::ready) << "held back by /silent";
    auto result = fast.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body.text, "fast");

    // Emitted on the coroutine's own strand, because a cancellation_signal must not be used from
    // two threads at once. A terminal cancel makes send throw operation_aborted.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "aborted");
}

// The server reads one request, reports it, then waits for the client to go away.
struct AbandonProbe {
    Gate got_request;
    Gate closed;
    std::string head;
    // Declared after the members its script uses, so those are built before it and destroyed after
    // it. head must be set before a request is sent, because the script reads it only after
    // reading a request.
    TestUpstream server{[this](UpstreamConnection& peer) {
        if (!peer.read_request()) {
            return;
        }
        got_request.raise();
        // An empty head means nothing is written, so the client waits for its head.
        if (!head.empty()) {
            peer.write(head);
        }
        peer.wait_closed();
        // Raised only after the client side closes the connection; the tests wait on it to show
        // the transfer was abandoned.
        closed.raise();
    }};
};

TEST_F(UpstreamClientTest, CancellingTheWaitForTheHeadAbandonsTheTransfer) {
    AbandonProbe probe;
    auto strand = asio::make_strand(ioc_);
    asio::cancellation_signal signal;
    // The outcome is read inside the coroutine: an exception carried across threads by the
    // future trips the thread sanitizer in the uninstrumented standard library.
    auto send = [&]() -> asio::awaitable<std::string> {
        try {
            auto sent = co_await client_->send(get(probe.server.url("/slow")));
            co_return sent ? "completed" : "failed: " + sent.error();
        } catch (const boost::system::system_error& e) {
            co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
    };
    auto future = asio::co_spawn(strand, send(),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(probe.got_request.wait());
    // Cancel only after the server has the request, so what is cancelled is the wait for the head.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(future.get(), "aborted");
    EXPECT_TRUE(probe.closed.wait());
}

TEST_F(UpstreamClientTest, LosingARaceAbandonsTheTransfer) {
    using namespace asio::experimental::awaitable_operators;
    using Channel = asio::experimental::channel<void(boost::system::error_code)>;
    AbandonProbe probe;
    auto strand = asio::make_strand(ioc_);
    // A capacity of 1 lets try_send succeed with no receiver waiting. The channel is used only on
    // the strand, which is why the send is posted there.
    Channel stop(strand, 1);
    auto race = [&]() -> asio::awaitable<std::size_t> {
        // Whichever operation finishes first wins and the other is cancelled. Index 1 means the
        // stop message won, so send lost and its transfer must close.
        auto winner = co_await (client_->send(get(probe.server.url("/slow"))) ||
                                stop.async_receive(asio::use_awaitable));
        co_return winner.index();
    };
    auto future = asio::co_spawn(strand, race(), asio::use_future);
    ASSERT_TRUE(probe.got_request.wait());
    asio::post(strand, [&] { stop.try_send(boost::system::error_code{}); });
    ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(future.get(), 1u);
    EXPECT_TRUE(probe.closed.wait());
}

TEST_F(UpstreamClientTest, CancellingOrDroppingDuringTheBodyAbandonsTheTransfer) {
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "dropped");
        AbandonProbe probe;
        // The server sends the head and one chunk, then nothing more until the client closes.
        probe.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first");
        auto strand = asio::make_strand(ioc_);
        asio::cancellation_signal signal;
        Gate first;
        auto stream = [&]() -> asio::awaitable<std::string> {
            auto sent = co_await client_->send(get(probe.server.url("/stream")));
            if (!sent) {
                co_return "send failed: " + sent.error();
            }
            BodyItem item = co_await (*sent)->next();
            first.raise();
            if (!cancel) {
                // In the dropped case the response goes out of scope here, after the first item,
                // with the body unfinished.
                co_return std::get<std::string>(item);
            }
            try {
                // Only cancellation can end this wait, since the server sends nothing more.
                co_await (*sent)->next();
            } catch (const boost::system::system_error& e) {
                co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
            co_return "second item arrived";
        };
        auto future = asio::co_spawn(strand, stream(),
                                     asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        ASSERT_TRUE(first.wait());
        if (cancel) {
            asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
            ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
            EXPECT_EQ(future.get(), "aborted");
        } else {
            EXPECT_EQ(future.get(), "first");
        }
        EXPECT_TRUE(probe.closed.wait());
    }
}

TEST_F(UpstreamClientTest, ASlowConsumerPausesTheTransfer) {
    // The server offers 256 MiB in 64 KiB writes. If the client kept reading without a consumer,
    // nearly all of it would be accepted. The bound of 64 MiB leaves room only for socket buffers
    // and a limited client buffer.
    constexpr std::size_t kTotal = 256u << 20;
    constexpr std::size_t kBlock = 64u << 10;
    constexpr std::size_t kAcceptedBound = 64u << 20;  // socket buffers and a little more
    std::atomic<std::size_t> sent{0};
    TestUpstream server([&](UpstreamConnection& peer) {
        if (!peer.read_request()) {
            return;
        }
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
        std::string block(kBlock, 'x');
        // sent counts only whole blocks the server managed to write; it is read by the polling
        // loop on the test thread.
        while (sent < kTotal && peer.write(block)) {
            sent += kBlock;
        }
    });

    auto start =
        [&]() -> asio::awaitable<std::pair<std::unique_ptr<UpstreamResponse>, std::size_t>> {
        auto response = co_await client_->send(get(server.url("/big")));
        if (!response) {
            co_return std::pair(nullptr, 0);
        }
        BodyItem first = co_await (*response)->next();
        auto* bytes = std::get_if<std::string>(&first);
        co_return std::pair(std::move(*response), bytes ? bytes->size() : 0);
    };
    // The response is carried out of its coroutine, and its later next() calls run on a different
    // strand.
    auto [response, first_size] = run(start());
    ASSERT_NE(response, nullptr);
    ASSERT_GT(first_size, 0u);

    // The consumer takes nothing now; wait until the server can write no more.
    std::size_t last = sent;
    // Polls every 50 ms until sent has not moved for ten polls in a row, or 400 polls pass, about
    // 20 s. Any progress resets the count.
    for (int steady = 0, polls = 0; steady < 10 && polls < 400; ++polls) {
        std::this_thread::sleep_for(50ms);
        std::size_t now = sent;
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    // Staying under the bound shows the transfer paused while nobody consumed.
    EXPECT_LT(last, kAcceptedBound);

    // Counted, not kept: a quarter of a gigabyte copied into one string is slow under the
    // sanitizers.
    struct Rest {
        std::size_t size = 0;
        std::optional<std::string> error;
    };
    auto drain = [&]() -> asio::awaitable<Rest> {
        Rest rest;
        for (;;) {
            BodyItem item = co_await response->next();
            if (auto* bytes = std::get_if<std::string>(&item)) {
                rest.size += bytes->size();
            } else {
                if (auto* failure = std::get_if<BodyError>(&item)) {
                    rest.error = failure->message;
                }
                co_return rest;
            }
        }
    };
    Rest rest = run(drain());
    EXPECT_EQ(rest.error, std::nullopt);
    // The first item plus everything drained must add up to exactly kTotal with no error, so
    // pausing lost and duplicated nothing.
    EXPECT_EQ(first_size + rest.size, kTotal);
}

TEST_F(UpstreamClientTest, DestroyingTheClientEndsRunningTransfers) {
    AbandonProbe probe;
    probe.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first");
    auto start = [&]() -> asio::awaitable<std::unique_ptr<UpstreamResponse>> {
        auto response = co_await client_->send(get(probe.server.url("/stream")));
        if (!response) {
            co_return nullptr;
        }
        // One item is consumed so the transfer is already into its body when the client is
        // destroyed.
        co_await (*response)->next();
        co_return std::move(*response);
    };
    auto response = run(start());
    ASSERT_NE(response, nullptr);
    // The response outlives the client. Its next item must be a BodyError mentioning "stopped",
    // and the server must see the connection close.
    client_.reset();
    auto next = [&]() -> asio::awaitable<BodyItem> { co_return co_await response->next(); };
    BodyItem item = run(next());
    ASSERT_TRUE(std::holds_alternative<BodyError>(item));
    EXPECT_NE(std::get<BodyError>(item).message.find("stopped"), std::string::npos);
    EXPECT_TRUE(probe.closed.wait());
}

TEST_F(UpstreamClientTest, ProxiesComeFromTheEnvironment) {
    auto answer_as = [](std::string who) {
        return each_request([who](const ReceivedRequest& r) {
            // A proxied request carries the absolute URL as its target, so the answer shows both
            // who served it and the form it took.
            return response("HTTP/1.1 200 OK", who + " " + r.target);
        });
    };
    TestUpstream origin(answer_as("origin"));
    TestUpstream proxy(answer_as("proxy"));
    TestUpstream other_proxy(answer_as("other"));
    const std::string target = origin.url("/x");
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::string want;
    };
    // The cases check that HTTP_PROXY is used for http; that NO_PROXY and no_proxy listing the
    // host bypass it; that lower-case http_proxy beats HTTP_PROXY; that HTTP_PROXY beats
    // ALL_PROXY; and that HTTPS_PROXY alone leaves http direct.
    const std::vector<Case> cases = {
        {{}, "origin /x"},
        {{{"HTTP_PROXY", proxy.url("")}}, "proxy " + target},
        {{{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", "127.0.0.1"}}, "origin /x"},
        {{{"HTTP_PROXY", proxy.url("")}, {"no_proxy", "127.0.0.1"}}, "origin /x"},
        {{{"http_proxy", other_proxy.url("")}, {"HTTP_PROXY", proxy.url("")}}, "other " + target},
        {{{"ALL_PROXY", other_proxy.url("")}, {"HTTP_PROXY", proxy.url("")}}, "proxy " + target},
        {{{"http_proxy", other_proxy.url("")}}, "other " + target},
        {{{"HTTPS_PROXY", proxy.url("")}}, "origin /x"},
    };
    for (const auto& c : cases) {
        clear_proxy_environment();
        std::string trace;
        for (const auto& [name, value] : c.environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
            trace += name + "=" + value + " ";
        }
        SCOPED_TRACE(trace);
        // A new client is made after the variables are set for each case.
        auto client = make_client();
        ASSERT_NE(client, nullptr);
        auto result = run(exchange(client, get(target)));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->body.text, c.want);
    }
    // Cleared again so the variables set here cannot reach later tests.
    clear_proxy_environment();
}

}  // namespace
}  // namespace fernmill
