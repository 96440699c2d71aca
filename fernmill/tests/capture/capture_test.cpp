/*
 * Tests the capture path from request to finished exchange. begin_exchange stores a pending
 * Exchange and broadcasts "started". The returned Capture then takes on_response_headers, any
 * number of on_chunk calls and one finish, and each call updates the stored Exchange and sends
 * frame, delta or updated events. record_progress is also called directly to drive single steps
 * without parsing a body. Tests read results two ways: from the store through stored(), and from
 * the broadcast receiver through events(), which must be subscribed before the events it should
 * see are sent.
 */
#include "fernmill/capture.hpp"

#include <gtest/gtest.h>

#include "fernmill/store.hpp"

namespace fernmill {
namespace {

// Holds one store and one receiver per test; a test that needs a different store limit replaces
// both.
class CaptureTest : public testing::Test {
  protected:
    // Subscribing right after the store is created lets the receiver see every event, including
    // the "started" sent by each begin.
    void SetUp() override {
        store_ = ExchangeStore::create(500);
        rx_.emplace(store_->subscribe());
    }

    // Builds a POST request with a JSON content type on the openai route. Only the body and path
    // vary, and these are what the request model, stream flag and tool count are read from.
    Capture begin(std::string body = {}, std::string path = "/v1/chat/completions") {
        RequestInfo info{.method = "POST",
                         .path = std::move(path),
                         .upstream_url = "http://127.0.0.1:1/v1/chat/completions",
                         .request_headers = {{"content-type", "application/json"}},
                         .body = std::move(body),
                         .route = "openai"};
        return begin_exchange(store_, std::move(info), Clock::now());
    }

    // Every event sent so far.
    std::vector<ProxyEvent> events() {
        std::vector<ProxyEvent> out;
        // try_recv yields nothing once the queue is empty. A value that holds no ProxyEvent means
        // the receiver lagged or the channel closed; that fails the test, but draining continues.
        while (auto r = rx_->try_recv()) {
            auto* e = std::get_if<ProxyEvent>(&*r);
            EXPECT_NE(e, nullptr) << "lagged or closed";
            if (e) {
                out.push_back(std::move(*e));
            }
        }
        return out;
    }

    // event_type names each event, as "started", "frame", "delta" or "updated", so a whole
    // sequence can be compared in one check.
    static std::vector<std::string_view> types(const std::vector<ProxyEvent>& evs) {
        std::vector<std::string_view> out;
        for (const auto& e : evs) {
            out.push_back(event_type(e));
        }
        return out;
    }

    // A missing exchange fails the check and returns a default Exchange, so the caller's field
    // checks fail instead of reading an empty optional.
    Exchange stored(std::uint64_t id) {
        auto e = store_->get(id);
        EXPECT_TRUE(e.has_value());
        return e.value_or(Exchange{});
    }

