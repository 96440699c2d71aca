/*
 * Tests how a command gets answered. A Resolver is built from a command name and a ReplySink, and
 * all of its copies share one answer: only the first resolve or reject reaches the sink, and each
 * later attempt returns false. If the last copy is dropped before any answer, the sink gets a
 * rejection naming the command. Deliveries are captured in a shared vector, which the test still
 * reads after the sink has gone with the resolver.
 */
#include "shell/call.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace shell {
namespace {

struct Delivery {
    bool ok;
    std::string text;
};

// Appends each delivery under a mutex because several threads may deliver at once; the vector is
// shared, so its owner outlives the sink.
class RecordingSink : public ReplySink {
  public:
    explicit RecordingSink(std::shared_ptr<std::vector<Delivery>> out) : out_(std::move(out)) {}
    void deliver(bool ok, std::string text) override {
        std::lock_guard lock(mutex_);
        out_->push_back({ok, std::move(text)});
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<std::vector<Delivery>> out_;
};

// Returns the resolver together with the vector its sink fills, so a test can inspect deliveries
// after the resolver is destroyed.
std::pair<Resolver, std::shared_ptr<std::vector<Delivery>>> make(const char* command) {
    auto out = std::make_shared<std::vector<Delivery>>();
    return {Resolver(command, std::make_unique<RecordingSink>(out)), out};
}

TEST(Resolver, TheFirstAnswerWinsAcrossCopies) {
    auto [resolver, out] = make("get_status");
    Resolver copy = resolver;
    EXPECT_FALSE(resolver.answered());
    EXPECT_TRUE(copy.resolve(R"({"running":true})"));
    EXPECT_TRUE(resolver.answered());
    EXPECT_FALSE(resolver.reject("late"));
    EXPECT_FALSE(copy.resolve("null"));
    ASSERT_EQ(out->size(), 1u);
    EXPECT_TRUE((*out)[0].ok);
    EXPECT_EQ((*out)[0].text, R"({"running":true})");
}

TEST(Resolver, RejectsWithTheTextAndResolvesJsonValues) {
    auto [rejected, out] = make("set_port");
    rejected.reject("cannot write config.json");
    auto [resolved, out2] = make("list_exchanges");
    resolved.resolve_json(nlohmann::json::array({1, "\xff"}));
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FALSE((*out)[0].ok);
    EXPECT_EQ((*out)[0].text, "cannot write config.json");
    ASSERT_EQ(out2->size(), 1u);
    EXPECT_EQ((*out2)[0].text, "[1,\"\xef\xbf\xbd\"]");  // invalid UTF-8 replaced
}

TEST(Call, RejectsWithTheErrorOfAResultAndLetsAValueBy) {
    auto [resolver, out] = make("set_port");
    const Call call("set_port", Arguments{}, resolver, AppHandle(nullptr));
    // reject_on_error sends nothing and returns false for a value or a void success; for an error
    // it rejects with the error text and returns true, so callers stop after a true.
    EXPECT_FALSE(call.reject_on_error(Result<int>(8787)));
    EXPECT_FALSE(call.reject_on_error(Result<void>()));
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(call.reject_on_error(Result<int>(Error{"invalid type: string, expected u16"})));
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FALSE((*out)[0].ok);
    EXPECT_EQ((*out)[0].text, "invalid type: string, expected u16");
}

TEST(Resolver, ACallDroppedUnansweredIsRejected) {
    std::shared_ptr<std::vector<Delivery>> out;
    {
        auto [resolver, o] = make("get_exchange");
        out = o;
        // Both the original and this copy end at the closing brace, yet only one rejection is
        // delivered.
        Resolver copy = resolver;
    }
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FALSE((*out)[0].ok);
    EXPECT_EQ((*out)[0].text, "command get_exchange ended without an answer");
}

TEST(Resolver, OneAnswerWhenManyThreadsRace) {
    auto [resolver, out] = make("race");
    std::vector<std::thread> threads;
    std::atomic<int> won{0};
    for (int i = 0; i < 8; ++i) {
        // Each thread gets its own copy; even-numbered threads resolve and odd ones reject, and
        // exactly one of the eight may win.
        threads.emplace_back([&, i, copy = resolver] {
            if (i % 2 == 0 ? copy.resolve(std::to_string(i)) : copy.reject("no")) {
                ++won;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(out->size(), 1u);
}

}  // namespace
}  // namespace shell
