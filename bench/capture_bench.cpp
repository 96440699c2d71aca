// Micro-benchmarks of the capture's hot path: framing, decoding each provider format, recording a
// step under the store's lock, the whole per-chunk step, the record's JSON writer on a full
// exchange, and the summary.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fernmill/capture.hpp"
#include "fernmill/decode.hpp"
#include "fernmill/record_json.hpp"
#include "fernmill/sse.hpp"
#include "fernmill/store.hpp"
#include "workload.hpp"

namespace {

using namespace fernmill;

// One typical streamed payload per provider format.
struct Payload {
    // Shown as the run's label.
    const char* name;
    const char* json;
};
// The order matters: index 4 is the newline-delimited payload used by BM_NdjsonFraming, and the
// DenseRange runs index all five.
constexpr Payload payloads[] = {
    {"chat_completions",
     R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1741290958,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":" the next few words"},"logprobs":null,"finish_reason":null}]})"},
    {"responses",
     R"({"type":"response.output_text.delta","sequence_number":42,"item_id":"msg_67c","output_index":0,"content_index":0,"delta":" the next few words"})"},
    {"anthropic",
     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" the next few words"}})"},
    {"gemini",
     R"({"candidates":[{"content":{"parts":[{"text":" the next few words"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":40,"totalTokenCount":52},"modelVersion":"gemini-2.0-flash"})"},
    {"ollama",
     R"({"model":"llama3.2","created_at":"2025-03-06T19:55:58.123Z","message":{"role":"assistant","content":" the next few words"},"done":false})"},
};

// A chunk of `events` benchmark events, as the upstream writes them.
std::string sse_chunk(std::size_t events) {
    std::string out;
    for (std::size_t i = 0; i < events; ++i) {
        // Each event carries its own index i.
        bench::append_event(out, i, 123456789, 150);
    }
    return out;
}

