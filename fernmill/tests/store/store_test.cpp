/*
 * Tests ExchangeStore, a capacity-bounded store of exchanges, and summarize, which derives an
 * ExchangeSummary from an exchange. Each test obtains a store from ExchangeStore::create. Ids come
 * from allocate_id, which is separate from insert. Events reach only the receivers subscribed
 * before each send, through the broadcast channel that send feeds. begin reproduces the capture's
 * order of steps: summarize, insert, then announce Started. drain collects everything queued on a
 * receiver, so each test compares only the events produced since its previous drain.
 */
#include "fernmill/store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace fernmill {
namespace {

// Builds a POST exchange under the given id; the fields left unset keep their defaults, which
// later tests rely on, such as seq reading 0.
Exchange make_exchange(std::uint64_t id) {
    Exchange e;
    e.id = id;
    e.method = "POST";
    e.path = "/openai/v1/chat/completions";
    e.upstream_url = "https://api.example.test/v1/chat/completions";
    e.request_body = "{\"model\":\"m\"}";
    return e;
}

std::vector<std::uint64_t> ids(const std::vector<ExchangeSummary>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& s : list) {
        out.push_back(s.id);
    }
    return out;
}

// Pulls events until try_recv yields nothing. Alternative 0 is a delivered event; any other
// alternative is a lag or a close, which fails the test and is left out of the result.
std::vector<ProxyEvent> drain(BroadcastReceiver<ProxyEvent>& rx) {
    std::vector<ProxyEvent> out;
    while (auto r = rx.try_recv()) {
        EXPECT_EQ(r->index(), 0u) << "lag or close where none was expected";
        if (r->index() == 0) {
            out.push_back(std::get<0>(std::move(*r)));
        }
    }
    return out;
}

// What the capture does when an exchange begins.
void begin(ExchangeStore& store, Exchange e) {
    // The summary is taken before the move into the store. Inserting before sending means the
    // exchange can already be fetched with get when Started goes out.
    ExchangeSummary summary = summarize(e);
    store.insert(std::move(e));
    store.send(event::Started{std::move(summary)});
}

TEST(ExchangeStore, NewStoreIsEmptyAndNumbersFromOne) {
    auto store = ExchangeStore::create(500);
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(store->allocate_id(), 1u);
    EXPECT_EQ(store->allocate_id(), 2u);
    EXPECT_FALSE(store->get(1));
}

TEST(ExchangeStore, InsertBeyondMaxEvictsOldestWithoutEvent) {
    auto store = ExchangeStore::create(500);
    auto rx = store->subscribe();
    for (int i = 0; i < 500; ++i) {
        begin(*store, make_exchange(store->allocate_id()));
    }
    // Filling the store to its capacity of 500 yields exactly one Started per begin.
    EXPECT_EQ(drain(rx).size(), 500u);

    // The 501st insert evicts id 1. Only id 501's Started is sent; eviction sends no event of its
    // own.
    begin(*store, make_exchange(store->allocate_id()));
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<event::Started>(events[0]));
    EXPECT_EQ(std::get<event::Started>(events[0]).summary->id, 501u);

    auto list = store->list();
    ASSERT_EQ(list.size(), 500u);
    // List order runs from the oldest kept exchange (id 2) to the newest (id 501).
    EXPECT_EQ(list.front().id, 2u);
    EXPECT_EQ(list.back().id, 501u);
    EXPECT_FALSE(store->get(1));
    EXPECT_TRUE(store->get(2));
}

TEST(ExchangeStore, IdsAreNotReusedAfterClear) {
    auto store = ExchangeStore::create(500);
    for (int i = 0; i < 7; ++i) {
        store->insert(make_exchange(store->allocate_id()));
    }
    store->clear();
    EXPECT_TRUE(store->list().empty());
    for (std::uint64_t id = 1; id <= 7; ++id) {
        EXPECT_FALSE(store->get(id)) << id;
    }
    // clear empties the store but leaves the allocator alone: after 7 ids the next one is 8.
    EXPECT_EQ(store->allocate_id(), 8u);
}

TEST(ExchangeStore, ClearSendsClearedAlsoWhenEmpty) {
    auto store = ExchangeStore::create(500);
    auto rx = store->subscribe();
    // Cleared is sent even though nothing was stored.
    store->clear();
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::Cleared>(events[0]));
}