    std::shared_ptr<ExchangeStore> store_;
    // Optional so a test can emplace a fresh subscription, leaving the earlier backlog behind.
    std::optional<BroadcastReceiver<ProxyEvent>> rx_;
};

// Only a single well-formed JSON object is read: an empty or array body, a truncated object, a
// leading byte-order mark, trailing text or an embedded NUL all leave every field empty. Each
// field needs the right type, so "stream":"true" and "tools":{} are dropped. tools counts array
// entries whatever they hold, so [1,2,3] gives 3 and [] gives 0. With a duplicated key the last
// value decides: "a" then "b" gives "b", while "a" then 7 gives none.
TEST_F(CaptureTest, BeginReadsTheCallFromBodyAndPath) {
    struct Case {
        std::string body;
        std::string path;
        std::optional<std::string> model;
        std::optional<bool> stream;
        std::optional<std::uint64_t> tools;
    };
    // In the path cases the model is the segment after the first "/models/", up to a '/' or ':'.
    // So "/a/models/x/models/y" gives "x", "/api/models/" gives an empty model and "/api/models"
    // gives none. ":streamGenerateContent" sets stream to true even with an empty body, while
    // ":generateContent" and ":STREAM" give false and win over "stream":true in the body. A model
    // in the body wins over the path, as "m2" does over "m1".
    const Case cases[] = {
        {R"({"model":"m1","stream":true,"tools":[1,2,3]})", "/v1/chat", "m1", true, 3},
        {R"({"tools":[{"type":"function","function":{"name":"a","parameters":{"x":[1,2]}}},{}]})",
         "/v1/chat", std::nullopt, std::nullopt, 2},
        {"", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {"[1,2]", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"stream":"true","tools":{}})", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"model":5,"tools":[]})", "/v1/chat", std::nullopt, std::nullopt, 0},
        {R"({"model":"a","model":"b"})", "/v1/chat", "b", std::nullopt, std::nullopt},
        {R"({"model":"a","model":7})", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"model":"a")", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {"\xEF\xBB\xBF{\"model\":\"a\"}", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {R"({"model":"a"} x)", "/v1/chat", std::nullopt, std::nullopt, std::nullopt},
        {std::string("{\"model\":\"a\"}\0x", 14), "/v1/chat", std::nullopt, std::nullopt,
         std::nullopt},
        {"", "/v1beta/models/m1:streamGenerateContent", "m1", true, std::nullopt},
        {R"({"stream":true})", "/v1beta/models/m1:generateContent", "m1", false, std::nullopt},
        {R"({"model":"m2"})", "/v1beta/models/m1:streamGenerateContent", "m2", true, std::nullopt},
        {"", "/api/models/m3", "m3", std::nullopt, std::nullopt},
        {R"({"stream":true})", "/api/models/m3", "m3", true, std::nullopt},
        {"", "/api/models/", "", std::nullopt, std::nullopt},
        {"", "/api/models", std::nullopt, std::nullopt, std::nullopt},
        {"", "/a/models/x/models/y", "x", std::nullopt, std::nullopt},
        {"", "/a/models/n:STREAM", "n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto capture = begin(c.body, c.path);
        auto e = stored(capture.id());
        EXPECT_EQ(e.request_model, c.model) << c.body << " " << c.path;
        EXPECT_EQ(e.request_stream, c.stream) << c.body << " " << c.path;
        EXPECT_EQ(e.request_tools, c.tools) << c.body << " " << c.path;
    }
}

// The limit is 128 levels, counting the body object as the first. nested(128) still yields model
// "m", one more level makes the whole body unparsed, and a body of 200000 levels must come back
// unparsed as well.
TEST_F(CaptureTest, ABodyNestedDeeperThanTheLimitCountsAsUnparsed) {
    // The body object is the first level.
    auto nested = [](std::size_t levels) {
        // nested(3) builds {"model":"m","x":[[]]}: the object plus two arrays, three levels in
        // all.
        return R"({"model":"m","x":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(stored(begin(nested(128)).id()).request_model, "m");
    EXPECT_EQ(stored(begin(nested(129)).id()).request_model, std::nullopt);
    EXPECT_EQ(stored(begin(nested(200000)).id()).request_model, std::nullopt);
}

// begin must send exactly one event, "started". Its summary carries the new id, the model read
// from the body and the pending state. The stored exchange keeps the route and the raw body, has
// empty timing and has seq 0, since no step has run yet.
TEST_F(CaptureTest, BeginStoresAPendingExchangeAndAnnouncesIt) {
    auto capture = begin(R"({"model":"m1"})");
    auto evs = events();
    ASSERT_EQ(types(evs), (std::vector<std::string_view>{"started"}));
    const auto& summary = *std::get<event::Started>(evs[0]).summary;
    EXPECT_EQ(summary.id, capture.id());
    EXPECT_EQ(summary.model, "m1");
    EXPECT_EQ(summary.state, ExchangeState::pending);

    auto e = stored(capture.id());
    EXPECT_EQ(e.state, ExchangeState::pending);
    EXPECT_EQ(e.route, "openai");
    EXPECT_EQ(e.request_body, R"({"model":"m1"})");
    EXPECT_GT(e.started_at, 1'600'000'000'000u);
    EXPECT_EQ(e.timing, Timing{});
    EXPECT_EQ(e.seq, 0u);
}

// capture_text keeps valid UTF-8 as is and turns an invalid byte into U+FFFD, as "a\xFF" shows.
// Text of up to max_captured_text bytes is kept whole. Longer text keeps that many bytes and
// appends a line feed, an ellipsis and the original length, so 2000000 'y' give max_captured_text
// bytes plus "[truncated, 2000000 bytes total]".
TEST(CaptureText, KeepsTheFirstMebibyteAndNotesTheLength) {
    EXPECT_EQ(capture_text("h\xC3\xA9llo"), "h\xC3\xA9llo");
    EXPECT_EQ(capture_text("a\xFF"), "a\xEF\xBF\xBD");

    const std::string exact(max_captured_text, 'x');
    EXPECT_EQ(capture_text(exact), exact);

    const std::string big(2'000'000, 'y');
    EXPECT_EQ(capture_text(big), std::string(max_captured_text, 'y') +
                                     "\n\xE2\x80\xA6 [truncated, 2000000 bytes total]");

    // A character cut by the limit becomes one replacement character.
    std::string cut(max_captured_text - 1, 'z');
    // The input is max_captured_text - 1 bytes plus the two-byte é, 1048577 bytes in all, which
    // puts max_captured_text at 1048576. Only the first byte of é fits under the limit.
    cut += "\xC3\xA9";
    EXPECT_EQ(capture_text(cut), std::string(max_captured_text - 1, 'z') +
                                     "\xEF\xBF\xBD\n\xE2\x80\xA6 [truncated, 1048577 bytes total]");
}

// on_response_headers picks the framing from Content-Type. text/event-stream gives Sse;
// application/x-ndjson, jsonl and jsonlines give Ndjson; anything else, or no header, gives Other.
// The match ignores case and content_type is stored lower-cased with its parameters kept; with two
// Content-Type headers the first decides. Each head stores status and headers, moves the exchange
// to streaming, records ttfb_ms and sends one "updated".
TEST_F(CaptureTest, ResponseHeadChoosesTheFramingByContentType) {
    struct Case {
        HeaderList headers;
        BodyKind kind;
        std::optional<std::string> content_type;
    };
    const Case cases[] = {
        {{{"content-type", "Text/Event-Stream; charset=UTF-8"}},
         BodyKind::Sse,
         "text/event-stream; charset=utf-8"},
        {{{"content-type", "application/x-ndjson"}}, BodyKind::Ndjson, "application/x-ndjson"},
        {{{"content-type", "application/jsonl"}}, BodyKind::Ndjson, "application/jsonl"},
        {{{"content-type", "application/jsonlines"}}, BodyKind::Ndjson, "application/jsonlines"},
        {{{"content-type", "application/json"}}, BodyKind::Other, "application/json"},
        {{{"content-type", "<binary>"}}, BodyKind::Other, "<binary>"},
        {{{"x-a", "1"}}, BodyKind::Other, std::nullopt},
        {{{"content-type", "text/event-stream"}, {"content-type", "application/json"}},
         BodyKind::Sse,
         "text/event-stream"},
    };
    for (const auto& c : cases) {
        auto capture = begin();
        // Drains the "started" from begin so that only the head's events are checked below.
        events();
        capture.on_response_headers(200, c.headers);
        EXPECT_EQ(capture.body_kind(), c.kind);
        auto e = stored(capture.id());
        EXPECT_EQ(e.content_type, c.content_type);
        EXPECT_EQ(e.response_headers, c.headers);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.state, ExchangeState::streaming);
        EXPECT_TRUE(e.timing.ttfb_ms.has_value());
        EXPECT_EQ(types(events()), (std::vector<std::string_view>{"updated"}));
    }
}

// clear removes the exchange, so the head, the chunk and finish send nothing and store nothing.
// The Capture still applies the Content-Type to its own framing, so body_kind is Sse.
TEST_F(CaptureTest, HeadOfAClearedExchangeIsDiscardedButFramingStillFollowsIt) {
    auto capture = begin();
    store_->clear();
    events();
    capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
    EXPECT_EQ(capture.body_kind(), BodyKind::Sse);
    capture.on_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
    capture.finish(capture_end::Ended{});
    EXPECT_TRUE(events().empty());
}

// Builds one SSE event in the chat delta shape: a single data line followed by a blank line, so
// its raw frame is the text before the first line feed.
std::string chat_event(std::string_view text) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(text) +
           "\"}}]}\n\n";
}

// A single chunk holding two events is one step. Both frames are sent before both deltas, all with
// seq 1 and the same t_ms. Timing counts one chunk, two events and every byte, and "Hel" plus "lo"
// give output_chars 5 and one mark of 5 chars.
TEST_F(CaptureTest, OneSseChunkIsOneStepWithFramesThenDeltas) {
    auto capture = begin();
    capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
    events();
    const std::string chunk = chat_event("Hel") + chat_event("lo");
    capture.on_chunk(chunk);

    auto evs = events();
    ASSERT_EQ(types(evs), (std::vector<std::string_view>{"frame", "frame", "delta", "delta"}));
    const auto& f0 = std::get<event::FrameAdded>(evs[0]);
    const auto& d1 = std::get<event::DeltaAdded>(evs[3]);
    EXPECT_EQ(f0.seq, 1u);
    EXPECT_EQ(d1.seq, 1u);
    EXPECT_EQ(f0.frame.t_ms, d1.t_ms);
    EXPECT_EQ(f0.frame.raw, chunk.substr(0, chunk.find('\n')));
    EXPECT_EQ(d1.delta, Delta(delta::Text{"lo"}));

    auto e = stored(capture.id());
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.timing.chunks, 1u);
    EXPECT_EQ(e.timing.events, 2u);
    EXPECT_EQ(e.timing.bytes, chunk.size());
    EXPECT_EQ(e.timing.output_chars, 5u);
    ASSERT_EQ(e.marks.size(), 1u);
    EXPECT_EQ(e.marks[0].chars, 5u);
    EXPECT_EQ(e.assembled.text, "Hello");
    EXPECT_EQ(e.frames.size(), 2u);
}

// The twelve bytes of "data: {\"choi" end inside a line, so no frame is made. The chunk still
// advances seq to 1 and is counted in chunks and bytes, and the open line is joined with later
// chunks.
TEST_F(CaptureTest, AChunkEndingInsideALineIsStillAStep) {
    auto capture = begin();
    capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
    events();
    capture.on_chunk("data: {\"choi");
    EXPECT_TRUE(events().empty());
    auto e = stored(capture.id());
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.timing.chunks, 1u);
    EXPECT_EQ(e.timing.bytes, 12u);
    EXPECT_TRUE(e.frames.empty());
}

