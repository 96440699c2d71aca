// Feeds arbitrary bytes, cut at fuzzer-chosen points, into the stream framers (server-sent events,
// lines, NDJSON) and checks that the cut feeding frames exactly what feeding the whole body at once
// frames.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fernmill/sse.hpp"
#include "fernmill/text.hpp"

namespace {

using fernmill::LineBuffer;
using fernmill::SseEvent;
using fernmill::SseParser;

// Aborts rather than asserting, so the check still runs when NDEBUG turns assert off; libFuzzer
// reports the abort as a crash together with the input that caused it.
void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// True only when lossy decoding changes nothing, that is, when the text holds no byte the decoder
// had to replace.
bool valid_text(const std::string& s) {
    return fernmill::decode_lossy(s) == s;
}

// Events delivered while feeding are kept apart from those released by the final flush, so
// equality also requires every split to leave the same events for the flush.
struct SseRun {
    std::vector<SseEvent> fed;
    std::vector<SseEvent> flushed;
    bool operator==(const SseRun&) const = default;
};

// last is the unfinished line left after the final chunk; ndjson and ndjson_last hold the same two
// things for the NDJSON framer, which runs on its own buffer.
struct LineRun {
    std::vector<std::string> lines;
    std::optional<std::string> last;
    std::vector<std::string> ndjson;
    std::optional<std::string> ndjson_last;
    bool operator==(const LineRun&) const = default;
};

// One parser receives every chunk in order and is then flushed once.
SseRun run_sse(const std::vector<std::string_view>& chunks, std::size_t cap) {
    SseParser parser(cap);
    SseRun run;
    for (auto chunk : chunks) {
        parser.feed(chunk, run.fed);
    }
    parser.flush(run.flushed);
    return run;
}

// Both buffers get the same cap and the same chunks, so check_lines can compare the line framer's
// output with the NDJSON framer's output line for line.
LineRun run_lines(const std::vector<std::string_view>& chunks, std::size_t cap) {
    LineBuffer lines(cap);
    LineBuffer ndjson(cap);
    LineRun run;
    for (auto chunk : chunks) {
        lines.push_lines(chunk, run.lines);
        fernmill::push_ndjson_frames(ndjson, chunk, run.ndjson);
    }
    run.last = lines.take_partial_line();
    run.ndjson_last = fernmill::take_ndjson_frame(ndjson);
    return run;
}

// Checks limits that hold however the body is cut: each event's data and raw text together fit in
// cap bytes, all of its text is valid, and a flush releases at most one event.
void check_sse(const SseRun& run, std::size_t cap) {
    for (const auto* list : {&run.fed, &run.flushed}) {
        for (const SseEvent& e : *list) {
            require(e.data.size() + e.raw.size() <= cap);
            require(valid_text(e.data) && valid_text(e.raw));
            require(!e.event || valid_text(*e.event));
        }
    }
    require(run.flushed.size() <= 1);
}

void check_lines(const LineRun& run, std::size_t cap) {
    // Lossy decoding may turn each kept byte into a three-byte replacement character.
    for (const auto& line : run.lines) {
        require(line.size() <= 3 * cap && valid_text(line));
        require(line.find('\n') == std::string::npos);
    }
    require(!run.last || (run.last->size() <= 3 * cap && valid_text(*run.last)));
    // NDJSON frames are exactly the lines that are not blank, the unfinished one included.
    std::vector<std::string> frames;
    for (const auto& line : run.lines) {
        if (!fernmill::is_blank(line)) {
            frames.push_back(line);
        }
    }
    require(run.ndjson == frames);
    require(run.ndjson_last ==
            (run.last && !fernmill::is_blank(*run.last) ? run.last : std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    // About half the inputs use a small cap from 0 to 48, which makes the size limits easy to hit;
    // the rest use the library default.
    const std::size_t cap = provider.ConsumeBool()
                                ? provider.ConsumeIntegralInRange<std::size_t>(0, 48)
                                : fernmill::default_frame_cap;
    // Up to 16 cut points are read before the body, so the body is whatever bytes remain.
    std::vector<std::size_t> cuts(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (auto& cut : cuts) {
        cut = provider.ConsumeIntegral<std::uint16_t>();
    }
    const std::string input = provider.ConsumeRemainingBytesAsString();
    const std::string_view body = input;

    for (auto& cut : cuts) {
        // Folds each cut into 0..size; with a 10-byte body, a cut of 40000 becomes 40000 % 11 = 4.
        cut %= body.size() + 1;
    }
    // Sorting keeps cut - from from going negative; equal cuts, or cuts at 0 or at the end,
    // produce empty chunks, which the framers must also accept.
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> chunks;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        chunks.push_back(body.substr(from, cut - from));
        from = cut;
    }
    // The tail after the last cut; with no cuts this is the whole body as one chunk.
    chunks.push_back(body.substr(from));

    // The single-chunk run is the reference that every other split must reproduce.
    const SseRun whole = run_sse({body}, cap);
    check_sse(whole, cap);
    require(run_sse(chunks, cap) == whole);

    const LineRun whole_lines = run_lines({body}, cap);
    check_lines(whole_lines, cap);
    require(run_lines(chunks, cap) == whole_lines);

    // Feeding one byte at a time is the finest possible split; it is limited to short bodies
    // because it makes one chunk per byte and runs both framers again.
    if (body.size() <= 512) {
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < body.size(); ++i) {
            bytes.push_back(body.substr(i, 1));
        }
        require(run_sse(bytes, cap) == whole);
        require(run_lines(bytes, cap) == whole_lines);
    }
    return 0;
}
