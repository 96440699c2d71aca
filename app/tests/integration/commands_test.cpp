// The seven commands through the shell's invoke path, without a window: a real application state,
// a real proxy on loopback and a scripted upstream of our own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "fernmill/config_json.hpp"
#include "loopback.hpp"
#include "shell/runtime.hpp"
#include "tarnwick/app_state.hpp"
#include "tarnwick/commands.hpp"
#include "tarnwick/config_file.hpp"
#include "tarnwick/proxy_commands.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using fernmill::ProxyConfig;
using fernmill::Route;
using fernmill::testing::bound;
using fernmill::testing::Signal;
using fernmill::testing::TestUpstream;
using fernmill::testing::UpstreamConnection;
using nlohmann::json;
using namespace std::chrono_literals;

// ok and text as the shell hands them to the reply sink. The defaults stand for no answer yet.
struct Answer {
    bool ok = false;
    std::string text;
};

// One call's answer, as the page's promise would get it.
class Reply {
  public:
    // The shell's reply sink for one call. It holds a shared reference to its Reply, so the Reply
    // stays alive for as long as the resolver keeps the sink, whatever the test does with its own
    // pointer.
    class Sink : public shell::ReplySink {
      public:
        explicit Sink(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
        // Stores the answer under the mutex and then wakes every waiter, so wait() sees it at
        // once.
        void deliver(bool ok, std::string text) override {
            std::lock_guard lock(reply_->mutex_);
            reply_->answer_ = Answer{ok, std::move(text)};
            reply_->ready_.notify_all();
        }

      private:
        std::shared_ptr<Reply> reply_;
    };

