// The records of a captured exchange and the vocabulary of decoded increments.
//
// Every record is a plain struct whose fields are named as their JSON keys and declared in the
// order in which the JSON writers emit them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fernmill {

// Header pairs as shown: lower-case name, display value (secrets masked), in the HTTP layer's
// order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Token counts as a provider reported them; a count it did not report is absent.
struct Usage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    std::optional<std::uint64_t> cache_read_tokens;
    std::optional<std::uint64_t> cache_write_tokens;

    friend bool operator==(const Usage&, const Usage&) = default;
};

// One decoded increment. The variant order is the declaration order of the "kind" values.
namespace delta {
struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Reasoning {
    std::string text;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
struct ToolStart {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    friend bool operator==(const ToolStart&, const ToolStart&) = default;
};
struct ToolArgs {
    std::uint32_t index = 0;
    std::string text;
    friend bool operator==(const ToolArgs&, const ToolArgs&) = default;
};
struct UsageReport {
    Usage usage;
    friend bool operator==(const UsageReport&, const UsageReport&) = default;
};
struct Stop {
    std::string reason;
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct Model {
    std::string model;
    friend bool operator==(const Model&, const Model&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace delta

using Delta = std::variant<delta::Text, delta::Reasoning, delta::ToolStart, delta::ToolArgs,
                           delta::UsageReport, delta::Stop, delta::Model, delta::Error>;

// The "kind" tag of an increment: "text", "reasoning", "tool_start", "tool_args", "usage", "stop",
// "model" or "error".
std::string_view delta_kind(const Delta& d);

// Text, reasoning, tool_start and tool_args count as output for the timing figures.
bool is_output(const Delta& d);

// Output characters of an increment: the code points of its text for text, reasoning and
// tool_args; 0 for every other kind.
std::uint32_t output_chars(const Delta& d);

// Numbers the tool calls of formats whose calls carry no index of their own (Gemini, Ollama):
// each such call takes `next_tool_index` and increments it. Zero when a capture is created.
struct DecodeState {
    std::uint32_t next_tool_index = 0;

    // Takes the current number for a tool call and advances the counter.
    std::uint32_t take_tool_index() { return next_tool_index++; }
};

struct ToolCall {
    std::uint32_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The response rebuilt from its increments: the running fold of every Delta of an exchange.
struct Assembled {
    std::optional<std::string> model;
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> tool_calls;  // in the order in which each index first appeared
    Usage usage;
    std::optional<std::string> stop_reason;
    std::vector<std::string> errors;

    // Folds one increment into the record; never fails.
    void apply(const Delta& d);

    friend bool operator==(const Assembled&, const Assembled&) = default;
};

enum class ExchangeState { pending, streaming, done, error, cancelled };

// "pending", "streaming", "done", "error" or "cancelled".
std::string_view state_name(ExchangeState s);

// Pending and streaming exchanges are still live.
inline bool is_live(ExchangeState s) {
    return s == ExchangeState::pending || s == ExchangeState::streaming;
}

// Immutable text held by reference: a stored frame and its "frame" event share one copy of the
// bytes, and either may outlive the other (an event still queued when its exchange is evicted).
// Compares and prints as its text.
class SharedText {
  public:
    SharedText() = default;
    SharedText(std::string text);       // NOLINT: a text converts, as a string would
    SharedText(std::string_view text);  // NOLINT
    SharedText(const char* text) : SharedText(std::string_view(text)) {}  // NOLINT
    // Bytes that `owner` keeps alive and that nobody changes any more.
    SharedText(std::shared_ptr<const void> owner, std::string_view bytes)
        : owner_(std::move(owner)), data_(bytes.data()), size_(bytes.size()) {}

    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }  // NOLINT
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
    bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) {
        return a.view() == std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, const SharedText& text);

  private:
    std::shared_ptr<const void> owner_;
    const char* data_ = "";
    std::size_t size_ = 0;
};

// Copies texts into shared blocks, so that a stream's frames cost an allocation per block rather
// than one per frame. Owned by one writer; the texts it hands out stay valid after it is gone.
// Blocks grow from 4 KiB to 64 KiB, so that a short exchange holds little unused room; a text
// larger than a quarter of a block gets a block of its own.
class TextArena {
  public:
    SharedText add(std::string_view bytes);

  private:
    std::shared_ptr<char[]> block_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

// One raw stream frame (an SSE event block or an NDJSON line, or a whole buffered body).
struct Frame {
    double t_ms = 0.0;
    SharedText raw;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// One output progress point: the output characters of that recording step alone.
struct Mark {
    double t_ms = 0.0;
    std::uint32_t chars = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
};

// Time points are milliseconds since the handler's start instant.
struct Timing {
    std::optional<double> ttfb_ms;
    std::optional<double> ttft_ms;
    std::optional<double> last_token_ms;
    std::optional<double> total_ms;
    double max_gap_ms = 0.0;
    std::uint64_t chunks = 0;
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
    std::uint64_t output_chars = 0;

    friend bool operator==(const Timing&, const Timing&) = default;
};

// The full captured record of one proxied request.
struct Exchange {
    std::uint64_t id = 0;
    std::uint64_t started_at = 0;  // wall-clock milliseconds since the Unix epoch
    std::string method;
    std::string path;
    std::optional<std::string> route;
    std::string upstream_url;
    std::optional<std::string> request_model;
    std::optional<bool> request_stream;
    std::optional<std::uint64_t> request_tools;
    HeaderList request_headers;
    std::string request_body;
    ExchangeState state = ExchangeState::pending;
    std::optional<std::uint16_t> status;
    std::optional<std::string> content_type;
    HeaderList response_headers;
    std::optional<std::string> error;
    Timing timing;
    Assembled assembled;
    std::vector<Frame> frames;
    std::uint64_t frames_dropped = 0;
    std::vector<Mark> marks;
    std::uint64_t seq = 0;

    friend bool operator==(const Exchange&, const Exchange&) = default;
};

// The list row of one exchange and the payload of the "started" and "updated" events.
struct ExchangeSummary {
    std::uint64_t id = 0;
    std::uint64_t started_at = 0;
    std::string method;
    std::string path;
    std::optional<std::string> route;
    std::string upstream_url;
    std::optional<std::string> model;
    std::optional<bool> request_stream;
    ExchangeState state = ExchangeState::pending;
    std::optional<std::uint16_t> status;
    std::optional<std::string> content_type;
    std::optional<std::string> error;
    Timing timing;
    Usage usage;
    std::optional<std::uint64_t> output_tokens;
    bool tokens_estimated = false;
    std::optional<double> tokens_per_sec;
    std::optional<std::string> stop_reason;
    std::uint64_t tool_calls = 0;  // a count, unlike Assembled::tool_calls

    friend bool operator==(const ExchangeSummary&, const ExchangeSummary&) = default;
};

// A summary held by reference, so that the events that carry one stay as small as the frequent
// "frame" and "delta" events: every event takes a slot of the broadcast ring and of each
// receiver's batch. Immutable; copies share it.
class SharedSummary {
  public:
    SharedSummary(ExchangeSummary summary)  // NOLINT: a summary converts, as if held by value
        : summary_(std::make_shared<const ExchangeSummary>(std::move(summary))) {}

    const ExchangeSummary& operator*() const { return *summary_; }
    const ExchangeSummary* operator->() const { return summary_.get(); }

  private:
    std::shared_ptr<const ExchangeSummary> summary_;
};

// One live change of the store. The variant order is the declaration order of the "type" values.
namespace event {
struct Started {
    SharedSummary summary;
};
struct Updated {
    SharedSummary summary;
};
struct FrameAdded {  // "frame"
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
    Frame frame;
};
struct DeltaAdded {  // "delta"
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
    double t_ms = 0.0;
    Delta delta;
};
struct Cleared {};
}  // namespace event

using ProxyEvent = std::variant<event::Started, event::Updated, event::FrameAdded,
                                event::DeltaAdded, event::Cleared>;

// The "type" tag of an event: "started", "updated", "frame", "delta" or "cleared".
std::string_view event_type(const ProxyEvent& e);

}  // namespace fernmill
