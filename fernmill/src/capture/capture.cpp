/*
 * Records one proxied exchange in the store from its request to its end. begin_exchange reads the
 * model, stream and tools facts from the request body and path, inserts the exchange, announces
 * it, and returns a Capture bound to its id. The Capture picks a framing from the response content
 * type (SSE, NDJSON or one whole body). Each chunk becomes frames and decoded deltas, which
 * record_progress applies under the store lock and then announces after it. finish flushes the
 * framing and settles the final state, and an unfinished Capture is finished as dropped when
 * destroyed; when the exchange was evicted or cleared, the store's update runs nothing and no
 * update is announced.
 */
#include "fernmill/capture.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include <nlohmann/json.hpp>

#include "fernmill/decode.hpp"
#include "fernmill/headers.hpp"
#include "fernmill/store.hpp"
#include "fernmill/text.hpp"

namespace fernmill {
namespace {

using nlohmann::json;

// What the request body says of the call. Read by a SAX pass that builds no tree: agent requests
// carry large message histories and only three top-level members matter. Repeated keys follow
// the reader's rule that the last one wins.
class RequestFacts {
  public:
    // Set only by a string under the root's "model" key; a later value of another kind under that
    // key resets it.
    std::optional<std::string> model;
    std::optional<bool> stream;
    // Starts at 0 when a root "tools" array opens and counts its elements, whatever their kind; an
    // empty array gives 0.
    std::optional<std::uint64_t> tools;
    // True only when the root value is an object; read_body_facts discards every fact otherwise.
    bool is_object = false;

    bool null() { return scalar(); }
    // key_ still names the member whose value this is, because key() runs just before each root
    // member's value.
    bool boolean(bool v) {
        if (top_level_value()) {
            if (key_ == Key::stream) {
                stream = v;
            }
            forget_other_kinds(Key::stream);
        }
        count_element();
        return true;
    }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
    bool string(json::string_t& v) {
        if (top_level_value()) {
            if (key_ == Key::model) {
                model = std::move(v);
            }
            forget_other_kinds(Key::model);
        }
        count_element();
        return true;
    }
    bool binary(json::binary_t&) { return scalar(); }
    // Only keys of the root object are classified; nested keys leave key_ as the enclosing
    // member's key, which is why every test also asks for depth 1.
    bool key(json::string_t& k) {
        if (depth_ == 1) {
            key_ = k == "model"    ? Key::model
                   : k == "stream" ? Key::stream
                   : k == "tools"  ? Key::tools
                                   : Key::other;
        }
        return true;
    }
    // Depth 0 means this object is the root itself; an object as a root member's value resets
    // whichever of the three facts it was under.
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            is_object = true;
        } else if (top_level_value()) {
            forget_other_kinds(Key::other);
        }
        count_element();
        return enter();
    }
    bool end_object() { return leave(); }
    // An array under "model" or "stream" resets that fact; one under "tools" restarts the count,
    // so a repeated "tools" array counts only its own elements.
    bool start_array(std::size_t) {
        if (top_level_value()) {
            forget_other_kinds(Key::tools);
            if (key_ == Key::tools) {
                tools = 0;
                in_tools_ = true;
            }
        }
        count_element();
        return enter();
    }
    // Depth 2 here means the closing array was a root member's value, so counting stops; nested
    // arrays close at greater depths and leave it on.
    bool end_array() {
        if (depth_ == 2) {
            in_tools_ = false;
        }
        return leave();
    }
    // Returning false ends the pass, and sax_parse then reports failure.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    enum class Key { other, model, stream, tools };

    bool top_level_value() const { return depth_ == 1; }

    // A top-level value of another kind than the member wants makes that member absent.
    void forget_other_kinds(Key kind_given) {
        if (key_ == Key::model && kind_given != Key::model) {
            model.reset();
        } else if (key_ == Key::stream && kind_given != Key::stream) {
            stream.reset();
        } else if (key_ == Key::tools && kind_given != Key::tools) {
            tools.reset();
        }
    }

    bool scalar() {
        if (top_level_value()) {
            forget_other_kinds(Key::other);
        }
        count_element();
        return true;
    }

