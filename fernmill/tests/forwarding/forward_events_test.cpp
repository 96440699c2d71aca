#include "fernmill/forward_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fernmill/store.hpp"

namespace fernmill {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto bound = 30s;  // a wait this long means a fault, never a slow machine

// One call of the sink: a batch (its JSON parsed) or a lag report.
struct Emission {
    std::string event;  // "batch" or "lagged"
    nlohmann::json payload;
    std::uint64_t count = 0;  // the batch's events, or the events lost
};

ProxyEvent frame_event(std::uint64_t seq) {
    return event::FrameAdded{.id = 1, .seq = seq, .frame = {1.5, "data: x\n\n"}};
}

std::vector<ProxyEvent> frame_events(std::uint64_t first, std::uint64_t count) {
    std::vector<ProxyEvent> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        out.push_back(frame_event(first + i));
    }
    return out;
}

// Runs forward_events on a thread of its own against a real store, recording what it emits.
class ForwarderTest : public ::testing::Test {
  protected:
    void start(Clock::duration period) {
        started_at_ = Clock::now();
        BatchSink sink{
            .batch =
                [this](std::string json, std::size_t count) {
                    record({"batch", nlohmann::json::parse(json), count});
                },
            .lagged =
                [this](std::uint64_t missed) {
                    record({"lagged", nullptr, missed});
                },
        };
        done_ = asio::co_spawn(io_, forward_events(sink, store_->subscribe(), period),
                               asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
        thread_ = std::thread([this] { io_.run(); });
    }

    void record(Emission emission) {
        std::unique_lock lock(mutex_);
        emissions_.push_back(std::move(emission));
        changed_.notify_all();
        if (hold_next_) {
            hold_next_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
    }

    // Cancels the forwarder from its own thread, as a task that owns it would.
    void stop() {
        asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    }

    void TearDown() override {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            changed_.notify_all();
        }
        store_.reset();  // closes the channel, which ends the forwarder
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Waits for the forwarder to end; gives everything it emitted.
    std::vector<Emission> ended() {
        EXPECT_EQ(done_.wait_for(bound), std::future_status::ready);
        done_.get();
        std::lock_guard lock(mutex_);
        return emissions_;
    }

    // Waits until `ready(emissions)` holds.
    template <class F>
    std::vector<Emission> wait_for(F ready) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, bound, [&] { return ready(emissions_); }));
        return emissions_;
    }

    static std::vector<std::uint64_t> seqs(const std::vector<Emission>& emissions) {
        std::vector<std::uint64_t> out;
        for (const Emission& e : emissions) {
            if (e.event == "batch") {
                for (const auto& event : e.payload) {
                    out.push_back(event.value("seq", std::uint64_t{0}));
                }
            }
        }
        return out;
    }
    static std::size_t total_events(const std::vector<Emission>& emissions) {
        std::size_t n = 0;
        for (const Emission& e : emissions) {
            n += e.event == "batch" ? e.payload.size() : 0;
        }
        return n;
    }

    asio::io_context io_;
    std::shared_ptr<ExchangeStore> store_ = ExchangeStore::create(500);
    asio::cancellation_signal stop_;
    std::future<void> done_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Emission> emissions_;
    bool hold_next_ = false;  // the next emission blocks until released
    bool held_ = false;
    Clock::time_point started_at_;
};

TEST_F(ForwarderTest, NothingIsEmittedWhileNothingHappensAndAClosedChannelEndsIt) {
    start(5ms);
    std::this_thread::sleep_for(200ms);  // some forty ticks
    store_.reset();
    EXPECT_TRUE(ended().empty());
}

TEST_F(ForwarderTest, EventsArriveInBroadcastOrderAtMostOneBatchPerTick) {
    constexpr auto period = 10ms;
    start(period);
    constexpr std::uint64_t total = 3000;
    for (std::uint64_t i = 0; i < total; i += 30) {
        store_->send(frame_events(i, 30));
        std::this_thread::sleep_for(1ms);
    }
    std::vector<Emission> got = wait_for([&](const auto& e) { return total_events(e) >= total; });
    store_.reset();
    ASSERT_EQ(done_.wait_for(bound), std::future_status::ready);
    const auto elapsed = Clock::now() - started_at_;

    std::vector<std::uint64_t> expected(total);
    for (std::uint64_t i = 0; i < total; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(seqs(got), expected);
    for (const Emission& e : got) {
        EXPECT_EQ(e.event, "batch");
        ASSERT_TRUE(e.payload.is_array());
        EXPECT_FALSE(e.payload.empty()) << "no empty batches";
        EXPECT_EQ(e.count, e.payload.size());
        EXPECT_EQ(e.payload[0],
                  nlohmann::json::parse(R"({"type":"frame","id":1,"seq":)" +
                                        std::to_string(e.payload[0]["seq"].get<std::uint64_t>()) +
                                        R"(,"frame":{"t_ms":1.5,"raw":"data: x\n\n"}})"));
    }
    // The ticks taken up to any moment are at most those due by then: one at the start, then
    // one per period.
    EXPECT_LE(got.size(), static_cast<std::size_t>(elapsed / period) + 1);
    EXPECT_GT(got.size(), 1u);
}

TEST_F(ForwarderTest, EventsOfOnePeriodTravelInOneArrayClearedAmongThem) {
    start(300ms);
    store_->send(frame_event(0));
    wait_for([&](const auto& e) { return !e.empty(); });
    // Straight after a tick: everything sent now is received long before the next one.
    store_->send(frame_events(1, 50));
    store_->clear();
    store_->send(frame_events(51, 50));
    std::vector<Emission> got = wait_for([&](const auto& e) { return e.size() >= 2; });
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[1].payload.size(), 101u);
    EXPECT_EQ(got[1].payload[0]["seq"], 1);
    EXPECT_EQ(got[1].payload[49]["seq"], 50);
    EXPECT_EQ(got[1].payload[50], nlohmann::json::parse(R"({"type":"cleared"})"));
    EXPECT_EQ(got[1].payload[51]["seq"], 51);
    EXPECT_EQ(got[1].payload[100]["seq"], 100);
}