    // Takes a snapshot without waiting. Called right after invoke_handler, it tells whether the
    // command answered on the calling thread.
    std::optional<Answer> now() {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    // Waits up to bound. On a timeout the expectation fails, and a not-ok "no answer" is returned,
    // so the callers' checks fail instead of hanging.
    Answer wait() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(ready_.wait_for(lock, bound, [&] { return answer_.has_value(); }));
        return answer_.value_or(Answer{false, "no answer"});
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Answer> answer_;
};

// The status line and headers of a chunked event-stream reply. Scripts write this before any
// chunk.
const std::string sse_head =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// Holds `mutex` on the test's thread until the result is reset.
template <class T>
std::optional<typename shell::AsyncMutex<T>::Guard> hold(shell::AsyncMutex<T>& mutex) {
    using Guard = typename shell::AsyncMutex<T>::Guard;
    // block_on runs the lock coroutine to the end and gives back the guard, which keeps the mutex
    // locked after block_on returns. Coroutines on the runtime that want the mutex queue behind
    // the test thread until the optional is reset.
    return shell::runtime::block_on(
        [](shell::AsyncMutex<T>& m) -> asio::awaitable<std::optional<Guard>> {
            co_return co_await m.lock();
        }(mutex));
}

class CommandsTest : public ::testing::Test {
  protected:
    // Runs once for the suite, before any test starts a proxy or an upstream.
    static void SetUpTestSuite() {
        fernmill::testing::clear_proxy_environment();
        // On the main thread first: OpenSSL's state is then the process's, not a worker's.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    // Each test gets its own directory from mkdtemp, which replaces the XXXXXX. The settings file
    // under it does not exist yet, so a test can tell whether a command saved. Port 0 lets the
    // system pick a free port, and the one route, "up", leads to the scripted upstream.
    void SetUp() override {
        char name[] = "/tmp/tarnwick-commands-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        initialize(ProxyConfig{"127.0.0.1", 0, {{"up", upstream_.base()}}});
    }

    // The state is registered with the core before the proxy starts, because the commands find it
    // through the AppHandle. The core gets a null main context, since these tests have no window
    // and no main loop.
    void initialize(ProxyConfig config) {
        state_ = std::make_shared<AppState>(dir_ / "settings" / "config.json",
                                            fernmill::ExchangeStore::create(max_exchanges),
                                            std::move(config));
        core_ = std::make_shared<shell::detail::AppCore>("dev.tarnwick.test", nullptr);
        shell::AppHandle(core_).manage(state_);
        shell::runtime::block_on(restart_proxy(state_));
    }

    // stop_proxy is awaited under the server lock, so a drain still running ends before the
    // directory is removed.
    void TearDown() override {
        // The server goes before the runtime it runs on.
        shell::runtime::block_on([](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
            auto server = co_await state->server.lock();
            if (auto handle = std::exchange(*server, std::nullopt)) {
                co_await fernmill::stop_proxy(std::move(*handle));
            }
        }(state_));
        fs::remove_all(dir_);
    }

    // Calls the command as the shell would; nothing when the handler left it alone.
    std::shared_ptr<Reply> call(std::string command, shell::Arguments args = {}) {
        auto reply = std::make_shared<Reply>();
        shell::Resolver resolver(command, std::make_unique<Reply::Sink>(reply));
        shell::Call c(std::move(command), std::move(args), resolver, shell::AppHandle(core_));
        // handled_ records whether the command name is one the handler takes. answered_in_handler_
        // records whether the answer came before invoke_handler returned.
        handled_ = invoke_handler(c);
        answered_in_handler_ = reply->now().has_value();
        return reply;
    }
    std::shared_ptr<Reply> call(std::string command, json args) {
        return call(std::move(command), shell::Arguments::json(std::move(args)));
    }
    Answer answer(std::string command, json args = json::object()) {
        return call(std::move(command), std::move(args))->wait();
    }
    // Parses the text only when the call succeeded. Otherwise it returns null JSON, so a
    // comparison fails instead of the parse throwing on an error text.
    json status_of(const Answer& a) {
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? json::parse(a.text) : json();
    }

    // What the running server routes by, in its own listing; nothing when it is stopped.
    std::optional<std::vector<std::string>> served_routes() {
        return shell::runtime::block_on(
            [](std::shared_ptr<AppState> state)
                -> asio::awaitable<std::optional<std::vector<std::string>>> {
                auto server = co_await state->server.lock();
                if (!*server) {
                    co_return std::nullopt;
                }
                // Lists the routes that the running server really uses, which are the ones
                // replace_routes last put in. This is not the stored config.
                co_return fernmill::route_listing((*server)->shared->routes);
            }(state_));
    }
    static std::vector<std::string> listing(const std::vector<Route>& routes) {
        std::vector<std::string> out;
        for (const Route& r : routes) {
            out.push_back("/" + r.prefix + " -> " + r.upstream);
        }
        return out;
    }
    // The address the running server is bound to, as get_status reports it. This shows the real
    // port even when the config holds 0.
    std::string address() { return status_of(answer("get_status"))["address"]; }

    static fernmill::testing::tcp::endpoint endpoint_of(const std::string& address) {
        const std::size_t colon = address.rfind(':');
        return {asio::ip::make_address(address.substr(0, colon)),
                static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
    }
    // Polls every 5 ms until the endpoint refuses connections or the bound runs out. It does not
    // fail on its own, so the caller's later checks must show whether it closed.
    static void wait_until_closed(const fernmill::testing::tcp::endpoint& at) {
        for (auto end = std::chrono::steady_clock::now() + bound;
             fernmill::testing::accepts(at) && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(5ms);
        }
    }

    fs::path config_file() const { return state_->config_path; }

    Signal go_;  // outlives the upstream's threads, which the scripts run on
    // The lambda reads script_ when each connection arrives, not at construction, so a test can
    // replace script_ before it sends its request.
    TestUpstream upstream_{[this](UpstreamConnection& c, const auto&) { script_(c); }};
    // The default reply is one delta with content "Hi" and then [DONE]. The exchange test expects
    // the assembled text "Hi".
    std::function<void(UpstreamConnection&)> script_ = [](UpstreamConnection& c) {
        c.write(sse_head);
        c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n");
        c.write_chunk("data: [DONE]\n\n");
        c.end_chunks();
    };
    fs::path dir_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<shell::detail::AppCore> core_;
    bool handled_ = false;
    bool answered_in_handler_ = false;
};

// Names are matched exactly, including case and spaces, and the shell's own command is not taken
// either. An unhandled call gets no answer from the handler. Each of the seven names is handled
// even when its arguments are missing; the later wait only makes sure an answer came.
TEST_F(CommandsTest, OnlyTheSevenNamesAreHandled) {
    for (const char* name : {"GET_STATUS", "get_status ", " get_status", "Get_Exchange", "nope", "",
                             "shell:event|listen"}) {
        call(name, json::object());
        EXPECT_FALSE(handled_) << name;
        EXPECT_FALSE(answered_in_handler_) << name << ": left to the shell, unanswered";
    }
    for (const char* name : {"get_exchange", "list_exchanges", "clear_exchanges", "get_status",
                             "set_port", "set_routes", "reset_routes"}) {
        call(name, json::object())->wait();
        EXPECT_TRUE(handled_) << name;
    }
}

// Each bad argument must be refused with the shell's exact text before any command body runs. The
// status must stay the same, and the settings file must never be created.
TEST_F(CommandsTest, ArgumentErrorsCarryTheShellsTextsAndChangeNothing) {
    const json before = status_of(answer("get_status"));
    struct Case {
        std::string command;
        shell::Arguments args;
        std::string error;
    };
    auto args = [](json j) { return shell::Arguments::json(std::move(j)); };
    // For a malformed routes value, only this prefix is fixed. The route reader's own reason
    // follows it and is checked only to be non-empty.
    const std::string routes_invalid = "invalid argument \"routes\" for command \"set_routes\": ";
    const std::vector<Case> cases = {
        {"get_exchange", args(json::object()),
         R"(invalid argument "id" for command "get_exchange": command get_exchange is missing the required key "id")"},
        {"get_exchange",
         {},
         R"(invalid argument "id" for command "get_exchange": command get_exchange is missing the required key "id")"},
        {"get_exchange", args({{"id", nullptr}}),
         R"(invalid argument "id" for command "get_exchange": expected an unsigned 64-bit integer, found null)"},
        {"get_exchange", args({{"id", -1}}),
         R"(invalid argument "id" for command "get_exchange": expected an unsigned 64-bit integer, found the integer -1)"},
        {"get_exchange", args({{"id", 1.5}}),
         R"(invalid argument "id" for command "get_exchange": expected an unsigned 64-bit integer, found the number 1.5)"},
        {"get_exchange", args({{"id", "5"}}),
         R"(invalid argument "id" for command "get_exchange": expected an unsigned 64-bit integer, found the string "5")"},
        {"set_port", args({{"port", 65536}}),
         R"(invalid argument "port" for command "set_port": expected an unsigned 16-bit integer, found the integer 65536)"},
        {"set_port", args({{"port", -1}}),
         R"(invalid argument "port" for command "set_port": expected an unsigned 16-bit integer, found the integer -1)"},
        {"set_port", shell::Arguments::bytes("\x01\x02"),
         R"(invalid argument "port" for command "set_port": command set_port expected a value for the key "port" but the call carried a bytes payload)"},
        {"set_routes", args(json::object()),
         R"(invalid argument "routes" for command "set_routes": command set_routes is missing the required key "routes")"},
        {"set_routes", args({{"routes", json::object()}}), routes_invalid},
        {"set_routes", args({{"routes", "x"}}), routes_invalid},
        {"set_routes", args({{"routes", {{{"prefix", "a"}}}}}), routes_invalid},
        {"set_routes", args({{"routes", {{{"prefix", "a"}, {"upstream", 5}}}}}), routes_invalid},
    };
    for (const Case& c : cases) {
        Answer a = call(c.command, c.args)->wait();
        EXPECT_FALSE(a.ok) << c.command;
        if (c.error == routes_invalid) {
            EXPECT_TRUE(a.text.starts_with(routes_invalid)) << a.text;
            EXPECT_GT(a.text.size(), routes_invalid.size()) << "the reader's reason follows";
        } else {
            EXPECT_EQ(a.text, c.error);
        }
    }
    EXPECT_EQ(status_of(answer("get_status")), before);
    EXPECT_FALSE(fs::exists(config_file())) << "no command body ran";
}

// A request through the proxy records exchange 1. The exchange commands answer on the calling
// thread with the store's own JSON. The subscription is opened before the clear, so the "cleared"
// event can be read from it afterwards.
TEST_F(CommandsTest, ExchangeCommandsAnswerAtOnceWithTheRecordsJson) {
    EXPECT_EQ(call("list_exchanges")->now()->text, "[]");
    auto fetched = fernmill::testing::fetch("http://" + address() + "/up/v1/chat?key=secret");
    ASSERT_EQ(fetched.status, 200);
    fernmill::BroadcastReceiver<fernmill::ProxyEvent> events = state_->store->subscribe();

    // An unknown extra key does not make list_exchanges fail.
    std::shared_ptr<Reply> list = call("list_exchanges", json{{"extra", 1}});
    ASSERT_TRUE(list->now()) << "answered on the calling thread, before the handler returned";
    EXPECT_EQ(list->now()->text,
              fernmill::to_json(std::span<const fernmill::ExchangeSummary>(state_->store->list())));
    EXPECT_TRUE(list->now()->text.starts_with(R"([{"id":1,"started_at":)")) << list->now()->text;
    EXPECT_NE(list->now()->text.find(R"(,"method":"GET","path":"/up/v1/chat","route":"up",)"),
              std::string::npos);
    const json rows = json::parse(list->now()->text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], 1);
    EXPECT_EQ(rows[0]["state"], "done");

    std::shared_ptr<Reply> one = call("get_exchange", json{{"id", 1}});
    ASSERT_TRUE(one->now());
    EXPECT_EQ(one->now()->text, fernmill::to_json(state_->store->get(1)));
    EXPECT_TRUE(one->now()->text.starts_with(R"({"id":1,"started_at":)"));
    EXPECT_NE(one->now()->text.find(R"(],"frames_dropped":0,"marks":[)"), std::string::npos);
    EXPECT_EQ(json::parse(one->now()->text)["assembled"]["text"], "Hi");
    // Ids that are not stored, the largest u64 among them, answer with the text "null" and not
    // with an error.
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{2}, ~std::uint64_t{0}}) {
        EXPECT_EQ(call("get_exchange", json{{"id", id}})->now()->text, "null") << id;
    }

