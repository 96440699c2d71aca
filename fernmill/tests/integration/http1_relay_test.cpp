// How an HTTP/1.1 connection writes a streamed body: the items that are there together go out
// together, and the bytes on the wire are the same whatever arrives when: every chunk in order,
// the terminating chunk after a clean end only, the head before a body that is still to come.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fernmill/http_server.hpp"
#include "loopback.hpp"

namespace fernmill::testing {
namespace {

const std::string head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n";

// Items that are there at once (`next_ready` hands them over), then items that `next` gives only
// once `release` has been called.
class ScriptedBody final : public http::BodySource {
  public:
    ScriptedBody(std::deque<BodyItem> ready, std::deque<BodyItem> later,
                 std::shared_ptr<asio::steady_timer> gate)
        : ready_(std::move(ready)), later_(std::move(later)), gate_(std::move(gate)) {}

    std::optional<BodyItem> next_ready() override {
        if (ready_.empty()) {
            return std::nullopt;
        }
        BodyItem item = std::move(ready_.front());
        ready_.pop_front();
        return item;
    }

    asio::awaitable<BodyItem> next() override {
        if (auto item = next_ready()) {
            co_return std::move(*item);
        }
        if (later_.empty()) {
            co_return BodyItem(BodyError{"the script has no more items"});
        }
        // Ends once the test releases the gate.
        co_await gate_->async_wait(asio::as_tuple(asio::use_awaitable));
        BodyItem item = std::move(later_.front());
        later_.pop_front();
        co_return item;
    }

  private:
    std::deque<BodyItem> ready_;
    std::deque<BodyItem> later_;
    std::shared_ptr<asio::steady_timer> gate_;
};

BodyItem chunk(std::string text) {
    return BodyItem(std::in_place_type<std::string>, std::move(text));
}

// One connection served with a handler that answers every request with the scripted body.
class Http1Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        acceptor_.emplace(runtime_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        gate_ =
            std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    }

    // Serves the next connection; its one request gets `ready`, then `later` once released.
    void serve(std::deque<BodyItem> ready, std::deque<BodyItem> later = {}) {
        auto handler = std::make_shared<const http::Handler>(
            [ready, later, gate = gate_](http::Request&) -> asio::awaitable<http::Response> {
                http::Response response(200);
                response.headers.emplace_back("content-type", "text/plain");
                response.stream = std::make_unique<ScriptedBody>(ready, later, gate);
                co_return response;
            });
        // As the proxy serves: the connection, its control and the body's gate on one strand.
        acceptor_->async_accept(strand_, [this, handler](boost::system::error_code ec,
                                                         tcp::socket socket) {
            if (!ec) {
                auto control = std::make_shared<http::ConnectionControl>(strand_);
                asio::co_spawn(strand_, http::serve_connection(std::move(socket), handler, control),
                               asio::detached);
            }
        });
    }

    void release() {
        // Expired, so that every later wait ends at once too.
        asio::post(strand_,
                   [gate = gate_] { gate->expires_at(asio::steady_timer::time_point::min()); });
    }

    tcp::endpoint address() const { return acceptor_->local_endpoint(); }

    Runtime runtime_{2};
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime_.io());
    std::optional<tcp::acceptor> acceptor_;
    std::shared_ptr<asio::steady_timer> gate_;
};

TEST_F(Http1Relay, ItemsThatAreThereTogetherGoOutAsTheyCame) {
    struct Case {
        const char* name;
        std::deque<BodyItem> items;
        std::string body;  // what follows the head
        bool stays_open;   // a clean end keeps the connection; a failed body closes it
    };
    std::deque<BodyItem> many;
    std::string many_body;
    for (int i = 0; i < 20; ++i) {
        std::string text = "event " + std::to_string(i) + "\n";
        many.push_back(chunk(text));
        char size[8];
        std::snprintf(size, sizeof size, "%zx", text.size());
        many_body += std::string(size) + "\r\n" + text + "\r\n";
    }
    many.push_back(BodyItem(BodyEnd{}));
    std::vector<Case> cases;
    cases.push_back({"a whole body",
                     {chunk("{\"a\":1}"), BodyItem(BodyEnd{})},
                     "7\r\n{\"a\":1}\r\n0\r\n\r\n",
                     true});
    cases.push_back({"empty chunks are left out",
                     {chunk(""), chunk("a"), chunk(""), chunk("bc"), BodyItem(BodyEnd{})},
                     "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n",
                     true});
    cases.push_back({"more chunks than one write takes", many, many_body + "0\r\n\r\n", true});
    cases.push_back({"an empty body", {BodyItem(BodyEnd{})}, "0\r\n\r\n", true});
    cases.push_back({"a failure after a chunk: cut off, no terminating chunk",
                     {chunk("a"), BodyItem(BodyError{"reset"})},
                     "1\r\na\r\n",
                     false});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.items);
        RawClient client(address());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
        if (c.stays_open) {
            EXPECT_EQ(client.read_until("0\r\n\r\n"), head + c.body);
        } else {
            EXPECT_TRUE(client.wait_closed());
            EXPECT_EQ(client.take(), head + c.body);
        }
    }
}

TEST_F(Http1Relay, AnHttp10ClientGetsTheBytesAloneUntilTheConnectionCloses) {
    serve({chunk("ab"), chunk("c"), BodyItem(BodyEnd{})});
    RawClient client(address());
    ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(client.wait_closed());
    const std::string got = client.take();
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "abc");
    EXPECT_EQ(got.find("transfer-encoding"), std::string::npos);
}

TEST_F(Http1Relay, TheHeadDoesNotWaitForABodyStillToCome) {
    serve({chunk("first")}, {chunk("second"), BodyItem(BodyEnd{})});
    RawClient client(address());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
    // The first chunk was there with the head; the rest is held until released.
    EXPECT_EQ(client.read_until("first\r\n"), head + "5\r\nfirst\r\n");
    client.take();
    release();
    EXPECT_EQ(client.read_until("0\r\n\r\n"), "6\r\nsecond\r\n0\r\n\r\n");
}

TEST_F(Http1Relay, TheHeadGoesOutAloneWhenNoChunkIsThereYet) {
    serve({}, {chunk("late"), BodyItem(BodyEnd{})});
    RawClient client(address());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_EQ(client.read_until("\r\n\r\n"), head);
    client.take();
    release();
    EXPECT_EQ(client.read_until("0\r\n\r\n"), "4\r\nlate\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace fernmill::testing
