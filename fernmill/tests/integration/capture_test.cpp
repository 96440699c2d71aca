// The capture on the main road: real clients through the proxy to a loopback upstream that speaks
// each provider's wire format, cut at irregular chunk edges; the store must hold what the stream
// said while the client gets the bytes unchanged.
#include "fernmill/capture.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include <nlohmann/json.hpp>

#include "fernmill/record_json.hpp"
#include "loopback.hpp"

namespace fernmill::testing {
namespace {

using namespace std::chrono_literals;

// One provider case: the name shown in the trace, the content type and raw body the upstream
// sends, the record the capture must assemble, and the number of frames it must count.
struct Stream {
    std::string name;
    std::string content_type;
    std::string body;
    Assembled want;
    // Counted per framed unit: every SSE data block, including [DONE] and ping, every non-blank
    // NDJSON line, and one for a buffered JSON body.
    std::size_t frames;
};

// Builds an SSE body in which each payload becomes a data line followed by a blank line, preceded
// by an event line while names remain; sse({"a","b"},{"x"}) gives "event: x\ndata: a\n\ndata:
// b\n\n".
std::string sse(std::initializer_list<std::string_view> payloads,
                std::initializer_list<std::string_view> names = {}) {
    std::string out;
    auto name = names.begin();
    for (auto payload : payloads) {
        if (name != names.end()) {
            out += "event: " + std::string(*name++) + "\n";
        }
        out += "data: " + std::string(payload) + "\n\n";
    }
    return out;
}

std::vector<Stream> provider_streams() {
    std::vector<Stream> streams;
    // Text is joined across deltas. Tool calls are keyed by index, and argument pieces arrive
    // interleaved (index 1 before index 0), so each piece must be appended to its own call.
    // finish_reason becomes the stop reason, and the JSON escape in the second payload must appear
    // in want.text as its UTF-8 bytes.
    streams.push_back(
        {"chat_completions", "text/event-stream",
         sse({R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
              R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"lo \u00e9"}}]})",
              R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\""}},{"index":1,"id":"call_2","type":"function","function":{"name":"put","arguments":""}}]}}]})",
              R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}},{"index":0,"function":{"arguments":":1}"}}]}}]})",
              R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":7}})",
              "[DONE]"}),
         Assembled{.model = "gpt-4o",
                   .text = "Hello \xC3\xA9",
                   .tool_calls = {{0, "call_1", "get", "{\"a\":1}"}, {1, "call_2", "put", "{}"}},
                   .usage = {.input_tokens = 5, .output_tokens = 7},
                   .stop_reason = "tool_calls"},
         6});
    // Named events. The model comes from response.created, the summary delta goes to reasoning,
    // and the output text goes to text. The function call opened at output_index 2 collects both
    // argument deltas. The completed event supplies the usage, including reasoning tokens, and its
    // status becomes the stop reason.
    streams.push_back(
        {"responses", "text/event-stream; charset=utf-8",
         sse({R"({"type":"response.created","response":{"id":"r1","model":"gpt-5","status":"in_progress"}})",
              R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"Think"})",
              R"({"type":"response.output_text.delta","output_index":1,"delta":"Hi"})",
              R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"fc_1","name":"lookup","arguments":""}})",
              R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"q\":"})",
              R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"\"x\"}"})",
              R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":9,"output_tokens_details":{"reasoning_tokens":4}}}})"},
             {"response.created", "response.reasoning_summary_text.delta",
              "response.output_text.delta", "response.output_item.added",
              "response.function_call_arguments.delta", "response.function_call_arguments.delta",
              "response.completed"}),
         Assembled{.model = "gpt-5",
                   .text = "Hi",
                   .reasoning = "Think",
                   .tool_calls = {{2, "fc_1", "lookup", "{\"q\":\"x\"}"}},
                   .usage = {.input_tokens = 3, .output_tokens = 9, .reasoning_tokens = 4},
                   .stop_reason = "completed"},
         7});
    // Input and cache-read tokens come from message_start, but output_tokens from message_delta
    // replaces the starting 1 rather than adding to it (20, not 21). The thinking block becomes
    // reasoning, the two partial_json pieces join into the tool input, and ping still counts, for
    // 12 frames.
    streams.push_back(
        {"anthropic", "text/event-stream",
         sse({R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":12,"output_tokens":1,"cache_read_input_tokens":8}}})",
              R"({"type":"ping"})",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}})",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Sure"}})",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"calc","input":{}}})",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"n\":"}})",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
              R"({"type":"content_block_stop","index":2})",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":20}})",
              R"({"type":"message_stop"})"},
             {"message_start", "ping", "content_block_start", "content_block_delta",
              "content_block_start", "content_block_delta", "content_block_start",
              "content_block_delta", "content_block_delta", "content_block_stop", "message_delta",
              "message_stop"}),
         Assembled{.model = "claude-x",
                   .text = "Sure",
                   .reasoning = "Hmm",
                   .tool_calls = {{2, "toolu_1", "calc", "{\"n\":2}"}},
                   .usage = {.input_tokens = 12, .output_tokens = 20, .cache_read_tokens = 8},
                   .stop_reason = "tool_use"},
         12});
    // A part marked thought goes to reasoning. The function call has no id, so it gets index 0 and
    // no id. Its args are re-serialized with keys in sorted order (sent b then a, expected a then
    // b). Output tokens are candidates plus thoughts: 6 + 2 = 8.
    streams.push_back(
        {"gemini", "text/event-stream",
         sse({R"({"candidates":[{"content":{"parts":[{"text":"Ok","thought":true}],"role":"model"}}],"modelVersion":"gemini-2.5"})",
              R"({"candidates":[{"content":{"parts":[{"text":"Done"},{"functionCall":{"name":"f","args":{"b":1,"a":2}}}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"thoughtsTokenCount":2},"modelVersion":"gemini-2.5"})"}),
         Assembled{.model = "gemini-2.5",
                   .text = "Done",
                   .reasoning = "Ok",
                   .tool_calls = {{0, std::nullopt, "f", "{\"a\":2,\"b\":1}"}},
                   .usage = {.input_tokens = 4, .output_tokens = 8, .reasoning_tokens = 2},
                   .stop_reason = "STOP"},
         2});
    // NDJSON: the second line ends in CRLF followed by a blank line, which yields no frame, so
    // three lines give three frames. The argument object of the tool call is stored as JSON text,
    // and the usage comes from prompt_eval_count and eval_count on the last line.
    streams.push_back(
        {"ollama", "application/x-ndjson",
         R"({"model":"llama3","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"Hi","thinking":"t"},"done":false})"
         "\n"
         R"({"model":"llama3","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"w","arguments":{"city":"x"}}}]},"done":false})"
         "\r\n\n"
         R"({"model":"llama3","message":{"role":"assistant","content":" there"},"done":true,"done_reason":"stop","prompt_eval_count":3,"eval_count":5})"
         "\n",
         Assembled{.model = "llama3",
                   .text = "Hi there",
                   .reasoning = "t",
                   .tool_calls = {{0, std::nullopt, "w", "{\"city\":\"x\"}"}},
                   .usage = {.input_tokens = 3, .output_tokens = 5},
                   .stop_reason = "stop"},
         3});
    // A plain JSON reply: the whole body is one frame, which the main test compares byte for byte
    // with the raw body.
    streams.push_back(
        {"whole_body", "application/json",
         R"({"id":"msg","type":"message","role":"assistant","model":"claude-y","content":[{"type":"text","text":"Whole"}],"stop_reason":"end_turn","usage":{"input_tokens":2,"output_tokens":3}})",
         Assembled{.model = "claude-y",
                   .text = "Whole",
                   .usage = {.input_tokens = 2, .output_tokens = 3},
                   .stop_reason = "end_turn"},
         1});
    return streams;
}