// A comment line, a [DONE] marker and a data line that is not JSON each become a frame with its
// own event, but none adds a delta. So ttft_ms stays unset and no mark is written.
TEST_F(CaptureTest, CommentsAndDoneMarkersAreFramesWithoutIncrements) {
    auto capture = begin();
    capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
    events();
    capture.on_chunk(": keep-alive\n\ndata: [DONE]\n\ndata: not json\n\n");
    EXPECT_EQ(types(events()), (std::vector<std::string_view>{"frame", "frame", "frame"}));
    auto e = stored(capture.id());
    EXPECT_EQ(e.frames[0].raw, ": keep-alive");
    EXPECT_EQ(e.frames[1].raw, "data: [DONE]");
    EXPECT_FALSE(e.timing.ttft_ms.has_value());
    EXPECT_TRUE(e.marks.empty());
}

// record_progress applies one step at the given millisecond time with the given frames and deltas.
// A usage report alone at 50 ms neither sets ttft_ms nor leaves a mark. The tool start at 120 ms
// counts as output, so ttft_ms and last_token_ms become 120, with a mark of 0 chars.
TEST_F(CaptureTest, OutputStepsSetTokenTimesGapsAndMarks) {
    auto capture = begin();
    const auto id = capture.id();
    events();
    record_progress(*store_, id, 50.0, 10, 1, {}, {delta::UsageReport{}});
    record_progress(*store_, id, 120.0, 10, 1, {}, {delta::ToolStart{0, "c", "f"}});
    auto e = stored(id);
    EXPECT_EQ(e.timing.ttft_ms, 120.0);
    EXPECT_EQ(e.timing.last_token_ms, 120.0);
    EXPECT_EQ(e.timing.max_gap_ms, 0.0);
    ASSERT_EQ(e.marks.size(), 1u);  // the usage-only step left no mark
    EXPECT_EQ(e.marks[0], (Mark{120.0, 0}));

    // Chars are counted per code point: "h\xC3\xA9llo" is six bytes but five chars, and "ab" plus
    // "{}" add four more, so output_chars is 9. The longest gap between output steps is 400 - 150
    // = 250 ms, and the last mark holds that step's 4 chars. Four calls give seq 4, and the steps
    // send five delta events, one per delta.
    record_progress(*store_, id, 150.0, 10, 1, {}, {delta::Text{"h\xC3\xA9llo"}});
    record_progress(*store_, id, 400.0, 10, 1, {},
                    {delta::Reasoning{"ab"}, delta::ToolArgs{0, "{}"}});
    e = stored(id);
    EXPECT_EQ(e.timing.max_gap_ms, 250.0);
    EXPECT_EQ(e.timing.last_token_ms, 400.0);
    EXPECT_EQ(e.timing.output_chars, 9u);
    EXPECT_EQ(e.marks.back(), (Mark{400.0, 4}));
    EXPECT_EQ(e.seq, 4u);
    EXPECT_EQ(types(events()),
              (std::vector<std::string_view>{"delta", "delta", "delta", "delta", "delta"}));
}