void BM_SseFraming(benchmark::State& state) {
    // range(0) is the number of events in the chunk, 1 or 100.
    const std::string chunk = sse_chunk(static_cast<std::size_t>(state.range(0)));
    // The parser lives across iterations, as it would across one stream's chunks.
    SseParser parser;
    std::vector<SseEvent> events;
    for (auto _ : state) {
        // clear keeps the vector's capacity, so later iterations do not time its growth.
        events.clear();
        parser.feed(chunk, events);
        benchmark::DoNotOptimize(events.data());
    }
    // Bytes processed are the chunk size times the iterations run.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SseFraming)->Arg(1)->Arg(100);

void BM_NdjsonFraming(benchmark::State& state) {
    std::string chunk;
    for (int i = 0; i < 100; ++i) {
        // payloads[4] is the ollama object, repeated 100 times with a newline after each one.
        chunk += payloads[4].json;
        chunk += '\n';
    }
    LineBuffer lines;
    std::vector<std::string> frames;
    for (auto _ : state) {
        frames.clear();
        push_ndjson_frames(lines, chunk, frames);
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    // Items are the 100 lines fed per iteration.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_NdjsonFraming);

// What the capture does with one payload: read it and decode it, building no tree.
void BM_DecodeText(benchmark::State& state) {
    // range(0) from DenseRange selects the payload, giving one run per format.
    const Payload& p = payloads[state.range(0)];
    state.SetLabel(p.name);
    // The decode state is kept across iterations, as across one stream's payloads.
    DecodeState decode_state;
    std::vector<Delta> deltas;
    for (auto _ : state) {
        deltas.clear();
        decode_text(decode_state, p.json, deltas);
        benchmark::DoNotOptimize(deltas.data());
    }
    state.SetItemsProcessed(state.iterations());
}
// DenseRange's end is inclusive, so this gives runs 0 through 4.
BENCHMARK(BM_DecodeText)->DenseRange(0, std::size(payloads) - 1);

// The same through the general reader's tree of values.
void BM_DecodePayload(benchmark::State& state) {
    const Payload& p = payloads[state.range(0)];
    state.SetLabel(p.name);
    DecodeState decode_state;
    for (auto _ : state) {
        // Parsing is timed together with decoding. Comparing this with BM_DecodeValue shows what
        // building the tree costs.
        auto value = parse_json(p.json);
        auto deltas = decode_value(decode_state, *value);
        benchmark::DoNotOptimize(deltas.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePayload)->DenseRange(0, std::size(payloads) - 1);

// The decoding alone, on a tree of values parsed once.
void BM_DecodeValue(benchmark::State& state) {
    const Payload& p = payloads[state.range(0)];
    state.SetLabel(p.name);
    // Parsed once, outside the timed loop, so only decode_value is measured.
    const auto value = parse_json(p.json);
    DecodeState decode_state;
    for (auto _ : state) {
        auto deltas = decode_value(decode_state, *value);
        benchmark::DoNotOptimize(deltas.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeValue)->DenseRange(0, std::size(payloads) - 1);

Exchange fresh_exchange(ExchangeStore& store) {
    Exchange e;
    // The id comes from the store into which the exchange is then inserted.
    e.id = store.allocate_id();
    e.method = "POST";
    e.path = "/openai/v1/chat/completions";
    e.route = "openai";
    e.upstream_url = "https://api.openai.com/v1/chat/completions";
    e.request_model = "gpt-4o";
    e.request_stream = true;
    e.state = ExchangeState::streaming;
    e.status = 200;
    e.content_type = "text/event-stream";
    return e;
}

// One event's step: one frame, a model and a text increment, under the lock, then broadcast.
// With range(0) == 1 a receiver takes every event, as the application's forwarder does.
void BM_RecordProgress(benchmark::State& state) {
    auto store = ExchangeStore::create(500);
    std::optional<BroadcastReceiver<ProxyEvent>> receiver;
    if (state.range(0) == 1) {
        receiver.emplace(store->subscribe());
    }
    std::string raw;
    bench::append_event(raw, 1, 123456789, 150);
    // Drops the event's last two bytes to make the recorded frame text.
    raw.resize(raw.size() - 2);
    std::uint64_t id = 0;
    // Starting at max_frames makes the first iteration insert an exchange. A new one follows every
    // max_frames steps with timing paused, so no exchange is given more than max_frames frames.
    std::size_t steps = max_frames;
    for (auto _ : state) {
        if (steps == max_frames) {
            state.PauseTiming();
            Exchange e = fresh_exchange(*store);
            id = e.id;
            store->insert(std::move(e));
            steps = 0;
            state.ResumeTiming();
        }
        ++steps;
        // Both vectors are moved into record_progress, so they are rebuilt each step, and building
        // them is timed too.
        std::vector<SharedText> frames{raw};
        std::vector<Delta> increments{delta::Model{"bench-model"},
                                      delta::Text{"00000001 123456789 the quick"}};
        record_progress(*store, id, 12.5, raw.size(), 1, std::move(frames), std::move(increments));
        if (receiver) {
            // Draining the receiver every step keeps the broadcast backlog from growing across
            // iterations.
            while (auto r = receiver->try_recv()) {
                benchmark::DoNotOptimize(r->index());
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordProgress)->Arg(0)->Arg(1);

// The whole step for one chunk of one event: framing, decoding, recording, broadcast.
void BM_CaptureChunk(benchmark::State& state) {
    auto store = ExchangeStore::create(500);
    auto receiver = store->subscribe();
    std::string chunk;
    bench::append_event(chunk, 1, 123456789, 150);
    std::optional<Capture> capture;
    std::size_t steps = max_frames;
    for (auto _ : state) {
        if (steps == max_frames) {
            state.PauseTiming();
            // The previous capture is destroyed first, and anything it broadcast is drained before
            // the new exchange begins.
            capture.reset();
            while (receiver.try_recv()) {
            }
            // The fields are, in order: method, path, upstream base, request headers (none), body
            // and route.
            RequestInfo info{"POST", "/openai/v1/chat/completions",    "https://api.openai.com/v1",
                             {},     std::string(bench::request_body), "openai"};
            capture.emplace(begin_exchange(store, std::move(info), Clock::now()));
            // Response headers are given once per exchange, before its first chunk.
            capture->on_response_headers(200, {{"content-type", "text/event-stream"}});
            steps = 0;
            state.ResumeTiming();
        }
        ++steps;
        capture->on_chunk(chunk);
        while (auto r = receiver.try_recv()) {
            benchmark::DoNotOptimize(r->index());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_CaptureChunk);

// A finished exchange of 20,000 frames and their marks, recorded the way the capture records.
Exchange full_exchange() {
    auto store = ExchangeStore::create(1);
    RequestInfo info{"POST",
                     "/openai/v1/chat/completions",
                     "https://api.openai.com/v1",
                     {{"content-type", "application/json"}, {"authorization", "••••0000"}},
                     std::string(bench::request_body),
                     "openai"};
    Capture capture = begin_exchange(store, std::move(info), Clock::now());
    capture.on_response_headers(200, {{"content-type", "text/event-stream"}});
    std::string chunk;
    // max_frames - 1 event chunks are fed, each timestamp 1000 past the last, then the stream's
    // trailer.
    for (std::uint64_t i = 0; i < max_frames - 1; ++i) {
        chunk.clear();
        bench::append_event(chunk, i, 123456789 + static_cast<std::int64_t>(i) * 1000, 150);
        capture.on_chunk(chunk);
    }
    capture.on_chunk(bench::stream_trailer(max_frames - 1));
    // finish is called before the exchange is read from the store, so the benchmarks measure a
    // finished record.
    capture.finish(capture_end::Ended{});
    return *store->get(capture.id());
}

void BM_ExchangeJson(benchmark::State& state) {
    const Exchange e = full_exchange();
    std::size_t size = 0;
    for (auto _ : state) {
        // A fresh string each iteration, so growing the buffer is part of the time.
        std::string out;
        write_json(out, e);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Reports the frame count with the results, for reading the milliseconds per exchange.
    state.counters["frames"] = static_cast<double>(e.frames.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ExchangeJson)->Unit(benchmark::kMillisecond);

void BM_Summarize(benchmark::State& state) {
    const Exchange e = full_exchange();
    for (auto _ : state) {
        auto s = summarize(e);
        benchmark::DoNotOptimize(s.id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Summarize);

// A batch of the forwarder: 1,000 events of one stream written as one JSON array.
void BM_EventBatchJson(benchmark::State& state) {
    std::vector<ProxyEvent> batch;
    std::string raw;
    bench::append_event(raw, 1, 123456789, 150);
    raw.resize(raw.size() - 2);
    // i steps by 2, so 500 pairs make 1000 events, and each pair shares the index i.
    for (std::uint64_t i = 0; i < 1000; i += 2) {
        batch.emplace_back(event::FrameAdded{1, i, Frame{12.5, raw}});
        batch.emplace_back(event::DeltaAdded{1, i, 12.5, delta::Text{"00000001 the quick"}});
    }
    for (auto _ : state) {
        std::string out;
        write_json(out, std::span<const ProxyEvent>(batch));
        benchmark::DoNotOptimize(out.data());
    }
    // Items are the events written per iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_EventBatchJson);

}  // namespace

BENCHMARK_MAIN();
