/*
 * Checks the SSE parser, the line buffer and the NDJSON framer by feeding each input in every
 * chunking and requiring the same result each time. For each case, run_sse collects the events
 * that feed returns chunk by chunk, then the events that flush returns at the end. run_sse_sink
 * does the same through a sink that takes the raw text of every other event. check runs both
 * against one table case. The LineBuffer and NDJSON tests cut lines, keep each line's first cap
 * bytes, and keep the unfinished last line apart from the complete ones.
 */
#include "fernmill/sse.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <ostream>

namespace fernmill {

// Lets gtest print a failing SseEvent as its three fields rather than as bytes.
void PrintTo(const SseEvent& e, std::ostream* os) {
    *os << "{data=" << testing::PrintToString(e.data) << " raw=" << testing::PrintToString(e.raw)
        << " event=" << testing::PrintToString(e.event) << "}";
}

namespace {

// What each invalid UTF-8 sequence becomes in the parser's output, as the invalid-input cases
// below expect.
const std::string R = "\xEF\xBF\xBD";

// The ways of cutting one input into chunks: whole, in two at every offset, byte by byte.
std::vector<std::vector<std::string_view>> chunkings(std::string_view input) {
    // For "ab" the result is {"ab"}, {"", "ab"}, {"a", "b"}, {"ab", ""} and {"a", "b"}, so an
    // input of n bytes gives n + 3 chunkings.
    std::vector<std::vector<std::string_view>> out;
    out.push_back({input});
    // The offset runs up to size inclusive, so an empty chunk is fed both before and after the
    // whole input.
    for (std::size_t at = 0; at <= input.size(); ++at) {
        out.push_back({input.substr(0, at), input.substr(at)});
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) {
        bytes.push_back(input.substr(i, 1));
    }
    // For an empty input this list is empty, so that run never calls feed at all and only flush is
    // seen.
    out.push_back(bytes);
    return out;
}

// Kept apart so that a case states which events are ready during feeding and which wait for the
// end of the body.
struct SseRun {
    std::vector<SseEvent> fed;      // from the chunks
    std::vector<SseEvent> flushed;  // from the end of the body
};

SseRun run_sse(const std::vector<std::string_view>& chunks, std::size_t cap) {
    SseParser parser(cap);
    SseRun run;
    for (auto chunk : chunks) {
        auto events = parser.feed(chunk);
        run.fed.insert(run.fed.end(), events.begin(), events.end());
    }
    run.flushed = parser.flush();
    return run;
}

// The same through a sink, which moves the raw text of every other event out as the capture
// does and only reads the rest: the room left behind must never show in a later event.
SseRun run_sse_sink(const std::vector<std::string_view>& chunks, std::size_t cap) {
    SseParser parser(cap);
    SseRun run;
    bool take = false;
    auto on_event = [&](SseEvent& event) {
        // take starts false, so the first event's raw is copied, the second's moved out, the
        // third's copied, and so on.
        SseEvent copy{event.data, take ? std::move(event.raw) : event.raw, event.event};
        take = !take;
        run.fed.push_back(std::move(copy));
    };
    for (auto chunk : chunks) {
        parser.feed(chunk, SseSink(on_event));
    }
    // flush hands back a vector here, not through the sink.
    run.flushed = parser.flush();
    return run;
}

struct LineRun {
    std::vector<std::string> lines;
    // Holds what take_partial_line returns: nullopt when nothing is pending, and possibly an empty
    // string, as in "partial of crs".
    std::optional<std::string> last;
};

LineRun run_lines(const std::vector<std::string_view>& chunks, std::size_t cap) {
    LineBuffer buffer(cap);
    LineRun run;
    for (auto chunk : chunks) {
        buffer.push_lines(chunk, run.lines);
    }
    run.last = buffer.take_partial_line();
    return run;
}

// Without a name, the expected event has no event name.
SseEvent ev(std::string data, std::string raw, std::optional<std::string> name = std::nullopt) {
    return SseEvent{std::move(data), std::move(raw), std::move(name)};
}

struct SseCase {
    const char* name;
    std::string input;
    std::vector<SseEvent> fed;
    std::vector<SseEvent> flushed;
    std::size_t cap = default_frame_cap;
};

void check(const SseCase& c) {
    for (const auto& chunks : chunkings(c.input)) {
        SseRun run = run_sse(chunks, c.cap);
        EXPECT_EQ(run.fed, c.fed) << c.name << " in " << chunks.size() << " chunks";
        EXPECT_EQ(run.flushed, c.flushed) << c.name << " in " << chunks.size() << " chunks";
        SseRun sunk = run_sse_sink(chunks, c.cap);
        EXPECT_EQ(sunk.fed, c.fed) << c.name << " through a sink in " << chunks.size() << " chunks";
        EXPECT_EQ(sunk.flushed, c.flushed) << c.name << " through a sink";
        // HasFailure covers the whole test, so once one case has failed, every later case stops
        // after its first chunking.
        if (testing::Test::HasFailure()) {
            return;  // one report per case is enough
        }
    }
}

// raw holds the event's lines joined by line feeds, without their endings. A comment, an unknown
// or wrongly cased field, or an id or retry line still opens an event, whose data is empty. Only a
// line feed ends a line, and a single carriage return right before it is dropped. Empty lines with
// nothing open give no event. Event names last only for their own event. At flush, trailing
// carriage returns are dropped from the unfinished line.
TEST(SseParser, FramesEventsTheSameWhateverTheChunking) {
    const SseCase cases[] = {
        {"crlf", "data: a\r\n\r\n", {ev("a", "data: a")}, {}},
        {"lone cr stays in the line",
         "data: a\rdata: b\r\r",
         {},
         {ev("a\rdata: b", "data: a\rdata: b")}},
        {"cr cr lf keeps one cr", "data: a\r\r\n\n", {ev("a\r", "data: a\r")}, {}},
        {"lone cr line closes", "data: a\n\r\n", {ev("a", "data: a")}, {}},
        {"comment", ": keep-alive\n\n", {ev("", ": keep-alive")}, {}},
        {"comment beside data", ": c\ndata: x\n\n", {ev("x", ": c\ndata: x")}, {}},
        {"multi-line data", "data: a\ndata: b\n\n", {ev("a\nb", "data: a\ndata: b")}, {}},
        {"field without colon", "data\n\n", {ev("", "data")}, {}},
        {"two bare data lines", "data\ndata\n\n", {ev("\n", "data\ndata")}, {}},
        {"capital Data", "Data: x\n\n", {ev("", "Data: x")}, {}},
        {"space before field", " data: x\n\n", {ev("", " data: x")}, {}},
        {"no space after colon", "data:x\n\n", {ev("x", "data:x")}, {}},
        {"one of two spaces removed", "data:  x\n\n", {ev(" x", "data:  x")}, {}},
        {"tab stays", "data:\tx\n\n", {ev("\tx", "data:\tx")}, {}},
        {"colon in value", "data: a:b\n\n", {ev("a:b", "data: a:b")}, {}},
        {"space-only line is not empty", " \ndata: x\n\n", {ev("x", " \ndata: x")}, {}},
        {"event name",
         "event: delta\ndata: x\n\n",
         {ev("x", "event: delta\ndata: x", "delta")},
         {}},
        {"second event line wins",
         "event: a\nevent: b\ndata: x\n\n",
         {ev("x", "event: a\nevent: b\ndata: x", "b")},
         {}},
        {"name does not outlive its event",
         "event: a\ndata: 1\n\ndata: 2\n\n",
         {ev("1", "event: a\ndata: 1", "a"), ev("2", "data: 2")},
         {}},
        {"event line alone", "event: ping\n\n", {ev("", "event: ping", "ping")}, {}},
        {"id and retry", "id: 5\nretry: 10\n\n", {ev("", "id: 5\nretry: 10")}, {}},
        {"empty lines between", "\n\n\ndata: x\n\n\n\n", {ev("x", "data: x")}, {}},
        {"three events at once",
         "data: 1\n\ndata: 2\n\ndata: 3\n\n",
         {ev("1", "data: 1"), ev("2", "data: 2"), ev("3", "data: 3")},
         {}},
        {"last event without empty line",
         "data: a\n\ndata: b\n",
         {ev("a", "data: a")},
         {ev("b", "data: b")}},
        {"last line without line feed", "data: b", {}, {ev("b", "data: b")}},
        {"trailing crs removed at the end", "data: b\r\r", {}, {ev("b", "data: b")}},
        {"partial line of crs only dispatches", "data: b\n\r", {}, {ev("b", "data: b")}},
        {"clean ending", "data: x\n\n", {ev("x", "data: x")}, {}},
        {"empty body", "", {}, {}},
        {"multi-byte characters",
         "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n",
         {ev("h\xC3\xA9llo \xF0\x9F\x98\x80", "data: h\xC3\xA9llo \xF0\x9F\x98\x80")},
         {}},
        {"invalid utf-8",
         "data: \xC3\x28 \xE2\x82 \xF0\x9F\x98\n\n",
         {ev(R + "( " + R + " " + R, "data: " + R + "( " + R + " " + R)},
         {}},
        {"invalid byte in partial line", "data: \xFF", {}, {ev(R, "data: " + R)}},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

// In "event over the cap", with a cap of 16, data keeps its 10 bytes. The second data line would
// take data past 16 and is dropped. raw gets the 6 bytes left: "data: ".
TEST(SseParser, CapsOneOpenEventAndGoesOn) {
    // In "cap inside a character", with a cap of 19, data takes 7 bytes, which leaves raw 12. The
    // 12th byte would be the first half of a two-byte character, so raw stops at 11. In "open
    // event at the end", raw keeps ": " and fourteen bytes.
    const SseCase cases[] = {
        // Data is kept first; the raw text gets what room is left.
        {"event over the cap",
         "data: 0123456789\ndata: abcdefghij\n\ndata: ok\n\n",
         {ev("0123456789", "data: "), ev("ok", "data: ok")},
         {},
         16},
        // A line over the cap keeps its first bytes; the next line is whole.
        {"line over the cap",
         ": 0123456789abcdefghij\r\n\ndata: ok\n\n",
         {ev("", ": 0123456789abcd"), ev("ok", "data: ok")},
         {},
         16},
        // The cap never splits a character: the event stays valid text.
        {"cap inside a character",
         "data: 01234\xC3\xA9\n\n",
         {ev("01234\xC3\xA9", "data: 01234")},
         {},
         19},
        {"open event at the end",
         ": aaaaaaaaaaaaaaaaaaaaaaaa",
         {},
         {ev("", ": aaaaaaaaaaaaaa")},
         16},
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(SseParser, HandleLineAndDispatchDirectly) {
    SseParser parser;
    std::vector<SseEvent> out;
    parser.dispatch(out);  // nothing open: no event
    EXPECT_TRUE(out.empty());
    parser.handle_line("data: x", out);
    parser.handle_line("event: e", out);
    EXPECT_TRUE(out.empty());
    // The empty line dispatches the open event. Its raw joins both lines, and it takes its name
    // from the event line even though that line came after the data.
    parser.handle_line("", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], ev("x", "data: x\nevent: e", "e"));
    // The event is closed by now, so a second empty line adds nothing.
    parser.handle_line("", out);
    EXPECT_EQ(out.size(), 1u);
}

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    std::optional<std::string> last;
    std::size_t cap = default_frame_cap;
};

// In the capped cases, a carriage return just past the cap still counts as part of the ending. A
// carriage return kept inside the cap stays when other bytes follow it in the full line. In an
// unfinished line, carriage returns at its very end are dropped, even past the cap.
TEST(LineBuffer, CutsLinesTheSameWhateverTheChunking) {
    const LineCase cases[] = {
        {"plain", "a\nb\n", {"a", "b"}, std::nullopt},
        {"crlf", "a\r\nb\r\n", {"a", "b"}, std::nullopt},
        {"cr cr lf", "a\r\r\n", {"a\r"}, std::nullopt},
        {"lone cr", "a\rb\r", {}, "a\rb"},
        {"empty lines", "\n\r\n\n", {"", "", ""}, std::nullopt},
        {"partial", "a\nrest", {"a"}, "rest"},
        {"partial of crs", "a\n\r\r", {"a"}, ""},
        {"character across the edge", "\xE2\x82\xAC\n\xE2\x82", {"\xE2\x82\xAC"}, R},
        {"empty", "", {}, std::nullopt},
        // Caps: the first `cap` bytes of each line are kept.
        {"line over the cap", "abcdefghijkl\nxy\n", {"abcdefgh", "xy"}, std::nullopt, 8},
        {"cr just past the cap", "abcdefgh\r\n", {"abcdefgh"}, std::nullopt, 8},
        {"cr inside the cap", "abcdefg\r\n", {"abcdefg"}, std::nullopt, 8},
        {"kept cr before skipped bytes", "abcdefg\r\rX\n", {"abcdefg\r"}, std::nullopt, 8},
        {"partial over the cap, crs skipped", "abcdef\r\r\r\r", {}, "abcdef", 8},
        {"partial over the cap, text skipped", "abcdefg\r\rX", {}, "abcdefg\r", 8},
        {"partial over the cap", "0123456789abcdef", {}, "01234567", 8},
    };
    for (const auto& c : cases) {
        for (const auto& chunks : chunkings(c.input)) {
            LineRun run = run_lines(chunks, c.cap);
            EXPECT_EQ(run.lines, c.lines) << c.name << " in " << chunks.size() << " chunks";
            EXPECT_EQ(run.last, c.last) << c.name << " in " << chunks.size() << " chunks";
            // Unlike check, this return leaves the whole test, so cases after a failing one do not
            // run.
            if (HasFailure()) {
                return;
            }
        }
    }
}

TEST(LineBuffer, EndlessLineKeepsOnlyTheCap) {
    LineBuffer buffer(1024);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i) {  // 1 MiB without a line feed
        EXPECT_TRUE(buffer.push_lines(chunk).empty());
    }
    // The line feed closes the long line, cut to its first 1024 bytes, and "y" follows as a whole
    // line.
    auto lines = buffer.push_lines("\ny\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(1024, 'x'));
    EXPECT_EQ(lines[1], "y");
    EXPECT_TRUE(buffer.empty());
    // After a line feed nothing is pending, so there is no partial line, not even an empty one.
    EXPECT_FALSE(buffer.take_partial_line());
}

TEST(LineBuffer, TakePartialLineEmptiesTheBuffer) {
    LineBuffer buffer;
    // Without a line feed, "tail" stays pending in the buffer and produces no line.
    buffer.push_lines("tail");
    EXPECT_FALSE(buffer.empty());
    EXPECT_EQ(buffer.take_partial_line(), "tail");
    EXPECT_TRUE(buffer.empty());
    // Once taken, the partial line is gone, so a second take finds nothing.
    EXPECT_FALSE(buffer.take_partial_line());
}

// Lines of only spaces, tabs or carriage returns are skipped, and so is the line of two multi-byte
// characters. Other lines keep their surrounding spaces, and the last line, which has no line
// feed, comes out only from take_ndjson_frame.
TEST(Ndjson, SkipsBlankLinesAndFramesTheRestUntrimmed) {
    const std::string input =
        "{\"a\":1}\r\n\n   \n\t\r\n\xC2\xA0\xE3\x80\x80\n {\"b\":2} \n{\"c\":3}";
    for (const auto& chunks : chunkings(input)) {
        LineBuffer lines;
        std::vector<std::string> frames;
        for (auto chunk : chunks) {
            push_ndjson_frames(lines, chunk, frames);
        }
        EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", " {\"b\":2} "}));
        EXPECT_EQ(take_ndjson_frame(lines), "{\"c\":3}");
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Ndjson, BlankLastLineIsNoFrame) {
    // Each tail is blank or empty, so after the "{}" frame take_ndjson_frame finds no last frame.
    for (std::string tail : {"", "  ", "\r\r", "\xC2\xA0"}) {
        LineBuffer lines;
        std::vector<std::string> frames;
        push_ndjson_frames(lines, "{}\n" + tail, frames);
        EXPECT_EQ(frames, std::vector<std::string>{"{}"});
        EXPECT_FALSE(take_ndjson_frame(lines)) << testing::PrintToString(tail);
    }
}

}  // namespace
}  // namespace fernmill