// The first model delta adds an "updated" event after the step's frame and deltas, carrying that
// model in its summary. A later model sends only its delta, yet the assembled model still changes
// to "m2".
TEST_F(CaptureTest, TheFirstModelAnnouncesAnUpdatedSummaryOnce) {
    auto capture = begin();
    const auto id = capture.id();
    events();
    record_progress(*store_, id, 1.0, 1, 1, {"raw"}, {delta::Model{"m1"}, delta::Text{"x"}});
    auto evs = events();
    ASSERT_EQ(types(evs), (std::vector<std::string_view>{"frame", "delta", "delta", "updated"}));
    EXPECT_EQ(std::get<event::Updated>(evs[3]).summary->model, "m1");
    record_progress(*store_, id, 2.0, 1, 1, {}, {delta::Model{"m2"}});
    EXPECT_EQ(types(events()), (std::vector<std::string_view>{"delta"}));
    EXPECT_EQ(stored(id).assembled.model, "m2");
}

// Fills the frame list with max_frames frames in one step. The next frame, "late", is not stored
// and sends no frame event. It is still counted in frames_dropped and timing.events, and its text
// delta still reaches the assembled text.
TEST_F(CaptureTest, FramesBeyondTheLimitAreCountedButTheirIncrementsStillCount) {
    auto capture = begin();
    const auto id = capture.id();
    std::vector<SharedText> frames(max_frames, "f");
    record_progress(*store_, id, 1.0, 1, 1, std::move(frames), {});
    rx_.emplace(store_->subscribe());  // the flood of frame events overran the channel
    record_progress(*store_, id, 2.0, 1, 1, {"late"}, {delta::Text{"t"}});
    EXPECT_EQ(types(events()), (std::vector<std::string_view>{"delta"}));
    auto e = stored(id);
    EXPECT_EQ(e.frames.size(), max_frames);
    EXPECT_EQ(e.frames_dropped, 1u);
    EXPECT_EQ(e.timing.events, max_frames + 1);
    EXPECT_EQ(e.assembled.text, "t");
}