// Writes the body as chunks whose edges fall anywhere: inside lines, events and characters.
void write_irregularly(UpstreamConnection& c, const Stream& s) {
    // Chunked transfer lets the body be cut into pieces of any size, independent of its content.
    c.write("HTTP/1.1 200 OK\r\ncontent-type: " + s.content_type +
            "\r\ntransfer-encoding: chunked\r\n\r\n");
    // Chunk sizes cycle through this list, and the last chunk is clipped to what remains; a
    // 10-byte body goes out as 1, 7 and 2 bytes.
    static constexpr std::size_t cuts[] = {1, 7, 2, 31, 3, 64, 5, 11};
    std::size_t at = 0;
    for (std::size_t i = 0; at < s.body.size(); ++i) {
        const std::size_t n = std::min(cuts[i % std::size(cuts)], s.body.size() - at);
        c.write_chunk(s.body.substr(at, n));
        at += n;
        // Pauses after the first, fifth, ninth chunk and so on.
        if (i % 4 == 0) {
            std::this_thread::sleep_for(1ms);  // lets some edges reach the proxy apart
        }
    }
    c.end_chunks();
}

// The boolean parameter picks HTTP/2 for the client's connection to the proxy; the route "p"
// always maps to the given upstream.
class CaptureRoad : public ProxyOnLoopback {
  protected:
    // max is passed to the proxy's start; the eviction test passes 1 and then expects a single
    // exchange left in the store.
    void start(std::string upstream, std::size_t max = 500) {
        ProxyOnLoopback::start({{"p", std::move(upstream)}}, max);
    }