    // Counts the elements of the top-level "tools" array as they start.
    void count_element() {
        // Runs for every value before enter(), so depth_ is still that of the containing array.
        // Example: "tools":[{},[]] counts both elements at depth 2 and gives 2, while the inner
        // array's close (depth 3) keeps counting on.
        if (in_tools_ && depth_ == 2) {
            ++*tools;
        }
    }

    // Nesting past max_json_depth makes the pass fail, so the whole body counts as unparsed and
    // yields no facts.
    bool enter() { return ++depth_ <= max_json_depth; }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Key key_ = Key::other;
    bool in_tools_ = false;
};

void read_body_facts(std::string_view body, Exchange& e) {
    if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
        return;  // neither a byte-order mark nor a raw NUL belongs in a JSON text
    }
    RequestFacts facts;
    bool parsed = false;
    try {
        // Strict mode makes trailing content after the value a failure too.
        parsed = json::sax_parse(body.begin(), body.end(), &facts, json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        parsed = false;  // only allocation can throw; the body then counts as unparsed
    }
    // On failure or a non-object root the exchange's request fields stay as they were.
    if (parsed && facts.is_object) {
        e.request_model = std::move(facts.model);
        e.request_stream = facts.stream;
        e.request_tools = facts.tools;
    }
}

// Calls that name the model in their path, such as ".../models/NAME:streamGenerateContent".
void read_path_facts(std::string_view path, Exchange& e) {
    // Example: "/v1beta/models/gm-1:streamGenerateContent" gives part
    // "gm-1:streamGenerateContent", the model "gm-1" and streaming true.
    constexpr std::string_view marker = "/models/";
    const auto at = path.find(marker);
    if (at == std::string_view::npos) {
        return;
    }
    std::string_view part = path.substr(at + marker.size());
    // The name ends at a second "/models/" if one follows.
    part = part.substr(0, part.find(marker));
    const auto colon = part.find(':');
    // Runs after read_body_facts, so a model named in the body wins over the path's.
    if (!e.request_model) {
        e.request_model = std::string(part.substr(0, colon));
    }
    // With a method after the colon the path decides streaming, overriding the body's "stream"
    // value.
    if (colon != std::string_view::npos) {
        e.request_stream = part.substr(colon + 1).starts_with("stream");
    }
}

std::uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before the epoch gives 0 rather than wrapping.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string lower_content_type(std::string_view value) {
    return lower_ascii(value);
}

BodyKind body_kind_of(const std::optional<std::string>& content_type) {
    if (!content_type) {
        return BodyKind::Other;
    }
    const std::string& ct = *content_type;
    // A substring test on the lowercased value, so parameters after the type still match.
    if (ct.find("text/event-stream") != std::string::npos) {
        return BodyKind::Sse;
    }
    if (ct.find("ndjson") != std::string::npos || ct.find("jsonl") != std::string::npos) {
        return BodyKind::Ndjson;  // "jsonl" also covers "jsonlines"
    }
    return BodyKind::Other;
}

struct StepLists {
    std::vector<SharedText> frames;
    std::vector<Delta> increments;

    void clear() {
        frames.clear();
        increments.clear();
    }
};

// Events sent under one lock of the channel.
constexpr std::size_t events_per_send = 256;

// The length a response head declares, 0 when it declares none it can be held to.
std::size_t declared_length(const HeaderList& headers) {
    // Only the first Content-Length header counts, its name matched case-insensitively.
    for (const auto& [name, value] : headers) {
        if (lower_ascii(name) == "content-length") {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // A value with anything but digits, an empty value or one too large for size_t gives
            // 0.
            return ec == std::errc{} && end == value.data() + value.size() ? n : 0;
        }
    }
    return 0;
}

void send_updated(ExchangeStore& store, ExchangeSummary summary) {
    store.send(ProxyEvent{event::Updated{std::move(summary)}});
}

}  // namespace