// Runs max_marks + 1 one-char steps at times 0, 1, 2 and so on. The marks list stops at max_marks
// entries, while output_chars and last_token_ms keep following every step.
TEST_F(CaptureTest, MarksStopAtTheirLimitWhileTimingGoesOn) {
    auto capture = begin();
    const auto id = capture.id();
    for (std::size_t i = 0; i <= max_marks; ++i) {
        record_progress(*store_, id, static_cast<double>(i), 0, 1, {}, {delta::Text{"a"}});
    }
    auto e = stored(id);
    EXPECT_EQ(e.marks.size(), max_marks);
    EXPECT_EQ(e.timing.output_chars, max_marks + 1);
    EXPECT_EQ(e.timing.last_token_ms, static_cast<double>(max_marks));
}

// For a plain JSON body each chunk is only buffered: the three chunks send no events but still
// take seq from 1 to 3. finish decodes the whole body as one more step, seq 4, with a single frame
// holding every byte. It then fills the text, the stop reason and output_tokens 2 from
// completion_tokens, and ends with an "updated" summary in the done state.
TEST_F(CaptureTest, AWholeJsonBodyIsDecodedAtTheEnd) {
    auto capture = begin();
    capture.on_response_headers(200, {{"content-type", "application/json"}});
    events();
    const std::string body =
        R"({"model":"gpt","choices":[{"index":0,"message":{"content":"Hi there"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})";
    capture.on_chunk(body.substr(0, 10));
    capture.on_chunk(body.substr(10, 30));
    capture.on_chunk(body.substr(40));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(stored(capture.id()).seq, 3u);

    capture.finish(capture_end::Ended{});
    auto evs = events();
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(event_type(evs.front()), "frame");
    EXPECT_EQ(event_type(evs.back()), "updated");
    const auto& final_summary = *std::get<event::Updated>(evs.back()).summary;
    EXPECT_EQ(final_summary.state, ExchangeState::done);
    EXPECT_EQ(final_summary.output_tokens, 2u);

    auto e = stored(capture.id());
    EXPECT_EQ(e.seq, 4u);
    EXPECT_EQ(e.timing.chunks, 3u);
    EXPECT_EQ(e.timing.bytes, body.size());
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_EQ(e.frames[0].raw, body);
    EXPECT_EQ(e.assembled.text, "Hi there");
    EXPECT_EQ(e.assembled.stop_reason, "stop");
    EXPECT_TRUE(e.timing.total_ms.has_value());
    EXPECT_FALSE(e.error.has_value());
}