    // Unless the caller supplies a body, sends one that names the model "asked" and asks for
    // streaming, which the main test expects to find in the record. The authorization header is
    // always added, and the masking test checks it.
    CurlResult post(std::string_view path, CurlOptions options = {}) {
        options.method = "POST";
        options.http2 = http2();
        if (!options.body) {
            options.body = R"({"model":"asked","stream":true})";
        }
        options.headers.push_back("content-type: application/json");
        options.headers.push_back("authorization: Bearer sk-test-0123456789");
        return fetch(url_of(*server_, path), options);
    }

    // The one exchange, once it has ended.
    Exchange ended(std::uint64_t id = 1) {
        // Polls every 5 ms until the exchange exists and is no longer live. When bound runs out,
        // it records a failure and returns what it has, or an empty Exchange, so the test can go
        // on. Id 1 is the first exchange of a freshly started proxy.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto e = store_->get(id);
            if (e && !is_live(e->state)) {
                return *e;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "exchange " << id << " did not end";
                return e.value_or(Exchange{});
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

// Runs every test twice; false names the instance http1 and true names it h2c.
INSTANTIATE_TEST_SUITE_P(Versions, CaptureRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

// Each provider gets its own upstream and proxy, and the proxy is stopped at the end of the
// iteration, so every stream is exchange 1 of an empty store.
TEST_P(CaptureRoad, EachProviderStreamIsRelayedUnchangedAndCapturedWhole) {
    for (const auto& stream : provider_streams()) {
        SCOPED_TRACE(stream.name);
        TestUpstream upstream(
            [&](UpstreamConnection& c, const ReceivedRequest&) { write_irregularly(c, stream); });
        start(upstream.base());
        // The query carries a key value, which must reach the record masked while the upstream
        // still receives the request.
        auto reply = post("/p/v1/x?key=secret-value-123");
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, stream.body);

        Exchange e = ended();
        EXPECT_EQ(e.state, ExchangeState::done);
        EXPECT_FALSE(e.error);
        EXPECT_EQ(e.route, "p");
        EXPECT_EQ(e.path, "/p/v1/x");
        // The route prefix /p is dropped for the upstream, and the key value becomes the mask
        // followed by its last four characters; the recorded path keeps the prefix and drops the
        // query.
        EXPECT_EQ(e.upstream_url, upstream.base() +
                                      "/v1/x?key=\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                      "-123");
        EXPECT_EQ(e.request_model, "asked");
        EXPECT_EQ(e.request_stream, true);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.assembled, stream.want);

        const Timing& t = e.timing;
        // Every timing point must be set and in order: first byte, first token, last token, total.
        ASSERT_TRUE(t.ttfb_ms && t.ttft_ms && t.last_token_ms && t.total_ms);
        EXPECT_LE(*t.ttfb_ms, *t.ttft_ms);
        EXPECT_LE(*t.ttft_ms, *t.last_token_ms);
        EXPECT_LE(*t.last_token_ms, *t.total_ms);
        EXPECT_GE(t.max_gap_ms, 0.0);
        // bytes counts the body as the client got it, without the chunked framing.
        EXPECT_EQ(t.bytes, stream.body.size());
        EXPECT_EQ(t.events, stream.frames);
        EXPECT_EQ(e.frames.size(), stream.frames);
        EXPECT_EQ(e.frames_dropped, 0u);
        // Every chunk is a step; a buffered body adds the step of its end.
        const bool buffered = stream.content_type == "application/json";
        EXPECT_EQ(e.seq, t.chunks + (buffered ? 1 : 0));
        EXPECT_GE(t.chunks, 1u);
        ASSERT_FALSE(e.marks.empty());
        // The per-mark character counts must add up to the total output character count.
        const auto mark_chars =
            std::accumulate(e.marks.begin(), e.marks.end(), std::uint64_t{0},
                            [](std::uint64_t sum, const Mark& m) { return sum + m.chars; });
        EXPECT_EQ(mark_chars, t.output_chars);
        // Frames are recorded in time order.
        for (std::size_t i = 1; i < e.frames.size(); ++i) {
            EXPECT_LE(e.frames[i - 1].t_ms, e.frames[i].t_ms);
        }
        if (buffered) {
            EXPECT_EQ(e.frames[0].raw, stream.body);
        }
        // The proxy is stopped on the runtime and the handle cleared so that start can make a new
        // one in the next iteration.
        runtime_.run(stop_proxy(std::move(*server_)));
        server_.reset();
    }
}

// The upstream answers without streaming, and the body sent names two tools and has no stream
// field, so request_stream stays unset.
TEST_P(CaptureRoad, RecordsTheRequestWithSecretsMasked) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nset-cookie: a=1\r\n"
            "set-cookie: session=abcdefghijk\r\ncontent-length: 2\r\n\r\n{}");
    });
    start(upstream.base());
    CurlOptions options;
    options.body = R"({"model":"m1","tools":[{"type":"function"},{"type":"function"}]})";
    auto reply = post("/p/v1/chat", options);
    ASSERT_EQ(reply.code, CURLE_OK);
    Exchange e = ended();
    EXPECT_EQ(e.request_tools, 2u);
    EXPECT_EQ(e.request_body, *options.body);
    EXPECT_EQ(e.request_stream, std::nullopt);
    const std::string bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    // The longer values keep their last four characters after the mask, while the three-character
    // cookie a=1 is masked whole; content-length is left as is.
    EXPECT_EQ(values_of(e.request_headers, "authorization"),
              std::vector<std::string>{bullets + "6789"});
    EXPECT_EQ(values_of(e.response_headers, "set-cookie"),
              (std::vector<std::string>{bullets, bullets + "hijk"}));
    EXPECT_EQ(values_of(e.response_headers, "content-length"), std::vector<std::string>{"2"});
}

