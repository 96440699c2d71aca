// The application's side of the forwarding: the engine's batches reach the page as "proxy-events"
// with the batch's array as the payload, and a lag as "proxy-resync" with null.
#include "tarnwick/forward_events.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_core.hpp"
#include "fernmill/store.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto bound = 30s;  // a wait this long means a fault, never a slow machine

struct PageEvent {
    std::string event;
    json payload;
};

// The page as the main loop hands it the events.
class Page : public shell::detail::EventTarget {
  public:
    void deliver_event(const std::string& event, const std::string& payload_json) override {
        events.push_back({event, json::parse(payload_json)});
    }
    std::vector<PageEvent> events;
};

std::vector<fernmill::ProxyEvent> frame_events(std::uint64_t first, std::uint64_t count) {
    std::vector<fernmill::ProxyEvent> out;
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
        out.push_back(
            fernmill::event::FrameAdded{.id = 1, .seq = seq, .frame = {1.5, "data: x\n\n"}});
    }
    return out;
}

// The forwarder's runtime and the main loop take turns on the test's thread.
class ForwardEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core_->set_target(&page_);
        done_ = asio::co_spawn(io_, forward_events(shell::AppHandle(core_), store_->subscribe()),
                               asio::use_future);
    }

    void TearDown() override {
        store_.reset();  // closes the channel, which ends the forwarder
        turn_until([&] { return done_.wait_for(0s) == std::future_status::ready; });
        while (g_main_context_iteration(context_, FALSE)) {
        }
        core_->set_target(nullptr);
        core_.reset();
        g_main_context_unref(context_);
    }

    // Runs the runtime and the main loop in turn until `done()` holds or the bound has passed.
    template <class F>
    void turn_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const bool ran = io_.poll() > 0;
            if (!g_main_context_iteration(context_, FALSE) && !ran) {
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_TRUE(done());
    }

    const std::vector<PageEvent>& wait_for_events(std::size_t n) {
        turn_until([&] { return page_.events.size() >= n; });
        return page_.events;
    }

    static std::vector<std::uint64_t> seqs(const json& batch) {
        std::vector<std::uint64_t> out;
        for (const json& event : batch) {
            out.push_back(event.at("seq").get<std::uint64_t>());
        }
        return out;
    }

    GMainContext* context_ = g_main_context_new();
    std::shared_ptr<shell::detail::AppCore> core_ =
        std::make_shared<shell::detail::AppCore>("dev.tarnwick.test", context_);
    Page page_;
    // A channel of four events: one send of more falls behind at once.
    std::shared_ptr<fernmill::ExchangeStore> store_ = fernmill::ExchangeStore::create(500, 4);
    asio::io_context io_;
    std::future<void> done_;
};

TEST_F(ForwardEventsTest, BatchesArriveAsProxyEventsAndALagAsProxyResync) {
    store_->send(frame_events(1, 3));
    std::vector<PageEvent> got = wait_for_events(1);
    ASSERT_EQ(got[0].event, "proxy-events");
    EXPECT_EQ(got[0].payload[0], json::parse(R"({"type":"frame","id":1,"seq":1,)"
                                             R"("frame":{"t_ms":1.5,"raw":"data: x\n\n"}})"));
    std::vector<std::uint64_t> all = seqs(got[0].payload);
    for (std::size_t n = 2; all.size() < 3; ++n) {
        got = wait_for_events(n);
        ASSERT_EQ(got.back().event, "proxy-events");
        for (std::uint64_t seq : seqs(got.back().payload)) {
            all.push_back(seq);
        }
    }
    EXPECT_EQ(all, (std::vector<std::uint64_t>{1, 2, 3}));

    const std::size_t before = got.size();
    store_->send(frame_events(4, 100));
    got = wait_for_events(before + 2);
    EXPECT_EQ(got[before].event, "proxy-resync");
    EXPECT_TRUE(got[before].payload.is_null());
    EXPECT_EQ(got[before + 1].event, "proxy-events");
    EXPECT_EQ(seqs(got[before + 1].payload), (std::vector<std::uint64_t>{100, 101, 102, 103}))
        << "goes on with the oldest event the channel still holds";
}

}  // namespace
}  // namespace tarnwick