// Seventeen 1048576-byte chunks count 17825792 bytes in timing, but the buffer keeps at most
// 16777216. The single frame's note reports those 16777216 kept bytes, not the full amount sent.
TEST_F(CaptureTest, ABufferedBodyKeepsAtMostSixteenMebibytes) {
    auto capture = begin();
    capture.on_response_headers(200, {{"content-type", "application/octet-stream"}});
    const std::string chunk(1024 * 1024, 'b');
    for (int i = 0; i < 17; ++i) {
        capture.on_chunk(chunk);
    }
    capture.finish(capture_end::Ended{});
    auto e = stored(capture.id());
    EXPECT_EQ(e.timing.bytes, 17u * chunk.size());
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_TRUE(e.frames[0].raw.ends_with("[truncated, 16777216 bytes total]"));
    EXPECT_EQ(e.state, ExchangeState::done);
}

// The first chunk holds one line and a line of spaces, and the spaces give no frame. The second
// line has no trailing line feed, so finish frames it as its own step at total_ms, making seq 3.
// "done":true becomes stop reason "stop", and eval_count gives output_tokens 2.
TEST_F(CaptureTest, NdjsonLastLineWithoutLineFeedIsFramedAtTheEnd) {
    auto capture = begin();
    capture.on_response_headers(200, {{"content-type", "application/x-ndjson"}});
    capture.on_chunk("{\"model\":\"llama\",\"message\":{\"content\":\"a\"},\"done\":false}\n  \n");
    capture.on_chunk("{\"message\":{\"content\":\"b\"},\"done\":true,\"eval_count\":2}");
    events();
    capture.finish(capture_end::Ended{});
    auto e = stored(capture.id());
    EXPECT_EQ(e.seq, 3u);
    EXPECT_EQ(e.frames.size(), 2u);
    EXPECT_EQ(e.frames[1].t_ms, *e.timing.total_ms);
    EXPECT_EQ(e.assembled.text, "ab");
    EXPECT_EQ(e.assembled.stop_reason, "stop");
    EXPECT_EQ(e.assembled.usage.output_tokens, 2u);
}