// The header name holds two bytes that are not valid UTF-8.
TEST_P(CaptureRoad, AResponseHeaderNameOfAnyBytesIsRecordedAsText) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write("HTTP/1.1 200 OK\r\nx-\xff\xfe: 1\r\ncontent-length: 2\r\n\r\n{}");
    });
    start(upstream.base());
    post("/p/v1/x");
    Exchange e = ended();
    ASSERT_FALSE(e.response_headers.empty());
    // Each invalid byte is replaced by the same three-byte sequence, keeping the record's text
    // valid.
    EXPECT_EQ(e.response_headers[0].first, "x-\xEF\xBF\xBD\xEF\xBF\xBD");
    // The record's JSON text stays valid UTF-8.
    EXPECT_TRUE(nlohmann::json::accept(to_json(e)));
}

// The 503 reaches the client unchanged; only the record marks it as an error.
TEST_P(CaptureRoad, AStatusOfFourHundredOrMoreEndsInError) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(
            "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain\r\n"
            "content-length: 4\r\n\r\nbusy");
    });
    start(upstream.base());
    auto reply = post("/p/v1/x");
    // Status and body are relayed as the upstream sent them.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "busy");
    Exchange e = ended();
    EXPECT_EQ(e.state, ExchangeState::error);
    EXPECT_EQ(e.error, "HTTP 503");
}