TEST(ExchangeStore, EventsBeforeSubscribeAreLost) {
    auto store = ExchangeStore::create(500);
    begin(*store, make_exchange(store->allocate_id()));
    // Subscribing replays nothing, so the Started for id 1 is never seen here.
    auto rx = store->subscribe();
    EXPECT_TRUE(drain(rx).empty());
    begin(*store, make_exchange(store->allocate_id()));
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::Started>(events[0]).summary->id, 2u);
}

TEST(ExchangeStore, GetReturnsIndependentCopy) {
    auto store = ExchangeStore::create(500);
    Exchange e = make_exchange(store->allocate_id());
    e.frames.push_back(Frame{1.5, "data: x"});
    store->insert(e);

    auto copy = store->get(1);
    ASSERT_TRUE(copy);
    // get hands back a copy: changing it leaves the stored exchange as it was, and a later update
    // on the store does not reach it.
    EXPECT_EQ(*copy, e);
    copy->frames.clear();
    copy->method = "GET";
    EXPECT_TRUE(store->update(1, [](Exchange& x) { x.seq = 5; }));
    EXPECT_EQ(copy->seq, 0u);

    auto again = store->get(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->method, "POST");
    EXPECT_EQ(again->frames.size(), 1u);
    EXPECT_EQ(again->seq, 5u);
}

TEST(ExchangeStore, ListIsInInsertionOrder) {
    auto store = ExchangeStore::create(500);
    // Ids are taken before insertion, so a later id may be inserted first.
    for (std::uint64_t id : {3, 1, 2}) {
        store->insert(make_exchange(id));
    }
    // Order follows the insert calls, not the numeric ids.
    EXPECT_EQ(ids(store->list()), (std::vector<std::uint64_t>{3, 1, 2}));
}

TEST(ExchangeStore, UpdateFindsOnlyStoredExchanges) {
    auto store = ExchangeStore::create(2);
    for (int i = 0; i < 3; ++i) {
        store->insert(make_exchange(store->allocate_id()));
    }
    bool ran = false;
    // With capacity 2, three inserts evict id 1. update returns false and never runs the callback
    // for an id that is no longer stored.
    EXPECT_FALSE(store->update(1, [&](Exchange&) { ran = true; }));  // evicted
    EXPECT_FALSE(ran);
    EXPECT_TRUE(store->update(3, [](Exchange& x) { x.state = ExchangeState::streaming; }));
    EXPECT_EQ(store->get(3)->state, ExchangeState::streaming);
    store->clear();
    // After clear, update also fails without running the callback.
    EXPECT_FALSE(store->update(3, [&](Exchange&) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(ExchangeStore, BatchSendKeepsOrder) {
    auto store = ExchangeStore::create(500);
    auto rx = store->subscribe();
    std::vector<ProxyEvent> batch;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        batch.push_back(event::FrameAdded{.id = 1, .seq = seq, .frame = {0.0, "x"}});
    }
    // A vector of events is delivered as separate events, in the order given.
    store->send(std::move(batch));
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::get<event::FrameAdded>(events[i]).seq, i + 1);
    }
}

TEST(ExchangeStore, ConcurrentAllocationGivesDistinctIds) {
    auto store = ExchangeStore::create(500);
    constexpr int threads = 4;
    constexpr int per_thread = 1000;
    std::vector<std::vector<std::uint64_t>> got(threads);
    {
        // The jthreads join when this block ends, so every result in got is complete before it is
        // read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    got[t].push_back(store->allocate_id());
                }
            });
        }
    }
    std::set<std::uint64_t> all;
    for (const auto& v : got) {
        all.insert(v.begin(), v.end());
    }
    // 4000 distinct values spanning exactly 1 to 4000 prove that no id was repeated or skipped
    // across the four threads.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(threads * per_thread));
}