// An error object in the body makes the state error and puts its message in the summary, whatever
// the status, while the stored error stays empty. A 429 with an undecodable body stores "HTTP 429"
// instead. A Failed end stores its own message, and a Dropped end means cancelled with a fixed
// message even when the body holds an error.
TEST_F(CaptureTest, FinalStateFollowsTheEndTheStatusAndDecodedErrors) {
    struct Case {
        std::uint16_t status;
        std::string body;
        CaptureEnd end;
        ExchangeState state;
        std::optional<std::string> error;
        std::optional<std::string> summary_error;
    };
    const std::string error_body = R"({"error":{"message":"slow down","type":"rate_limit"}})";
    const std::string ok_body = R"({"choices":[{"message":{"content":"x"}}]})";
    const Case cases[] = {
        {200, ok_body, capture_end::Ended{}, ExchangeState::done, std::nullopt, std::nullopt},
        {429, error_body, capture_end::Ended{}, ExchangeState::error, std::nullopt, "slow down"},
        {429, "busy", capture_end::Ended{}, ExchangeState::error, "HTTP 429", "HTTP 429"},
        {200, error_body, capture_end::Ended{}, ExchangeState::error, std::nullopt, "slow down"},
        {200, ok_body, capture_end::Failed{"upstream stream error: reset"}, ExchangeState::error,
         "upstream stream error: reset", "upstream stream error: reset"},
        {200, error_body, capture_end::Dropped{}, ExchangeState::cancelled,
         "client disconnected before the stream finished",
         "client disconnected before the stream finished"},
    };
    for (const auto& c : cases) {
        auto capture = begin();
        capture.on_response_headers(c.status, {{"content-type", "application/json"}});
        capture.on_chunk(c.body);
        events();
        capture.finish(c.end);
        auto evs = events();
        ASSERT_FALSE(evs.empty());
        const auto& summary = *std::get<event::Updated>(evs.back()).summary;
        EXPECT_EQ(summary.state, c.state) << c.body;
        EXPECT_EQ(summary.error, c.summary_error) << c.body;
        auto e = stored(capture.id());
        EXPECT_EQ(e.error, c.error) << c.body;
        EXPECT_TRUE(e.timing.total_ms.has_value());
    }
}

// Destroying the live Capture without finish ends the exchange as cancelled with a single
// "updated" and keeps the partial text. The second half shows that finish runs once: the Ended
// after a Failed sends nothing, and the error state stays.
TEST_F(CaptureTest, FinishRunsOnceAndADroppedCaptureEndsCancelled) {
    std::uint64_t id = 0;
    {
        auto capture = begin();
        id = capture.id();
        capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
        capture.on_chunk(chat_event("partial"));
        events();
        Capture moved = std::move(capture);  // the moved-from capture must not end it
        EXPECT_TRUE(events().empty());
    }
    auto evs = events();
    ASSERT_EQ(types(evs), (std::vector<std::string_view>{"updated"}));
    auto e = stored(id);
    EXPECT_EQ(e.state, ExchangeState::cancelled);
    EXPECT_EQ(e.error, "client disconnected before the stream finished");
    EXPECT_EQ(e.assembled.text, "partial");

    auto capture = begin();
    capture.finish(capture_end::Failed{"upstream request to x failed: refused"});
    events();
    capture.finish(capture_end::Ended{});
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(stored(capture.id()).state, ExchangeState::error);
}

// A store created with 1 keeps one exchange, so beginning newer evicts capture's. Every later call
// on the evicted capture must send no event and store nothing.
TEST_F(CaptureTest, AnEvictedExchangeIsNoLongerRecorded) {
    auto small = ExchangeStore::create(1);
    auto rx = small->subscribe();
    RequestInfo info{.method = "GET", .path = "/", .upstream_url = "u"};
    auto capture = begin_exchange(small, info, Clock::now());
    auto newer = begin_exchange(small, info, Clock::now());
    // Drains the events from both begins, so the check after finish sees only what the evicted
    // capture sends.
    while (rx.try_recv()) {
    }
    capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
    capture.on_chunk(chat_event("x"));
    capture.finish(capture_end::Ended{});
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_FALSE(small->get(capture.id()).has_value());
}