    std::shared_ptr<Reply> cleared = call("clear_exchanges");
    ASSERT_TRUE(cleared->now());
    EXPECT_TRUE(cleared->now()->ok);
    EXPECT_EQ(cleared->now()->text, "null");
    EXPECT_EQ(call("list_exchanges")->now()->text, "[]");
    EXPECT_EQ(call("get_exchange", json{{"id", 1}})->now()->text, "null");
    // try_recv does not wait. The clear has already published its event by the time the call
    // returns.
    auto event = events.try_recv();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<fernmill::ProxyEvent>(*event));
    EXPECT_EQ(fernmill::event_type(std::get<fernmill::ProxyEvent>(*event)), "cleared");
    // An empty store is cleared all the same, and says so.
    EXPECT_EQ(call("clear_exchanges")->now()->text, "null");
    EXPECT_TRUE(events.try_recv());
}

// set_port answers with the full status, saves the new port to the file and serves on it right
// away.
TEST_F(CommandsTest, SetPortRestartsOnAFreePortAndOnPortZero) {
    const std::uint16_t port = fernmill::testing::closed_port();
    json status = status_of(answer("set_port", {{"port", port}}));
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["address"], "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["config"]["port"], port);
    EXPECT_EQ(load_config(config_file()).port, port);
    EXPECT_EQ(fernmill::testing::fetch("http://127.0.0.1:" + std::to_string(port) + "/up/x").status,
              200);

    // The same port again: stopped and started again, which frees the port before the new bind.
    status = status_of(answer("set_port", {{"port", port}}));
    EXPECT_EQ(status["running"], true);

    // With port 0 the stored port stays 0, while the address shows the port the system picked.
    status = status_of(answer("set_port", {{"port", 0}}));
    EXPECT_EQ(status["running"], true);
    const std::string chosen = status["address"];
    EXPECT_TRUE(chosen.starts_with("127.0.0.1:")) << chosen;
    EXPECT_NE(chosen, "127.0.0.1:0");
    EXPECT_EQ(status["config"]["port"], 0);
    EXPECT_EQ(load_config(config_file()).port, 0);
    EXPECT_EQ(fernmill::testing::fetch("http://" + chosen + "/up/x").status, 200);
    // The earlier server on the fixed port no longer accepts connections.
    EXPECT_FALSE(fernmill::testing::accepts(
        fernmill::testing::tcp::endpoint(asio::ip::address_v4::loopback(), port)))
        << "the old server is gone";
}