TEST_F(ForwarderTest, FallingBehindSendsResyncDropsWhatItHeldAndGoesOn) {
    start(300ms);
    {
        std::lock_guard lock(mutex_);
        hold_next_ = true;
    }
    store_->send(frame_event(0));
    // The forwarder is now inside its first emission and receives nothing meanwhile.
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, bound, [&] { return held_; }));
    }
    constexpr std::uint64_t flood = 9000;  // more than the channel's 8192
    store_->send(frame_events(1, flood));
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<Emission> got = wait_for(
        [&](const auto& e) { return !e.empty() && !seqs(e).empty() && seqs(e).back() == flood; });
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].event, "batch");
    EXPECT_EQ(got[1].event, "lagged");
    EXPECT_EQ(got[1].count, flood - 8192) << "the events the channel let go";
    std::vector<Emission> after(got.begin() + 2, got.end());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = flood - 8192 + 1; s <= flood; ++s) {
        expected.push_back(s);
    }
    EXPECT_EQ(seqs(after), expected) << "goes on with the oldest event the channel still holds";

    // Forwarding goes on as before.
    store_->send(frame_events(flood + 1, 3));
    got = wait_for([&](const auto& e) { return seqs(e).back() == flood + 3; });
    EXPECT_EQ(got.back().payload.size(), 3u);
}

TEST_F(ForwarderTest, EventsHeldWhenTheLagIsFoundAreNeverEmitted) {
    // The first tick passes at once with nothing to send; the next is seconds away, long after
    // everything below has happened, even under a sanitizer.
    std::vector<ProxyEvent> flood = frame_events(101, 9000);
    start(3s);
    std::this_thread::sleep_for(100ms);  // the first tick has passed
    store_->send(frame_events(1, 100));
    std::this_thread::sleep_for(20ms);  // let the forwarder take them into its buffer
    store_->send(std::move(flood));
    const std::uint64_t last = 9100;
    std::vector<Emission> got =
        wait_for([&](const auto& e) { return !seqs(e).empty() && seqs(e).back() == last; });
    auto resync =
        std::find_if(got.begin(), got.end(), [](const Emission& e) { return e.event == "lagged"; });
    ASSERT_NE(resync, got.end());
    EXPECT_EQ(resync->count, 9000u - 8192u);
    std::vector<Emission> after(resync + 1, got.end());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t s = last - 8192 + 1; s <= last; ++s) {
        expected.push_back(s);
    }
    EXPECT_EQ(seqs(after), expected);
    EXPECT_EQ(resync, got.begin()) << "the held events were dropped, never emitted";
}

// The end of the channel ends the forwarder; the events it holds then go with the channel.
TEST_F(ForwarderTest, WhatItHoldsWhenTheChannelClosesGoesWithIt) {
    start(3s);
    std::this_thread::sleep_for(100ms);  // the first tick has passed with nothing to send
    store_->send(frame_events(0, 100));
    std::this_thread::sleep_for(20ms);
    store_.reset();
    EXPECT_TRUE(ended().empty());
}

// A task that owns the forwarder stops it by cancellation: what was sent before the stop goes on
// as one last batch, however far off the next tick is, and the forwarder ends.
TEST_F(ForwarderTest, AStopSendsWhatWasSentBeforeItAsALastBatch) {
    start(3s);
    std::this_thread::sleep_for(100ms);  // the first tick has passed with nothing to send
    store_->send(frame_events(0, 100));
    std::this_thread::sleep_for(20ms);     // taken into the forwarder's buffer
    store_->send(frame_events(100, 100));  // perhaps still in the channel at the stop
    stop();
    const std::vector<Emission> got = ended();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].count, 200u);
    std::vector<std::uint64_t> expected(200);
    for (std::uint64_t i = 0; i < 200; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(seqs(got), expected);
}

TEST(TickSchedule, TheFirstTickIsDueAtOnceAndMissedTicksFallDueOneAfterAnother) {
    const Clock::time_point t0{};
    TickSchedule clock(t0, 33ms);
    EXPECT_TRUE(clock.due(t0));
    clock.take();
    EXPECT_FALSE(clock.due(t0 + 32ms));
    EXPECT_TRUE(clock.due(t0 + 33ms));
    // Held up for 100 ms: the ticks of 33, 66 and 99 ms are due at once, then the schedule holds.
    const Clock::time_point late = t0 + 100ms;
    int burst = 0;
    while (clock.due(late)) {
        clock.take();
        ++burst;
    }
    EXPECT_EQ(burst, 3);
    EXPECT_EQ(clock.next(), t0 + 132ms);
}

// Events that are always ready must not hold off the clock: batches keep going out while the
// flood lasts.
TEST_F(ForwarderTest, AFloodOfEventsCannotHoldOffTheClock) {
    start(5ms);
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        std::uint64_t seq = 0;
        while (flooding) {
            store_->send(frame_events(seq, 64));
            seq += 64;
            sent = seq;
        }
    });
    std::vector<Emission> got = wait_for([&](const auto& e) { return e.size() >= 5; });
    flooding = false;
    sender.join();
    EXPECT_GE(got.size(), 5u);
}

}  // namespace
}  // namespace fernmill