// Feeds each body three bytes at a time, and expects each frame event and its stored frame to hold
// the same text in the same order. SSE keeps ": ping" as a frame. NDJSON skips the empty line and
// frames its last line, which has no line feed, at finish. The JSON body is one frame.
TEST_F(CaptureTest, AFrameAndItsEventHoldTheSameBytes) {
    struct Case {
        std::string content_type;
        std::string body;
        std::vector<std::string> raws;
    };
    const Case cases[] = {
        {"text/event-stream",
         chat_event("Hel") + ": ping\n\n" + chat_event("lo"),
         {chat_event("Hel").substr(0, chat_event("Hel").find('\n')), ": ping",
          chat_event("lo").substr(0, chat_event("lo").find('\n'))}},
        {"application/x-ndjson",
         "{\"response\":\"a\"}\n\n{\"response\":\"b\"}",
         {"{\"response\":\"a\"}", "{\"response\":\"b\"}"}},
        {"application/json",
         R"({"choices":[{"message":{"content":"x"}}]})",
         {R"({"choices":[{"message":{"content":"x"}}]})"}},
    };
    for (const auto& c : cases) {
        auto capture = begin();
        capture.on_response_headers(200, {{"content-type", c.content_type}});
        // Split at every third byte: frames cut across chunks are joined first.
        for (std::size_t at = 0; at < c.body.size(); at += 3) {
            capture.on_chunk(std::string_view(c.body).substr(at, 3));
        }
        capture.finish(capture_end::Ended{});
        std::vector<event::FrameAdded> frame_events;
        for (auto& ev : events()) {
            if (auto* f = std::get_if<event::FrameAdded>(&ev)) {
                frame_events.push_back(std::move(*f));
            }
        }
        const Exchange e = stored(capture.id());
        ASSERT_EQ(frame_events.size(), c.raws.size()) << c.content_type;
        ASSERT_EQ(e.frames.size(), c.raws.size()) << c.content_type;
        for (std::size_t i = 0; i < c.raws.size(); ++i) {
            EXPECT_EQ(frame_events[i].frame.raw, c.raws[i]) << c.content_type << " " << i;
            EXPECT_EQ(e.frames[i].raw, c.raws[i]) << c.content_type << " " << i;
            EXPECT_EQ(frame_events[i].frame, e.frames[i]) << c.content_type << " " << i;
        }
    }
}

// Uses a store that keeps one exchange and sends 300 SSE events of growing size for the first
// exchange. Those frame events are still queued after that exchange is evicted and the store is
// cleared, and each must still read its own text.
TEST_F(CaptureTest, QueuedFrameEventsOutliveEvictionAndClear) {
    store_ = ExchangeStore::create(1);
    rx_.emplace(store_->subscribe());
    std::string body;
    for (int i = 0; i < 300; ++i) {
        body +=
            chat_event("part " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    }
    // Held in an optional so that reset can destroy the capture after finish.
    std::optional<Capture> first(begin());
    first->on_response_headers(200, {{"content-type", "text/event-stream"}});
    first->on_chunk(body);
    Exchange recorded = stored(first->id());
    ASSERT_EQ(recorded.frames.size(), 300u);
    first->finish(capture_end::Ended{});
    first.reset();

    // The second exchange evicts the first, and a clear removes the second: the events still
    // queued are all that holds the first one's frames.
    auto second = begin();
    second.on_response_headers(200, {{"content-type", "text/event-stream"}});
    second.on_chunk(chat_event("late"));
    // The second begin has evicted the first exchange, so it can now be read only through recorded
    // and the queued events.
    EXPECT_FALSE(store_->get(recorded.id).has_value());
    store_->clear();
    std::vector<SharedText> copies;
    for (const auto& f : recorded.frames) {
        copies.push_back(f.raw);
    }
    const std::uint64_t first_id = recorded.id;
    recorded = Exchange{};  // the last copy of the record goes too

    std::vector<std::string> seen;
    for (auto& ev : events()) {
        if (auto* f = std::get_if<event::FrameAdded>(&ev); f && f->id == first_id) {
            seen.emplace_back(f->frame.raw);
        }
    }
    ASSERT_EQ(seen.size(), copies.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string event_text =
            chat_event("part " + std::to_string(i) + std::string(i, 'x'));
        // Each seen frame must equal the data line of event i and the copy taken from the recorded
        // exchange.
        EXPECT_EQ(seen[i], event_text.substr(0, event_text.find('\n'))) << i;
        EXPECT_EQ(copies[i], seen[i]) << i;
    }
}

}  // namespace
}  // namespace fernmill