std::string capture_text(std::string_view bytes) {
    // A cut through a multibyte sequence comes out as U+FFFD, since the kept prefix is decoded on
    // its own.
    const std::size_t kept = std::min(bytes.size(), max_captured_text);
    std::string text = decode_lossy(bytes.substr(0, kept));
    if (bytes.size() > max_captured_text) {
        // 24 bytes hold the decimal form of any 64-bit size.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, bytes.size()).ptr;
        text += "\n\xE2\x80\xA6 [truncated, ";
        text.append(digits, end);
        text += " bytes total]";
    }
    return text;
}

Capture begin_exchange(std::shared_ptr<ExchangeStore> store, RequestInfo info,
                       Clock::time_point start) {
    // The id is taken before any fact is read; ids rise in the order exchanges begin.
    Exchange e;
    e.id = store->allocate_id();
    read_body_facts(info.body, e);
    read_path_facts(info.path, e);
    e.started_at = wall_clock_ms();
    e.method = std::move(info.method);
    e.path = std::move(info.path);
    e.route = std::move(info.route);
    e.upstream_url = std::move(info.upstream_url);
    e.request_headers = std::move(info.request_headers);
    e.request_body = capture_text(info.body);
    // Frees the body's memory before the exchange is stored and announced.
    info.body = std::string();  // the full body is not kept past its text

    const std::uint64_t id = e.id;
    // The summary is taken before the exchange is moved into the store, and Started is sent after
    // insert returns, outside the store lock.
    ExchangeSummary summary = summarize(e);
    store->insert(std::move(e));
    store->send(ProxyEvent{event::Started{std::move(summary)}});
    return Capture(std::move(store), id, start);
}

Capture::Capture(std::shared_ptr<ExchangeStore> store, std::uint64_t id, Clock::time_point start)
    : start_(start), store_(std::move(store)), id_(id) {}

Capture::Capture(Capture&& other) noexcept
    : sse_parser_(std::move(other.sse_parser_)),
      ndjson_lines_(std::move(other.ndjson_lines_)),
      body_buffer_(std::move(other.body_buffer_)),
      start_(other.start_),
      store_(std::move(other.store_)),
      id_(other.id_),
      decode_state_(other.decode_state_),
      frame_texts_(std::move(other.frame_texts_)),
      frames_made_(other.frames_made_),
      finished_(other.finished_),
      body_kind_(other.body_kind_) {
    other.finished_ = true;  // the moved-from shell must not end the exchange
}

Capture::~Capture() {
    // A capture that never reached finish, such as one abandoned when its client left, ends as
    // cancelled.
    if (!finished_) {
        finish(capture_end::Dropped{});
    }
}

double Capture::elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
}

void Capture::on_response_headers(std::uint16_t status, HeaderList headers) {
    std::optional<std::string> content_type;
    for (const auto& [name, value] : headers) {
        // Only the first Content-Type header is used, lowercased, so later tests compare lowercase
        // text.
        if (lower_ascii(name) == "content-type") {
            content_type = lower_content_type(value);
            break;
        }
    }
    // Framing follows the content type whether or not the exchange is still stored.
    body_kind_ = body_kind_of(content_type);
    if (body_kind_ == BodyKind::Other) {
        // A body of known length is buffered without growing its buffer chunk by chunk.
        body_buffer_.reserve(std::min(declared_length(headers), max_body_buffer));
    }
    const double t = elapsed_ms();

    std::optional<ExchangeSummary> summary;
    // When the exchange was evicted or cleared, nothing runs and no Updated event is sent.
    store_->update(id_, [&](Exchange& e) {
        e.status = status;
        e.content_type = std::move(content_type);
        e.response_headers = std::move(headers);
        e.timing.ttfb_ms = t;
        e.state = ExchangeState::streaming;
        summary = summarize(e);
    });
    if (summary) {
        send_updated(*store_, std::move(*summary));
    }
}

void Capture::decode_payload(std::string_view payload, std::vector<Delta>& increments) {
    // decode_state_ carries the decoder's state from one payload to the next; blank payloads and
    // the "[DONE]" sentinel add nothing to it.
    const std::string_view trimmed = trim_unicode_space(payload);
    if (trimmed.empty() || trimmed == "[DONE]") {
        return;
    }
    decode_text(decode_state_, trimmed, increments);
}