// on_data returning false makes the client drop the transfer at its first data. The upstream then
// waits until the test signals that the client has gone, and then until its own connection closes,
// so it never ends the stream itself.
TEST_P(CaptureRoad, AClientThatLeavesMidStreamCancelsTheExchange) {
    Signal client_left;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
            "transfer-encoding: chunked\r\n\r\n");
        c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
        client_left.wait();
        c.wait_closed();
    });
    start(upstream.base());
    CurlOptions options;
    options.on_data = [](std::string_view) { return false; };
    auto reply = post("/p/v1/x", options);
    EXPECT_NE(reply.code, CURLE_OK);
    client_left.post();
    Exchange e = ended();
    EXPECT_EQ(e.state, ExchangeState::cancelled);
    EXPECT_EQ(e.error, "client disconnected before the stream finished");
    // A cancelled exchange still gets its total time.
    EXPECT_TRUE(e.timing.total_ms);
}

// The upstream closes without the final chunk once the client has the first event; the text
// captured before the cut stays in the record.
TEST_P(CaptureRoad, AnUpstreamResetMidStreamEndsInError) {
    Signal client_has_first;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) {
        c.write(
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
            "transfer-encoding: chunked\r\n\r\n");
        c.write_chunk("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
        client_has_first.wait();
        c.close();
    });
    start(upstream.base());
    CurlOptions options;
    options.on_data = [&](std::string_view) {
        client_has_first.post();
        return true;
    };
    auto reply = post("/p/v1/x", options);
    EXPECT_NE(reply.code, CURLE_OK);  // the body was cut off, not ended cleanly
    Exchange e = ended();
    EXPECT_EQ(e.state, ExchangeState::error);
    ASSERT_TRUE(e.error);
    EXPECT_TRUE(e.error->starts_with("upstream stream error: ")) << *e.error;
    EXPECT_EQ(e.assembled.text, "a");
}

// Nothing listens on closed_port, so the send fails and the proxy answers 502 itself.
TEST_P(CaptureRoad, AFailedSendEndsInErrorWithTheReplysText) {
    start("http://127.0.0.1:" + std::to_string(closed_port()));
    auto reply = post("/p/v1/x?api_key=abcdefghijkl");
    EXPECT_EQ(reply.status, 502);
    Exchange e = ended();
    EXPECT_EQ(e.state, ExchangeState::error);
    ASSERT_TRUE(e.error);
    EXPECT_TRUE(e.error->starts_with("upstream request to " + e.upstream_url + " failed: "));
    const auto body = nlohmann::json::parse(reply.body);
    // The client's JSON error message is exactly the stored error text.
    EXPECT_EQ(body["error"]["message"], *e.error);
    // The key value from the query appears nowhere in the reply the client gets.
    EXPECT_EQ(reply.body.find("abcdefghijkl"), std::string::npos);
    // No upstream reply arrived, so no status is recorded.
    EXPECT_EQ(e.status, std::nullopt);
}

