// Stream framing: cuts a response body that arrives in arbitrary chunks into lines, and lines into
// server-sent events. Pure: no I/O, never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernmill {

// At most this much of one unfinished line, or of one open event, is kept by default: an upstream
// that never ends a line must not grow memory without bound.
inline constexpr std::size_t default_frame_cap = 16 * 1024 * 1024;

class LineSink;

// Collects bytes into lines ended by a line feed. A line loses one carriage return directly
// before its line feed and is decoded as UTF-8 lossily once complete, so a character split
// across chunks decodes whole. Of each line only the first `cap` bytes are kept; the rest of it
// is skipped up to its line feed.
class LineBuffer {
  public:
    explicit LineBuffer(std::size_t cap = default_frame_cap);

    // Appends the bytes and returns every line now complete, in order.
    std::vector<std::string> push_lines(std::string_view bytes);
    // The same, appending to `out`.
    void push_lines(std::string_view bytes, std::vector<std::string>& out);

    // At the end of the body: empties the buffer and returns what it held, with every trailing
    // carriage return removed (possibly leaving an empty line), or nothing when it held nothing.
    std::optional<std::string> take_partial_line();

    // Nothing of an unfinished line is held.
    bool empty() const { return pending_.empty() && !truncated_; }

  private:
    friend class SseParser;
    friend void push_ndjson_frames(LineBuffer&, std::string_view, std::vector<std::string>&);
    friend void push_ndjson_frames(LineBuffer&, std::string_view, LineSink);

    // Calls `on_line(std::string_view)` for each complete line. The view lives until the next
    // call.
    template <class F>
    void scan(std::string_view bytes, F&& on_line);

    void keep(std::string_view bytes);
    std::string_view decode(std::string_view bytes);
    // The same, but a line that needs no change is handed out as it is.
    std::string_view decode_in_place(std::string_view bytes);

    std::size_t cap_;
    std::string pending_;          // kept bytes of the unfinished line; never holds a line feed
    bool truncated_ = false;       // bytes of the unfinished line were skipped
    bool skipped_only_cr_ = true;  // ... and all of them were carriage returns
    std::string text_;             // the decoded text of the line being handed out
};

// One server-sent event.
struct SseEvent {
    std::string data;                  // the data lines joined with "\n"
    std::string raw;                   // every non-empty line of the event, as received, joined
    std::optional<std::string> event;  // the value of the last "event" line

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// A borrowed callable that takes each event a parser closes; the callable outlives the call.
class SseSink {
  public:
    template <class F>
    SseSink(F& f)  // NOLINT: converts from any callable, like a function reference
        : self_(&f), call_([](void* self, SseEvent& event) { (*static_cast<F*>(self))(event); }) {}

    void operator()(SseEvent& event) const { call_(self_, event); }

  private:
    void* self_;
    void (*call_)(void*, SseEvent&);
};

// Frames server-sent events. Of one open event at most `cap` bytes of data and raw text together
// are kept (data first); the event still closes at its empty line.
class SseParser {
  public:
    explicit SseParser(std::size_t cap = default_frame_cap);

    // Takes one chunk; returns the events it closed, oldest first.
    std::vector<SseEvent> feed(std::string_view bytes);
    // The same, appending to `out`.
    void feed(std::string_view bytes, std::vector<SseEvent>& out);
    // The same, handing each event to `sink` as it closes. The event is the parser's own: the
    // sink may move its strings out, and whatever room it leaves is reused for the next event,
    // so a fast stream costs no allocation per event for the texts only read.
    void feed(std::string_view bytes, SseSink sink);

    // Takes one line (without its line feed) into the current event; an empty line closes it.
    void handle_line(std::string_view line, std::vector<SseEvent>& out);

    // Closes the current event: appends it to `out` when it has any line, and starts afresh.
    void dispatch(std::vector<SseEvent>& out);

    // At the end of the body: the unfinished line, if any, is handled, then the open event is
    // closed. Yields nothing after a clean ending.
    std::vector<SseEvent> flush();
    void flush(std::vector<SseEvent>& out);

    LineBuffer& line_buffer() { return lines_; }

  private:
    void append_capped(std::string& to, std::string_view text);
    // Takes one line into the current event; true when it is the empty line that closes it.
    bool take_line(std::string_view line);
    void handle_line(std::string_view line, SseSink sink);
    void dispatch(SseSink sink);

    LineBuffer lines_;
    std::size_t cap_;
    std::string data_;
    std::string raw_;
    std::optional<std::string> event_;
    bool has_data_ = false;
    bool has_raw_ = false;
    SseEvent closed_;  // the event handed to a sink, with the room its strings kept
};

// A borrowed callable that takes each line frame; the callable outlives the call.
class LineSink {
  public:
    template <class F>
    LineSink(F& f)  // NOLINT: converts from any callable, like a function reference
        : self_(&f),
          call_([](void* self, std::string_view line) { (*static_cast<F*>(self))(line); }) {}

    void operator()(std::string_view line) const { call_(self_, line); }

  private:
    void* self_;
    void (*call_)(void*, std::string_view);
};

// Newline-delimited JSON: every complete line that is not blank (Unicode white space or nothing)
// is one frame, exactly as returned by the line buffer (not trimmed).
void push_ndjson_frames(LineBuffer& lines, std::string_view bytes, std::vector<std::string>& out);
// The same, handing each frame to `sink`; the view lives until the sink returns.
void push_ndjson_frames(LineBuffer& lines, std::string_view bytes, LineSink sink);

// At the end of the body: the unfinished line as the last frame, unless it is blank.
std::optional<std::string> take_ndjson_frame(LineBuffer& lines);

}  // namespace fernmill