// The acceptor keeps a loopback port bound for the whole test, so binding the proxy to it must
// fail.
TEST_F(CommandsTest, SetPortToAPortInUseLeavesTheProxyStoppedWithTheError) {
    asio::io_context io;
    fernmill::testing::tcp::acceptor taken(
        io, fernmill::testing::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = taken.local_endpoint().port();
    const std::string old_address = address();

    Answer a = answer("set_port", {{"port", port}});
    // The port is saved and the old server is stopped. The failed bind shows up only as running
    // false with the text from listen_failure_text.
    ASSERT_TRUE(a.ok) << "a failed start is no error of the command";
    ProxyConfig expected_config{"127.0.0.1", port, {{"up", upstream_.base()}}};
    EXPECT_EQ(a.text, R"({"running":false,"address":null,"error":"Could not listen on 127.0.0.1:)" +
                          std::to_string(port) +
                          R"x(: Address already in use (os error 98)","config":)x" +
                          fernmill::to_json(expected_config) + "}");
    EXPECT_EQ(load_config(config_file()), expected_config);
    EXPECT_FALSE(fernmill::testing::accepts(endpoint_of(old_address)))
        << "the old server was stopped first";

    // A later good start clears the error.
    json status = status_of(answer("set_port", {{"port", 0}}));
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["error"], nullptr);
}

