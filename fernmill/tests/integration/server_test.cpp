// Server start and shutdown on loopback: binding, the address it reports, protocol detection, and
// the graceful end with streams still running.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "loopback.hpp"

namespace fernmill::testing {
namespace {

// Same head as the proxy tests' event stream, so the proxy relays the body in chunks.
const std::string stream_head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// Each test starts and stops servers on the fixture's own runtime and checks them through loopback
// connections.
class ServerTest : public ::testing::Test {
  protected:
    // Runs once for the suite, before any test in it makes a curl transfer.
    static void SetUpTestSuite() {
        clear_proxy_environment();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    // Gives the running server's handle, or the start's error text.
    boost::system::result<ServerHandle, std::string> start(std::string bind, std::uint16_t port,
                                                           std::vector<Route> routes = {}) {
        return runtime_.run(start_proxy({std::move(bind), port, std::move(routes)}, make_store()));
    }

    void stop(ServerHandle handle) { runtime_.run(stop_proxy(std::move(handle))); }

    Runtime runtime_;
};

// A stream that sends its first event, then holds until released.
struct HeldStream {
    Signal first_sent;
    Signal release;

    // Posts first_sent once the first chunk is written, which tells the test a stream is
    // mid-flight, then blocks until release.
    void serve(UpstreamConnection& c) {
        c.write(stream_head);
        c.write_chunk("data: one\n\n");
        first_sent.post();
        release.wait();
        c.write_chunk("data: two\n\n");
        c.end_chunks();
    }
};

TEST_F(ServerTest, PortZeroBindsAPortTheSystemChooses) {
    auto server = start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error();
    EXPECT_NE(server->addr.port(), 0);
    EXPECT_EQ(server->addr.address().to_string(), "127.0.0.1");
    // The reported text for IPv4 is the address and the chosen port joined by a colon.
    EXPECT_EQ(address_text(server->addr), "127.0.0.1:" + std::to_string(server->addr.port()));
    EXPECT_TRUE(accepts(server->addr));
    stop(std::move(*server));
}

TEST_F(ServerTest, PortInUseFailsTheStartAndLeavesNothingRunning) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which this acceptor then holds open for the test.
    tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = other.local_endpoint().port();

    // On an io_context of its own, run() returns only once nothing of the start is left.
    asio::io_context private_io;
    auto result = asio::co_spawn(private_io, start_proxy({"127.0.0.1", taken, {}}, make_store()),
                                 asio::use_future);
    // run() returning shows that nothing of the failed start is still pending.
    private_io.run();
    auto started = result.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Address already in use (os error 98)");
}

TEST_F(ServerTest, BindRulesAndTheAddressText) {
    auto any = start("0.0.0.0", 0);
    ASSERT_TRUE(any) << any.error();
    EXPECT_EQ(address_text(any->addr), "0.0.0.0:" + std::to_string(any->addr.port()));
    EXPECT_TRUE(accepts(tcp::endpoint(asio::ip::address_v4::loopback(), any->addr.port())));
    stop(std::move(*any));

    auto v6 = start("::1", 0);
    ASSERT_TRUE(v6) << v6.error();
    // IPv6 addresses are shown in brackets, so the text can be used directly in a URL.
    EXPECT_EQ(address_text(v6->addr), "[::1]:" + std::to_string(v6->addr.port()));
    CurlResult reply = fetch("http://" + address_text(v6->addr) + "/nothing");
    // No routes are configured, so any path gets 404.
    EXPECT_EQ(reply.status, 404);
    stop(std::move(*v6));

    // The bracketed form is no address literal: it goes to the resolver, which rejects it.
    auto bracketed = start("[::1]", 0);
    ASSERT_FALSE(bracketed);
    EXPECT_TRUE(bracketed.error().starts_with("failed to lookup address information: "))
        << bracketed.error();

    // A host name is resolved; the first address that binds wins.
    auto named = start("localhost", 0);
    ASSERT_TRUE(named) << named.error();
    EXPECT_TRUE(named->addr.address().is_loopback());
    stop(std::move(*named));
}

TEST_F(ServerTest, ShortHttp1RequestIsAnsweredWithoutWaitingForMoreBytes) {
    auto server = start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error();
    // A complete request, one missing its version, and one beginning with PRI. The last must be
    // answered as HTTP/1.1, not held while waiting for more bytes of a possible HTTP/2 preface.
    for (std::string request :
         {"GET / HTTP/1.1\r\n\r\n", "PUT /\r\n\r\n", "PRI /x HTTP/1.1\r\n\r\n"}) {
        RawClient client(server->addr);
        ASSERT_TRUE(client.send(request));
        std::string reply = client.read_until("\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << request << " -> " << reply;
    }
    stop(std::move(*server));
}

TEST_F(ServerTest, StopWaitsForARunningStreamAndFreesThePort) {
    // Runs the same sequence over HTTP/1.1 and HTTP/2.
    for (bool http2 : {false, true}) {
        HeldStream stream;
        TestUpstream upstream(
            [&](UpstreamConnection& c, const ReceivedRequest&) { stream.serve(c); });
        auto server = start("127.0.0.1", 0, {{"r", upstream.base()}});
        ASSERT_TRUE(server) << server.error();
        const tcp::endpoint addr = server->addr;
        const std::string url = url_of(*server, "/r/stream");

        std::promise<CurlResult> reply;
        // fetch blocks until the stream ends, which happens only after release, so it runs on its
        // own thread.
        std::thread client([&] {
            CurlOptions options;
            options.http2 = http2;
            reply.set_value(fetch(url, options));
        });
        ASSERT_TRUE(stream.first_sent.wait());
        // An idle connection does not hold the shutdown up.
        RawClient idle(addr);
        ASSERT_TRUE(idle.connected());

        auto stopped =
            asio::co_spawn(runtime_.io(), stop_proxy(std::move(*server)), asio::use_future);
        // The listener closes at once; the stream goes on.
        EXPECT_TRUE(idle.wait_closed());
        EXPECT_FALSE(accepts(addr));
        // Stop is still pending after 200ms because the held stream has not ended.
        EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);

        stream.release.post();
        client.join();
        CurlResult result = reply.get_future().get();
        EXPECT_EQ(result.code, CURLE_OK) << http2;
        EXPECT_EQ(result.body, "data: one\n\ndata: two\n\n");
        // Stop completes only after the stream ended and the client got both events.
        stopped.get();

        // The same port binds again at once.
        auto again = start("127.0.0.1", addr.port());
        ASSERT_TRUE(again) << again.error();
        stop(std::move(*again));
    }
}

TEST_F(ServerTest, ReleasingTheHandleDrainsInTheBackground) {
    HeldStream stream;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) { stream.serve(c); });
    auto server = start("127.0.0.1", 0, {{"r", upstream.base()}});
    ASSERT_TRUE(server) << server.error();
    const tcp::endpoint addr = server->addr;
    const std::string url = url_of(*server, "/r/stream");
    TaskHandle task = server->task;

