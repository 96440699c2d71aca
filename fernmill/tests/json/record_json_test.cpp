/*
 * Tests the JSON writers for captured exchanges and proxy events: a full Exchange, its
 * ExchangeSummary, each Delta kind, each ProxyEvent type, and documents made of optionals, vectors
 * and spans. Each test compares exact text, which fixes key order, null for unset optionals, float
 * form for timing figures, lowercase state names and the escaping of header, body and frame bytes.
 * A summary's own text is embedded unchanged in event texts. A 1 MiB body with 20000 frames is
 * checked by parsing the output with nlohmann::json.
 */
#include "fernmill/record_json.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fernmill {
namespace {

// small_summary leaves route, model, status and all figures unset. Its text serves as the baseline
// embedded in event and array documents.
ExchangeSummary small_summary() {
    ExchangeSummary s;
    s.id = 7;
    s.started_at = 1700000000000;
    s.method = "GET";
    s.path = "/models";
    s.upstream_url = "http://127.0.0.1:11434/models";
    return s;
}

// A default-filled Exchange still writes every key: unset optionals as null, lists as [], texts as
// "", state as "pending", and max_gap_ms as the float 0.0.
TEST(JsonRecords, FreshExchangeWritesEveryKey) {
    Exchange e;
    e.id = 1;
    e.started_at = 1700000000000;
    e.method = "POST";
    e.path = "/v1/chat/completions";
    e.route = "openai";
    e.upstream_url = "https://api.example.test/v1/chat/completions";
    EXPECT_EQ(
        to_json(e),
        R"json({"id":1,"started_at":1700000000000,"method":"POST","path":"/v1/chat/completions","route":"openai","upstream_url":"https://api.example.test/v1/chat/completions","request_model":null,"request_stream":null,"request_tools":null,"request_headers":[],"request_body":"","state":"pending","status":null,"content_type":null,"response_headers":[],"error":null,"timing":{"ttfb_ms":null,"ttft_ms":null,"last_token_ms":null,"total_ms":null,"max_gap_ms":0.0,"chunks":0,"events":0,"bytes":0,"output_chars":0},"assembled":{"model":null,"text":"","reasoning":"","tool_calls":[],"usage":{"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"stop_reason":null,"errors":[]},"frames":[],"frames_dropped":0,"marks":[],"seq":0})json");

    ExchangeSummary s;
    s.id = 1;
    s.started_at = 1700000000000;
    s.method = "POST";
    s.path = "/v1/chat/completions";
    s.upstream_url = "https://up.test/v1/chat/completions";  // routed by header: no route
    // The summary has its own key set. It has model instead of request_model, usage lifted out of
    // assembled, and the figures output_tokens, tokens_estimated, tokens_per_sec and a tool_calls
    // count. It has no headers, body or frames.
    EXPECT_EQ(
        to_json(s),
        R"json({"id":1,"started_at":1700000000000,"method":"POST","path":"/v1/chat/completions","route":null,"upstream_url":"https://up.test/v1/chat/completions","model":null,"request_stream":null,"state":"pending","status":null,"content_type":null,"error":null,"timing":{"ttfb_ms":null,"ttft_ms":null,"last_token_ms":null,"total_ms":null,"max_gap_ms":0.0,"chunks":0,"events":0,"bytes":0,"output_chars":0},"usage":{"input_tokens":null,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"output_tokens":null,"tokens_estimated":false,"tokens_per_sec":null,"stop_reason":null,"tool_calls":0})json");
}

TEST(JsonRecords, FullExchange) {
    Exchange e;
    e.id = 42;
    e.started_at = 1700000000123;
    e.method = "POST";
    e.path = "/v1/messages";
    e.route = "anthropic";
    e.upstream_url = "https://api.anthropic.com/v1/messages";
    e.request_model = "claude-x";
    e.request_stream = true;
    e.request_tools = 2;
    // Repeated header names stay as separate [name, value] pairs in their given order.
    e.request_headers = {{"content-type", "application/json"}, {"accept", "a"}, {"accept", "b"}};
    e.request_body = R"({"model":"claude-x"})";
    e.state = ExchangeState::done;
    e.status = 200;
    e.content_type = "text/event-stream";
    e.response_headers = {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-blob", "<binary>"}};
    e.timing = {.ttfb_ms = 12.5,
                .ttft_ms = 100.25,
                .last_token_ms = 1234.5,
                .total_ms = 1300.0,
                .max_gap_ms = 250.75,
                .chunks = 3,
                .events = 4,
                .bytes = 512,
                .output_chars = 11};
    e.assembled.model = "claude-x";
    e.assembled.text = "Hello \"world\"";
    // The second tool call's missing id and name are written as null, while its empty arguments
    // stay "".
    e.assembled.tool_calls = {{0, "toolu_1", "get_weather", R"({"city":"Paris"})"},
                              {1, std::nullopt, std::nullopt, ""}};
    // Unset usage fields stay null and an explicit 0 is written as 0, so the two remain
    // distinguishable.
    e.assembled.usage = {.input_tokens = 10, .output_tokens = 20, .cache_read_tokens = 0};
    e.assembled.stop_reason = "end_turn";
    e.assembled.errors = {"boom"};
    e.frames = {{12.5, "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"},
                {13.0, "data: \x1b[31mred\x1b[0m"}};
    e.marks = {{100.25, 5}, {1234.5, 0}};
    e.seq = 3;
    EXPECT_EQ(
        to_json(e),
        R"json({"id":42,"started_at":1700000000123,"method":"POST","path":"/v1/messages","route":"anthropic","upstream_url":"https://api.anthropic.com/v1/messages","request_model":"claude-x","request_stream":true,"request_tools":2,"request_headers":[["content-type","application/json"],["accept","a"],["accept","b"]],"request_body":"{\"model\":\"claude-x\"}","state":"done","status":200,"content_type":"text/event-stream","response_headers":[["set-cookie","a=1"],["set-cookie","b=2"],["x-blob","<binary>"]],"error":null,"timing":{"ttfb_ms":12.5,"ttft_ms":100.25,"last_token_ms":1234.5,"total_ms":1300.0,"max_gap_ms":250.75,"chunks":3,"events":4,"bytes":512,"output_chars":11},"assembled":{"model":"claude-x","text":"Hello \"world\"","reasoning":"","tool_calls":[{"index":0,"id":"toolu_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},{"index":1,"id":null,"name":null,"arguments":""}],"usage":{"input_tokens":10,"output_tokens":20,"reasoning_tokens":null,"cache_read_tokens":0,"cache_write_tokens":null},"stop_reason":"end_turn","errors":["boom"]},"frames":[{"t_ms":12.5,"raw":"event: message_start\ndata: {\"type\":\"message_start\"}\n\n"},{"t_ms":13.0,"raw":"data: \u001b[31mred\u001b[0m"}],"frames_dropped":0,"marks":[{"t_ms":100.25,"chars":5},{"t_ms":1234.5,"chars":0}],"seq":3})json");
}

// Head and tail surround tokens_per_sec, the only value that changes across the four runs. A
// finite rate is written as a float, and NaN or either infinity as null.
TEST(JsonRecords, SummaryFigures) {
    ExchangeSummary s = small_summary();
    s.route = "ollama";
    s.model = "llama3";
    s.request_stream = false;
    s.state = ExchangeState::error;
    s.status = 502;
    s.content_type = "application/json";
    s.error = "upstream failed";
    s.usage.output_tokens = 9;
    s.output_tokens = 9;
    s.tokens_estimated = true;
    s.stop_reason = "stop";
    s.tool_calls = 2;
    const std::string head =
        R"json({"id":7,"started_at":1700000000000,"method":"GET","path":"/models","route":"ollama","upstream_url":"http://127.0.0.1:11434/models","model":"llama3","request_stream":false,"state":"error","status":502,"content_type":"application/json","error":"upstream failed","timing":{"ttfb_ms":null,"ttft_ms":null,"last_token_ms":null,"total_ms":null,"max_gap_ms":0.0,"chunks":0,"events":0,"bytes":0,"output_chars":0},"usage":{"input_tokens":null,"output_tokens":9,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null},"output_tokens":9,"tokens_estimated":true,"tokens_per_sec":)json";
    const std::string tail = R"json(,"stop_reason":"stop","tool_calls":2})json";
    const std::pair<double, const char*> rates[] = {
        {42.5, "42.5"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [rate, text] : rates) {
        s.tokens_per_sec = rate;
        EXPECT_EQ(to_json(s), head + text + tail) << text;
    }
}

// Each Delta alternative writes its kind tag first, then its fields. Counters keep their full
// unsigned range, up to 4294967295 for an index and 18446744073709551615 for a usage count.
TEST(JsonRecords, EveryDeltaKind) {
    struct Case {
        Delta delta;
        const char* text;
    };
    const Case cases[] = {
        {delta::Text{"hi\n"}, R"({"kind":"text","text":"hi\n"})"},
        {delta::Reasoning{"hmm"}, R"({"kind":"reasoning","text":"hmm"})"},
        {delta::ToolStart{0, std::nullopt, std::nullopt},
         R"({"kind":"tool_start","index":0,"id":null,"name":null})"},
        {delta::ToolStart{3, "call_1", "f"},
         R"({"kind":"tool_start","index":3,"id":"call_1","name":"f"})"},
        {delta::ToolArgs{4294967295u, "{\"a\":"},
         R"({"kind":"tool_args","index":4294967295,"text":"{\"a\":"})"},
        {delta::UsageReport{{.input_tokens = 1, .cache_write_tokens = 18446744073709551615u}},
         R"({"kind":"usage","usage":{"input_tokens":1,"output_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":18446744073709551615}})"},
        {delta::Stop{""}, R"({"kind":"stop","reason":""})"},
        {delta::Model{"gpt"}, R"({"kind":"model","model":"gpt"})"},
        {delta::Error{"overloaded"}, R"({"kind":"error","message":"overloaded"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.delta), c.text);
    }
}

// Started and Updated embed the summary text verbatim under "summary". Frame and delta events put
// the exchange id and seq ahead of their payload.
TEST(JsonRecords, EveryEventType) {
    const std::string summary = to_json(small_summary());
    struct Case {
        ProxyEvent event;
        std::string text;
    };
    const Case cases[] = {
        {event::Started{small_summary()}, R"({"type":"started","summary":)" + summary + "}"},
        {event::Updated{small_summary()}, R"({"type":"updated","summary":)" + summary + "}"},
        {event::FrameAdded{3, 7, {152.5, "data: {}\n\n"}},
         R"({"type":"frame","id":3,"seq":7,"frame":{"t_ms":152.5,"raw":"data: {}\n\n"}})"},
        {event::DeltaAdded{3, 7, 152.5, delta::Stop{"stop"}},
         R"({"type":"delta","id":3,"seq":7,"t_ms":152.5,"delta":{"kind":"stop","reason":"stop"}})"},
        {event::Cleared{}, R"({"type":"cleared"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.event), c.text);
    }
}

// An empty optional writes null, and a filled one writes the exchange itself with no wrapper.
// Vectors are written comma-separated in brackets with no spaces.
TEST(JsonRecords, Documents) {
    EXPECT_EQ(to_json(std::optional<Exchange>{}), "null");
    std::optional<Exchange> some = Exchange{};
    EXPECT_EQ(to_json(some), to_json(*some));

    EXPECT_EQ(to_json(std::vector<ExchangeSummary>{}), "[]");
    const std::vector<ExchangeSummary> two = {small_summary(), small_summary()};
    const std::string one = to_json(two[0]);
    EXPECT_EQ(to_json(two), "[" + one + "," + one + "]");

    const std::vector<ProxyEvent> batch = {event::Cleared{}, event::FrameAdded{1, 1, {0.0, "x"}}};
    EXPECT_EQ(
        to_json(batch),
        R"([{"type":"cleared"},{"type":"frame","id":1,"seq":1,"frame":{"t_ms":0.0,"raw":"x"}}])");

    // Appending keeps what the buffer already holds.
    std::string out = "prefix:";
    // The span covers only the first of batch's two events, so only the cleared event follows the
    // prefix.
    write_json(out, std::span<const ProxyEvent>(batch.data(), 1));
    EXPECT_EQ(out, R"(prefix:[{"type":"cleared"}])");
}

// Converting Boom to std::string throws, which lets the test leave a Delta valueless_by_exception.
struct Boom {
    operator std::string() const { throw std::runtime_error("boom"); }
};

TEST(JsonRecords, ImpossibleValuesStillGiveJson) {
    Delta d = delta::Stop{"x"};
    // emplace destroys the held Stop before the Text is built, so Boom's throw leaves the variant
    // holding nothing.
    EXPECT_THROW(d.emplace<delta::Text>(Boom{}), std::runtime_error);
    ASSERT_TRUE(d.valueless_by_exception());
    // A valueless Delta is written as null rather than causing a throw.
    EXPECT_EQ(to_json(d), "null");

    ExchangeSummary s = small_summary();
    // 99 is no enumerator of ExchangeState, yet the state key is still written, as null.
    s.state = static_cast<ExchangeState>(99);
    EXPECT_NE(to_json(s).find(R"("state":null,)"), std::string::npos);
}

TEST(JsonRecords, LargeExchangeIsOneValidDocument) {
    Exchange e;
    // 1 << 20 is 1048576 body bytes, with one quote at index 1000 that must be escaped. The loop's
    // 0.5 ms steps put the last frame at 19999 * 0.5 = 9999.5.
    e.request_body.assign(1 << 20, 'b');
    e.request_body[1000] = '"';
    for (int i = 0; i < 20000; ++i) {
        e.frames.push_back(
            {i * 0.5, "data: {\"choices\":[{\"delta\":{\"content\":\"tok\"}}]}\n\n"});
        e.marks.push_back({i * 0.5, 3});
    }
    const std::string text = to_json(e);
    // parse throws unless the text is one complete JSON document, which would fail the test.
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["frames"].size(), 20000u);
    EXPECT_EQ(parsed["marks"].size(), 20000u);
    EXPECT_EQ(parsed["request_body"].get<std::string>(), e.request_body);
    EXPECT_EQ(parsed["frames"][19999]["raw"].get<std::string>(), e.frames.back().raw);
    EXPECT_EQ(parsed["frames"][19999]["t_ms"].get<double>(), 9999.5);
}

}  // namespace
}  // namespace fernmill