// abort_when makes the client abort as soon as the upstream has received the request, before any
// head is sent back.
TEST_P(CaptureRoad, AClientThatLeavesBeforeTheHeadCancelsTheExchange) {
    Signal upstream_saw_close;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest&) {
        // The upstream holds its connection until the proxy closes it, which shows that the
        // cancellation reached the upstream.
        if (c.wait_closed()) {
            upstream_saw_close.post();
        }
    });
    start(upstream.base());
    CurlOptions options;
    options.abort_when = [&] { return upstream.received().count() > 0; };
    auto reply = post("/p/v1/x", options);
    EXPECT_EQ(reply.code, CURLE_ABORTED_BY_CALLBACK);
    Exchange e = ended();
    EXPECT_EQ(e.state, ExchangeState::cancelled);
    // No head ever arrived, so no status is recorded.
    EXPECT_EQ(e.status, std::nullopt);
    EXPECT_TRUE(upstream_saw_close.wait());
}

// The header value holds a control byte, so the reply to the client cannot carry it; the client
// gets 500 while the record keeps the upstream's 200.
TEST_P(CaptureRoad, AReplyThatCannotBeBuiltCancelsTheExchange) {
    TestUpstream upstream([](UpstreamConnection& c, const ReceivedRequest&) {
        c.write("HTTP/1.1 200 OK\r\nx-bad: a\x01z\r\ncontent-length: 2\r\n\r\n{}");
    });
    start(upstream.base());
    auto reply = post("/p/v1/x");
    EXPECT_EQ(reply.status, 500);
    Exchange e = ended();
    EXPECT_EQ(e.state, ExchangeState::cancelled);
    EXPECT_EQ(e.status, 200);
}

// The upstream at port 1 is never contacted: every reply here comes from the proxy itself.
TEST_P(CaptureRoad, RepliesTheProxyGivesItselfBeforeForwardingLeaveNoTrace) {
    start("http://127.0.0.1:1");
    // A path under no route gets 404.
    EXPECT_EQ(post("/nowhere/x").status, 404);
    // The raw request is written as HTTP/1.1 text, so this part runs only on the HTTP/1.1
    // instance.
    if (!GetParam()) {
        // A declared length over the limit is refused before any of the body is sent.
        RawClient client(server_->addr);
        ASSERT_TRUE(
            client.send("POST /p/x HTTP/1.1\r\nhost: x\r\ncontent-length: 67108865\r\n"
                        "expect: 100-continue\r\n\r\n"));
        EXPECT_TRUE(client.read_until("}}").starts_with("HTTP/1.1 413 "));
    }
    // None of these replies may create an exchange.
    EXPECT_TRUE(store_->list().empty());
}

// With a store of one, a second exchange pushes out the first while the first is still streaming;
// the client of the first must still get the whole body.
TEST_P(CaptureRoad, AnExchangeEvictedMidStreamKeepsStreamingToItsClient) {
    Signal evicted;
    TestUpstream upstream([&](UpstreamConnection& c, const ReceivedRequest& r) {
        // The route prefix is dropped, so the short request arrives as /short.
        if (r.target == "/short") {
            c.write(
                "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
                "2\r\n\r\n{}");
            return;
        }
        c.write(
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
            "transfer-encoding: chunked\r\n\r\n");
        c.write_chunk("data: one\n\n");
        // The second event is held back until the short exchange has finished and taken the only
        // place in the store.
        EXPECT_TRUE(evicted.wait());
        c.write_chunk("data: two\n\n");
        c.end_chunks();
    });
    start(upstream.base(), 1);
    std::thread later([&] {
        // Waits until the long stream is in the store, then pushes it out with a newer one.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Waits until exchange 1 is recorded, so the short request becomes exchange 2.
        while (!store_->get(1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        CurlOptions options;
        options.method = "POST";
        options.body = "{}";
        options.http2 = GetParam();
        EXPECT_EQ(fetch(url_of(*server_, "/p/short"), options).status, 200);
        evicted.post();
    });
    auto reply = post("/p/long");
    later.join();
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body, "data: one\n\ndata: two\n\n");
    // Exchange 1 is gone from the store, and only the short exchange, id 2, remains.
    EXPECT_FALSE(store_->get(1));
    ASSERT_EQ(store_->list().size(), 1u);
    EXPECT_EQ(store_->list()[0].id, 2u);
}

}  // namespace
}  // namespace fernmill::testing