// The script holds the response open after its first chunk until go_ is posted. This keeps the old
// server draining while the restart and the status wait.
TEST_F(CommandsTest, ARestartWaitsForAStreamingResponseAndSoDoesTheStatus) {
    script_ = [this](UpstreamConnection& c) {
        c.write(sse_head);
        c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
        go_.wait();
        c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n");
        c.end_chunks();
    };
    const std::string old_address = address();
    const std::string url = "http://" + old_address + "/up/v1/chat";
    auto client = std::async(std::launch::async, [&] { return fernmill::testing::fetch(url); });
    // Waiting until the upstream has the request makes sure the response is open before the
    // restart begins.
    ASSERT_TRUE(upstream_.received().wait());

    std::shared_ptr<Reply> restart = call("set_port", json{{"port", 0}});
    // The listener closes as the drain begins: the restart holds the server lock from then on.
    wait_until_closed(endpoint_of(old_address));
    std::shared_ptr<Reply> status = call("get_status");
    // 300 ms gives both calls time to answer if nothing were blocking them, so a call that is not
    // blocked shows up in the checks below.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(restart->now()) << "the restart waits for the open response";
    EXPECT_FALSE(status->now()) << "the status waits for the restart's drain";

    // Releasing the script lets the open response finish, and with it the old server's drain.
    go_.post();
    fernmill::testing::CurlResult got = client.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("\"b\""), std::string::npos) << "the response ran to its end";
    json after = status_of(restart->wait());
    EXPECT_EQ(after["running"], true);
    // Queued on the server lock during the drain, the status is served first once the old server
    // has ended, before the new one is registered: stopped, without a failure.
    const json between = status_of(status->wait());
    EXPECT_EQ(between["running"], false);
    EXPECT_EQ(between["error"], nullptr);
    // The exchange captured through the old server lives on in the same store.
    const json rows = json::parse(call("list_exchanges")->now()->text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"], "done");
}

TEST_F(CommandsTest, RouteValidationMessages) {
    const std::string upstream = "http://127.0.0.1:1";
    struct Case {
        std::vector<Route> routes;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {{{"/openai/", upstream}}, std::nullopt},
        {{{"//two", upstream}}, std::nullopt},
        {{{" spaced", upstream}}, std::nullopt},
        {{{"a.b", "http://"}}, std::nullopt},
        {{{"s", "https://x"}, {"s", "http://y"}}, std::nullopt},  // same prefix twice
        {{}, std::nullopt},
        {{{"", upstream}}, "Invalid route prefix '': use a single path segment"},
        {{{"/", upstream}}, "Invalid route prefix '/': use a single path segment"},
        {{{"///", upstream}}, "Invalid route prefix '///': use a single path segment"},
        {{{"/a/b/", upstream}}, "Invalid route prefix '/a/b/': use a single path segment"},
        {{{"myapi", "HTTP://x"}}, "Upstream for 'myapi' must start with http:// or https://"},
        {{{"myapi", "Https://x"}}, "Upstream for 'myapi' must start with http:// or https://"},
        {{{"myapi", "ftp://x"}}, "Upstream for 'myapi' must start with http:// or https://"},
        {{{"myapi", " http://x"}}, "Upstream for 'myapi' must start with http:// or https://"},
        {{{"/my/", ""}}, "Upstream for '/my/' must start with http:// or https://"},
        {{{"first", "ws://x"}, {"a/b", upstream}},
         "Upstream for 'first' must start with http:// or https://"},
        {{{"ok", upstream}, {"a/b", upstream}},
         "Invalid route prefix 'a/b': use a single path segment"},
    };
    // A refused list must leave the status unchanged. An accepted list must be stored in order,
    // saved to the file and swapped into the running server, with no restart, so the address stays
    // the same.
    for (const Case& c : cases) {
        const json before = status_of(answer("get_status"));
        json args = {{"routes", json::array()}};
        for (const Route& r : c.routes) {
            args["routes"].push_back({{"prefix", r.prefix}, {"upstream", r.upstream}});
        }
        Answer a = answer("set_routes", args);
        if (c.error) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.text, *c.error);
            EXPECT_EQ(status_of(answer("get_status")), before) << *c.error;
            continue;
        }
        const json status = status_of(a);
        EXPECT_EQ(status["config"]["routes"], args["routes"]) << "stored unchanged, in order";
        EXPECT_EQ(load_config(config_file()).routes, c.routes);
        EXPECT_EQ(served_routes(), listing(c.routes)) << "swapped in without a restart";
        EXPECT_EQ(status["address"], before["address"]);
    }
    // With no routes the server routes nothing that lacks the header.
    EXPECT_EQ(fernmill::testing::fetch("http://" + address() + "/s/x").status, 404);
}