    std::promise<CurlResult> reply;
    std::thread client([&] { reply.set_value(fetch(url)); });
    ASSERT_TRUE(stream.first_sent.wait());
    // Replacing the optional with an error destroys the handle. The listener then closes, but the
    // task keeps running until its stream ends.
    server = std::string("released");  // drops the handle, its shutdown sender with it

    // Polls every 10ms until the listener stops accepting, giving up at the deadline.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (accepts(addr) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(accepts(addr));
    EXPECT_FALSE(task.finished());

    stream.release.post();
    client.join();
    EXPECT_EQ(reply.get_future().get().body, "data: one\n\ndata: two\n\n");
    runtime_.run(task.join());
    EXPECT_TRUE(task.finished());
}

TEST_F(ServerTest, StopOnAnEndedInstanceReturns) {
    auto server = start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error();
    // Resetting the shutdown member ends the instance. Joining its task first means stop then
    // meets an already-ended server and must still return.
    server->shutdown.reset();
    runtime_.run(server->task.join());
    stop(std::move(*server));
    SUCCEED();
}

TEST_F(ServerTest, AHandleWithoutATaskStopsAtOnce) {
    EXPECT_TRUE(TaskHandle{}.finished());
    // A default handle has no task, so stop has nothing to wait for.
    stop(ServerHandle{});
}

TEST_F(ServerTest, KeepAliveConnectionsServeSeveralRequestsThenCloseOnStop) {
    auto server = start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error();
    RawClient client(server->addr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nhost: x\r\n\r\n"));
        client.read_until("\"type\":\"tarnwick\"}}");
        // take() empties what was read, so each reply is checked alone, and each of the three must
        // be a complete 404.
        std::string reply = client.take();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with("}}")) << reply;
    }
    stop(std::move(*server));
    // Stop closes the connection even though it was kept alive between requests.
    EXPECT_TRUE(client.wait_closed());
}

// A client that half-closes once its request is out may lose the answer (that reads as leaving),
// but the connection must close; its end of stream may already have been read while the answer
// was written.
TEST_F(ServerTest, ConnectionClosesWhenTheClientHalfClosesAfterItsRequest) {
    auto server = start("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error();
    // Twenty rounds, because whether the end of stream is read before or during the reply depends
    // on timing.
    for (int i = 0; i < 20; ++i) {
        RawClient client(server->addr);
        ASSERT_TRUE(client.send("GET /none HTTP/1.1\r\nhost: x\r\n\r\n"));
        client.finish_sending();
        ASSERT_TRUE(client.wait_closed()) << i;
        const std::string reply = client.take();
        // Either the reply was lost or it is a complete 404 head; in both cases the connection
        // must have closed.
        EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
    }
    stop(std::move(*server));
}

}  // namespace
}  // namespace fernmill::testing