TEST(Summarize, CopiesFieldsAndPicksModelAndError) {
    Exchange e = make_exchange(4);
    e.started_at = 1700000000123;
    e.route = "openai";
    e.request_model = "asked";
    e.request_stream = true;
    e.state = ExchangeState::done;
    e.status = 200;
    e.content_type = "text/event-stream";
    e.timing.chunks = 3;
    e.assembled.stop_reason = "stop";
    e.assembled.usage.input_tokens = 12;
    e.assembled.tool_calls = {ToolCall{.index = 0}, ToolCall{.index = 1}};

    ExchangeSummary s = summarize(e);
    EXPECT_EQ(s.id, 4u);
    EXPECT_EQ(s.started_at, 1700000000123u);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, e.path);
    EXPECT_EQ(s.route, "openai");
    EXPECT_EQ(s.upstream_url, e.upstream_url);
    EXPECT_EQ(s.request_stream, true);
    EXPECT_EQ(s.state, ExchangeState::done);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type, "text/event-stream");
    EXPECT_EQ(s.timing, e.timing);
    EXPECT_EQ(s.usage, e.assembled.usage);
    EXPECT_EQ(s.stop_reason, "stop");
    EXPECT_EQ(s.tool_calls, 2u);
    EXPECT_EQ(s.model, "asked");
    EXPECT_FALSE(s.error);

    e.assembled.model = "decoded";
    // The model decoded from the response takes precedence over the model in the request. With
    // neither present, the summary has no model.
    EXPECT_EQ(summarize(e).model, "decoded");  // the decoded model wins
    e.assembled.model.reset();
    e.request_model.reset();
    EXPECT_FALSE(summarize(e).model);

    e.assembled.errors = {"first", "second"};
    // Without an error of its own, the summary uses the first assembled error. Once the exchange
    // has its own error, that one wins.
    EXPECT_EQ(summarize(e).error, "first");
    e.error = "upstream stream error: reset";
    EXPECT_EQ(summarize(e).error, "upstream stream error: reset");  // its own error wins
}

TEST(Summarize, TokenFigures) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> reported;
        std::uint64_t chars;
        std::optional<double> ttft;
        std::optional<double> last;
        std::optional<std::uint64_t> tokens;
        bool estimated;
        std::optional<double> tps;
    };
    // A reported token count always takes precedence, even 0, or a count below what the text
    // length would suggest. Without a report, tokens are estimated as characters divided by 4,
    // rounded up: 9 chars gives 3. The rate is tokens divided by (last minus ttft) in seconds: 10
    // tokens over 600 − 100 = 500 ms gives 20. The cases leave the rate absent for 0 or 1 token,
    // for a gap of exactly 1 ms, and when either timestamp is missing.
    const Case cases[] = {
        {"reported zero", 0, 40, 100.0, 600.0, 0, false, std::nullopt},
        {"reported below text length", 3, 400, 100.0, 600.0, 3, false, 6.0},
        {"reported, no chars", 10, 0, 100.0, 600.0, 10, false, 20.0},
        {"estimate 8 chars", std::nullopt, 8, std::nullopt, std::nullopt, 2, true, std::nullopt},
        {"estimate 9 chars", std::nullopt, 9, std::nullopt, std::nullopt, 3, true, std::nullopt},
        {"estimate 1 char", std::nullopt, 1, 100.0, 600.0, 1, true, std::nullopt},
        {"estimate with rate", std::nullopt, 40, 100.0, 600.0, 10, true, 20.0},
        {"nothing", std::nullopt, 0, 100.0, 600.0, std::nullopt, false, std::nullopt},
        {"exactly 1 ms apart", 10, 0, 100.0, 101.0, 10, false, std::nullopt},
        {"just over 1 ms", 2, 0, 100.0, 101.5, 2, false, 2.0 / 0.0015},
        {"one token", 1, 0, 100.0, 600.0, 1, false, std::nullopt},
        {"two tokens", 2, 0, 100.0, 600.0, 2, false, 4.0},
        {"no ttft", 10, 0, std::nullopt, 600.0, 10, false, std::nullopt},
        {"no last token", 10, 0, 100.0, std::nullopt, 10, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Exchange e = make_exchange(1);
        e.assembled.usage.output_tokens = c.reported;
        e.timing.output_chars = c.chars;
        e.timing.ttft_ms = c.ttft;
        e.timing.last_token_ms = c.last;
        ExchangeSummary s = summarize(e);
        EXPECT_EQ(s.output_tokens, c.tokens) << c.name;
        EXPECT_EQ(s.tokens_estimated, c.estimated) << c.name;
        // Presence is asserted first, so a missing rate is never compared as a number.
        ASSERT_EQ(s.tokens_per_sec.has_value(), c.tps.has_value()) << c.name;
        if (c.tps) {
            EXPECT_DOUBLE_EQ(*s.tokens_per_sec, *c.tps) << c.name;
        }
    }
}

}  // namespace
}  // namespace fernmill