SharedText Capture::frame_text(std::string_view raw) {
    // Past max_frames the frame has no text, yet it is still counted in the exchange's events.
    if (frames_made_ >= max_frames) {
        return SharedText();
    }
    ++frames_made_;
    return frame_texts_.add(raw);
}

void Capture::on_chunk(std::string_view chunk) {
    const double t = elapsed_ms();
    // The lists of one step, one set per thread (a step never suspends): a fast stream brings
    // hundreds of events in one chunk, and lists built afresh would be fresh memory each time.
    thread_local StepLists lists;
    lists.clear();
    std::vector<SharedText>& frames = lists.frames;
    std::vector<Delta>& increments = lists.increments;
    switch (body_kind_) {
        case BodyKind::Sse: {
            // Both texts are only read, so the parser reuses their room.
            auto on_event = [&](SseEvent& ev) {
                decode_payload(ev.data, increments);
                frames.push_back(frame_text(ev.raw));
            };
            sse_parser_.feed(chunk, SseSink(on_event));
            break;
        }
        case BodyKind::Ndjson: {
            auto on_line = [&](std::string_view line) {
                decode_payload(line, increments);
                frames.push_back(frame_text(line));
            };
            push_ndjson_frames(ndjson_lines_, chunk, LineSink(on_line));
            break;
        }
        case BodyKind::Other: {
            // body_buffer_ never grows past max_body_buffer, so this cannot underflow; bytes past
            // the bound are dropped but still counted in timing.bytes.
            const std::size_t room = max_body_buffer - body_buffer_.size();
            body_buffer_.append(chunk.substr(0, std::min(room, chunk.size())));
            break;
        }
    }
    // Every chunk counts once, even an unframed body's, which adds no frames or deltas.
    record_progress(*store_, id_, t, chunk.size(), 1, std::move(frames), std::move(increments));
    // Empties the per-thread lists, keeping their capacity, so no moved-from elements reach the
    // next step.
    lists.clear();
}

void Capture::finish(CaptureEnd end) {
    // A second call does nothing, so the destructor cannot end an exchange already ended.
    if (finished_) {
        return;
    }
    finished_ = true;
    const double t = elapsed_ms();

    std::vector<SharedText> frames;
    std::vector<Delta> increments;
    switch (body_kind_) {
        case BodyKind::Sse: {
            std::vector<SseEvent> events;
            // Emits an event that ended without its closing blank line.
            sse_parser_.flush(events);
            for (auto& ev : events) {
                decode_payload(ev.data, increments);
                frames.push_back(frame_text(ev.raw));
            }
            break;
        }
        case BodyKind::Ndjson: {
            // A last line that had no newline.
            if (auto line = take_ndjson_frame(ndjson_lines_)) {
                decode_payload(*line, increments);
                frames.push_back(frame_text(*line));
            }
            break;
        }
        case BodyKind::Other: {
            std::string body = std::move(body_buffer_);
            // Assigning a fresh string leaves the buffer certainly empty after the move.
            body_buffer_ = std::string();
            if (!body.empty()) {
                // The whole document, white space around it allowed; no "[DONE]" test here.
                decode_text(decode_state_, body, increments);
                // The whole body becomes one frame, subject to the same frame limit as streamed
                // frames.
                frames.push_back(frames_made_ < max_frames ? SharedText(capture_text(body))
                                                           : SharedText());
            }
            break;
        }
    }
    if (!frames.empty() || !increments.empty()) {
        // Adds no bytes or chunks, since the body was counted as it arrived.
        record_progress(*store_, id_, t, 0, 0, std::move(frames), std::move(increments));
    }

    std::optional<ExchangeSummary> summary;
    store_->update(id_, [&](Exchange& e) {
        e.timing.total_ms = t;
        // Precedence: a transport failure, then a dropped client, then errors the stream itself
        // reported, then an HTTP status. Example: status 429 with no stream errors gives error
        // "HTTP 429".
        if (auto* failed = std::get_if<capture_end::Failed>(&end)) {
            e.state = ExchangeState::error;
            e.error = std::move(failed->message);
        } else if (std::holds_alternative<capture_end::Dropped>(end)) {
            e.state = ExchangeState::cancelled;
            e.error = "client disconnected before the stream finished";
        } else if (!e.assembled.errors.empty()) {
            e.state = ExchangeState::error;
        } else if (e.status && *e.status >= 400) {
            e.state = ExchangeState::error;
            e.error = "HTTP " + std::to_string(*e.status);
        } else {
            e.state = ExchangeState::done;
        }
        summary = summarize(e);
    });
    if (summary) {
        send_updated(*store_, std::move(*summary));
    }
}

