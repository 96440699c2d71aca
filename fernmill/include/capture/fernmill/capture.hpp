// The capture of one exchange: the record is created before the request goes upstream, then
// follows the response head and every body chunk into the store until the exchange ends.
//
// A capture belongs to one task at a time (the handler, then the response body that relays the
// upstream stream), so it needs no lock of its own; its exchange is changed only under the
// store's lock, and its events are sent after that lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fernmill/records.hpp"
#include "fernmill/sse.hpp"

namespace fernmill {

class ExchangeStore;

// What the handler knows of a request when its exchange begins.
struct RequestInfo {
    std::string method;
    std::string path;                  // without the query, as text
    std::string upstream_url;          // with secret query values masked
    HeaderList request_headers;        // as received, masked
    std::string body;                  // the whole request body
    std::optional<std::string> route;  // the matched prefix as stored; absent for the header route
};

// How the response body is framed.
enum class BodyKind { Sse, Ndjson, Other };

// How a capture ends.
namespace capture_end {
struct Ended {};
struct Failed {
    std::string message;
};
struct Dropped {};
}  // namespace capture_end
using CaptureEnd = std::variant<capture_end::Ended, capture_end::Failed, capture_end::Dropped>;

// A buffered body of kind Other keeps at most this many bytes.
inline constexpr std::size_t max_body_buffer = 16 * 1024 * 1024;
// An exchange keeps at most this many frames and this many marks.
inline constexpr std::size_t max_frames = 20000;
inline constexpr std::size_t max_marks = 20000;
// Captured texts keep at most this many bytes, then a truncation note.
inline constexpr std::size_t max_captured_text = 1024 * 1024;

using Clock = std::chrono::steady_clock;

class Capture {
  public:
    Capture(std::shared_ptr<ExchangeStore> store, std::uint64_t id, Clock::time_point start);
    Capture(Capture&& other) noexcept;
    Capture& operator=(Capture&&) = delete;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // An unfinished capture ends as cancelled.
    ~Capture();

    std::uint64_t id() const { return id_; }
    BodyKind body_kind() const { return body_kind_; }
    bool finished() const { return finished_; }

    // Records status, content type and headers, moves the exchange to "streaming" and chooses
    // the framing. Called at most once, before the first chunk.
    void on_response_headers(std::uint16_t status, HeaderList headers);

    // Frames, decodes and records one upstream chunk; called before the chunk goes to the client.
    void on_chunk(std::string_view chunk);

    // Flushes the framer (or decodes the buffered body), fixes the total time and the final
    // state, and announces it. Runs once; later calls do nothing.
    void finish(CaptureEnd end);

  private:
    double elapsed_ms() const;
    void decode_payload(std::string_view payload, std::vector<Delta>& increments);
    // The stored form of one frame's text; past the exchange's frame limit an empty stand-in,
    // since the store keeps no more of them.
    SharedText frame_text(std::string_view raw);

    SseParser sse_parser_;
    LineBuffer ndjson_lines_;
    std::string body_buffer_;
    Clock::time_point start_;
    std::shared_ptr<ExchangeStore> store_;  // null once moved from
    std::uint64_t id_;
    DecodeState decode_state_;
    TextArena frame_texts_;
    std::size_t frames_made_ = 0;
    bool finished_ = false;
    BodyKind body_kind_ = BodyKind::Other;
};

// Creates the exchange ("pending") in the store, announces it with "started" and returns its
// capture. Never fails.
Capture begin_exchange(std::shared_ptr<ExchangeStore> store, RequestInfo info,
                       Clock::time_point start);

// The captured text form of bytes: the first 1 MiB decoded lossily, then, for longer input,
// "\n… [truncated, N bytes total]".
std::string capture_text(std::string_view bytes);

// Folds one recording step into the exchange under the store's lock, then broadcasts its
// "frame", "delta" and (when the model became known) "updated" events. Nothing happens when the
// exchange is no longer stored. Takes the elements of both lists; the lists themselves keep
// their room, so that a caller can reuse them for its next step.
void record_progress(ExchangeStore& store, std::uint64_t id, double t, std::uint64_t bytes,
                     std::uint64_t chunks, std::vector<SharedText>&& frames,
                     std::vector<Delta>&& increments);

}  // namespace fernmill