TEST_F(CommandsTest, ResetRoutesPutsTheDefaultsEverywhere) {
    // The routes argument is ignored here. The default routes replace the current ones in the
    // status, the file and the running server.
    json status = status_of(answer("reset_routes", {{"routes", json::array()}}));
    const std::vector<Route> defaults = fernmill::default_routes();
    EXPECT_EQ(status["config"]["routes"].size(), defaults.size());
    EXPECT_EQ(load_config(config_file()).routes, defaults);
    EXPECT_EQ(served_routes(), listing(defaults));
    // Seen by a request too: the 404 reply lists what the server routes by.
    auto reply = fernmill::testing::fetch("http://" + address() + "/nowhere");
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.body.find("/lmstudio -> http://127.0.0.1:1234"), std::string::npos);
}

// The taken port leaves the proxy stopped. set_routes still saves the routes and reports running
// false, with the earlier error kept. The next successful start serves those routes.
TEST_F(CommandsTest, RoutesSetWhileStoppedServeOnceAStartSucceeds) {
    asio::io_context io;
    fernmill::testing::tcp::acceptor taken(
        io, fernmill::testing::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_EQ(status_of(answer("set_port", {{"port", taken.local_endpoint().port()}}))["running"],
              false);
    const std::vector<Route> routes = {{"later", upstream_.base()}};
    json status = status_of(answer(
        "set_routes", {{"routes", {{{"prefix", "later"}, {"upstream", upstream_.base()}}}}}));
    EXPECT_EQ(status["running"], false);
    EXPECT_NE(status["error"], nullptr);
    EXPECT_EQ(load_config(config_file()).routes, routes);

    status = status_of(answer("set_port", {{"port", 0}}));
    ASSERT_EQ(status["running"], true);
    EXPECT_EQ(served_routes(), listing(routes));
    EXPECT_EQ(
        fernmill::testing::fetch("http://" + std::string(status["address"]) + "/later/x").status,
        200);
}

// A plain file named settings stops the settings directory from being created, so the save fails
// with a system error. The changed value stays in memory, but the proxy is neither restarted nor
// given the new routes.
TEST_F(CommandsTest, AFailedSaveKeepsTheChangeInMemoryOnly) {
    fs::create_directories(dir_);
    { std::ofstream(dir_ / "settings") << "a file where the directory should be"; }
    const std::string old_address = address();
    Answer a = answer("set_port", {{"port", 0}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.find("(os error ") != std::string::npos) << a.text;
    json status = status_of(answer("get_status"));
    EXPECT_EQ(status["address"], old_address) << "no restart";
    EXPECT_EQ(status["config"]["port"], 0);

    a = answer("set_routes", {{"routes", {{{"prefix", "new"}, {"upstream", "http://x"}}}}});
    EXPECT_FALSE(a.ok);
    // The failed set_routes still changed the routes in memory, as get_status shows, while the
    // server keeps the old ones.
    EXPECT_EQ(status_of(answer("get_status"))["config"]["routes"][0]["prefix"], "new");
    EXPECT_EQ(served_routes(), listing({{"up", upstream_.base()}})) << "no swap";
}

// A route command that finds no server because a restart is between its stop and its start: the
// new server must still end up on the routes in force, not on those the restart copied earlier.
TEST_F(CommandsTest, ARestartRegistersItsServerWithTheRoutesInForce) {
    const std::string old_address = address();
    // Holding the settings lock stops the restart when it goes to copy the settings, after it has
    // already stopped the old server.
    auto config = hold(state_->config);
    // Runs in the background on the runtime, so this thread can go on holding locks around it.
    shell::runtime::spawn(restart_proxy(state_));
    // The old server has stopped: the restart is past its stop and waits to copy the settings.
    wait_until_closed(endpoint_of(old_address));
    // The restart will need the server lock to register its new server, so holding it keeps the
    // gap open.
    auto server = hold(state_->server);
    std::this_thread::sleep_for(20ms);  // let it queue for the settings
    // The restart was queued first, so it gets the settings lock next and copies the old routes.
    config.reset();  // handed straight to the restart, which copies the old routes
    {
        // Served after the restart's copy: what a route command does in the gap.
        auto later = hold(state_->config);
        (*later)->routes = {{"changed", "http://127.0.0.1:1"}};
    }
    EXPECT_FALSE(**server) << "no server to swap the routes into";
    // The restart now installs the routes in force under the server lock, through
    // install_current_routes, before it stores its handle.
    server.reset();  // the restart registers its new server now
    std::optional<std::vector<std::string>> served;
    // served_routes gives nothing until the restart has registered a server, so this polls until
    // then.
    for (auto end = std::chrono::steady_clock::now() + bound;
         !(served = served_routes()) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(served, listing({{"changed", "http://127.0.0.1:1"}}));
}

// Two route commands that overlap: each swap gives the server the routes in force, so the older
// command's swap, coming last, cannot put its older list back.
TEST_F(CommandsTest, ARouteSwapTakesTheRoutesInForceNotItsOwnList) {
    // With the server lock held, set_routes cannot swap its routes in and cannot answer. It still
    // saves its list to the file first, as the loop below waits to see.
    auto server = hold(state_->server);
    std::shared_ptr<Reply> older =
        call("set_routes",
             json{{"routes", {{{"prefix", "older"}, {"upstream", "http://127.0.0.1:1"}}}}});
    for (auto end = std::chrono::steady_clock::now() + bound;
         load_config(config_file()).routes.front().prefix != "older" &&
         std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    {
        // A newer command's change, made while the older one waits for the server.
        auto config = hold(state_->config);
        (*config)->routes = {{"newer", "http://127.0.0.1:2"}};
    }
    // The older command now gets the server lock and swaps in the routes in force, which are the
    // newer ones.
    server.reset();
    const json status = status_of(older->wait());
    EXPECT_EQ(status["config"]["routes"][0]["prefix"], "newer");
    EXPECT_EQ(served_routes(), listing({{"newer", "http://127.0.0.1:2"}}));
}

// Commands in flight together, restarts among them, end with the server on the routes that the
// status and the file show. (The two tests above force the interleavings that once broke this.)
TEST_F(CommandsTest, OverlappingRouteCommandsAndRestartsAgreeAtTheEnd) {
    // Each round starts one restart and three route changes without waiting, and ten rounds give
    // different interleavings. After all of them succeed, the status, the file and the server must
    // show the same routes.
    for (int round = 0; round < 10; ++round) {
        std::vector<std::shared_ptr<Reply>> replies;
        replies.push_back(call("set_port", json{{"port", 0}}));
        for (int i = 0; i < 3; ++i) {
            replies.push_back(
                call("set_routes",
                     json{{"routes",
                           {{{"prefix", "r" + std::to_string(round) + "_" + std::to_string(i)},
                             {"upstream", "http://127.0.0.1:1"}}}}}));
        }
        for (auto& r : replies) {
            ASSERT_TRUE(r->wait().ok);
        }
        const json status = status_of(answer("get_status"));
        ASSERT_EQ(status["running"], true);
        const std::vector<Route> in_force = load_config(config_file()).routes;
        ASSERT_EQ(status["config"]["routes"][0]["prefix"], in_force[0].prefix);
        ASSERT_EQ(served_routes(), listing(in_force)) << "round " << round;
    }
}

}  // namespace
}  // namespace tarnwick