void record_progress(ExchangeStore& store, std::uint64_t id, double t, std::uint64_t bytes,
                     std::uint64_t chunks, std::vector<SharedText>&& frames,
                     std::vector<Delta>&& increments) {
    std::uint64_t seq = 0;
    std::size_t kept = 0;  // the first frames of the list are stored; the rest were too many
    std::optional<ExchangeSummary> summary;
    const bool found = store.update(id, [&](Exchange& e) {
        // One sequence number per step; every event of this step carries it.
        seq = ++e.seq;
        e.timing.bytes += bytes;
        e.timing.chunks += chunks;
        e.timing.events += frames.size();

        std::uint32_t step_chars = 0;
        bool has_output = false;
        bool model_became_known = false;
        for (const auto& inc : increments) {
            if (is_output(inc)) {
                has_output = true;
                // ttft_ms is the time of the first step with output and is never moved afterwards.
                if (!e.timing.ttft_ms) {
                    e.timing.ttft_ms = t;
                }
                step_chars += output_chars(inc);
            }
            // Tested before apply(), so only the increment that first names the model counts.
            if (std::holds_alternative<delta::Model>(inc) && !e.assembled.model) {
                model_became_known = true;
            }
            e.assembled.apply(inc);
        }
        if (has_output) {
            if (e.timing.last_token_ms) {
                // The gap is measured between steps with output, not between single increments.
                e.timing.max_gap_ms = std::max(e.timing.max_gap_ms, t - *e.timing.last_token_ms);
            }
            e.timing.last_token_ms = t;
            e.timing.output_chars += step_chars;
            if (e.marks.size() < max_marks) {
                e.marks.push_back(Mark{t, step_chars});
            }
        }
        // The stored frame and its event share the text; the list keeps it for the event.
        kept = std::min(frames.size(), max_frames - std::min(e.frames.size(), max_frames));
        e.frames_dropped += frames.size() - kept;
        for (std::size_t i = 0; i < kept; ++i) {
            e.frames.push_back(Frame{t, frames[i]});
        }
        // Only a newly known model makes this step send a summary; other changes here go out as
        // frame and delta events.
        if (model_became_known) {
            summary = summarize(e);
        }
    });
    // For an evicted or cleared exchange no frame, delta or summary event is sent.
    if (!found) {
        return;
    }

    // The step's events go out in order through one buffer per thread, a bounded part at a time:
    // a chunk can carry hundreds of events, and a buffer that held them all would be fresh
    // memory for every chunk.
    thread_local std::vector<ProxyEvent> events;
    events.clear();
    // Sends a full batch of events_per_send events, then empties the buffer for the next one.
    auto send_if_full = [&] {
        if (events.size() == events_per_send) {
            store.send(std::span<ProxyEvent>(events));
            events.clear();
        }
    };
    for (std::size_t i = 0; i < kept; ++i) {
        events.emplace_back(event::FrameAdded{id, seq, Frame{t, std::move(frames[i])}});
        send_if_full();
    }
    for (auto& inc : increments) {
        events.emplace_back(event::DeltaAdded{id, seq, t, std::move(inc)});
        send_if_full();
    }
    if (summary) {
        events.emplace_back(event::Updated{std::move(*summary)});
    }
    if (!events.empty()) {
        store.send(std::span<ProxyEvent>(events));
    }
    // Empties the per-thread buffer, keeping its capacity, so no moved-from events linger into the
    // next step.
    events.clear();
}

}  // namespace fernmill
