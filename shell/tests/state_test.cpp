/*
 * Tests StateRegistry, which holds one shared value per type. manage stores a value only if none
 * of its type is present and otherwise returns false, keeping the first. try_get returns null for
 * a type never managed, while get returns an error naming the field and the command.
 */
#include "shell/state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace shell {
namespace {

// Two separate types show that entries are keyed by type, not by value.
struct Counter {
    int value = 0;
};
struct Other {
    std::string name;
};

TEST(StateRegistry, KeepsOneValuePerType) {
    StateRegistry registry;
    EXPECT_EQ(registry.try_get<Counter>(), nullptr);
    auto counter = std::make_shared<Counter>(Counter{7});
    EXPECT_TRUE(registry.manage(counter));
    EXPECT_FALSE(registry.manage(std::make_shared<Counter>(Counter{8})));  // the first stays
    EXPECT_TRUE(registry.manage(std::make_shared<Other>(Other{"x"})));
    EXPECT_EQ(registry.try_get<Counter>(), counter);
    EXPECT_EQ(registry.try_get<Counter>()->value, 7);
    EXPECT_EQ(registry.try_get<Other>()->name, "x");
}

TEST(StateRegistry, AMissingStateNamesTheFieldAndTheCommand) {
    StateRegistry registry;
    Result<std::shared_ptr<Counter>> got = registry.get<Counter>("get_status", "state");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "state not managed for field \"state\" on command \"get_status\"; register the "
              "state with manage() before the command runs");
    ASSERT_TRUE(registry.manage(std::make_shared<Counter>()));
    EXPECT_TRUE(registry.get<Counter>("get_status", "state"));
}

// Eight threads spin on try_get until manage runs, then each adds the value 3, so the total of 24
// shows that every thread saw the registered value.
TEST(StateRegistry, LookupsFromManyThreadsSeeTheRegisteredValue) {
    StateRegistry registry;
    auto counter = std::make_shared<Counter>(Counter{3});
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (registry.try_get<Counter>() == nullptr) {
                std::this_thread::yield();
            }
            seen += registry.try_get<Counter>()->value;
        });
    }
    ASSERT_TRUE(registry.manage(counter));
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(seen, 24);
}

}  // namespace
}  // namespace shell
