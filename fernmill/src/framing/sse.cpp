/*
 * Splits a byte stream into lines and groups those lines into server-sent events, or into
 * newline-delimited JSON frames. `LineBuffer::scan` finds each line feed, drops one trailing
 * carriage return, cuts any line longer than the cap, and turns the bytes into valid text before
 * handing the line to a callback. Bytes with no line feed yet wait in `pending_` for the next
 * chunk. `SseParser` feeds each line to `take_line` and, on a blank line, `dispatch` passes the
 * collected event to the sink. `flush` ends the stream by finishing the partial line and any open
 * event.
 */
#include "fernmill/sse.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fernmill/text.hpp"

namespace fernmill {
namespace {

// Buffers grown by one huge line are given back once it is done.
constexpr std::size_t retained_capacity = 1024 * 1024;

// Swapping with an empty string gives the memory back; `clear` alone would keep the capacity.
void release_if_large(std::string& s) {
    if (s.capacity() > retained_capacity) {
        std::string().swap(s);
    }
}

}  // namespace

LineBuffer::LineBuffer(std::size_t cap) : cap_(cap) {}

void LineBuffer::keep(std::string_view bytes) {
    // `pending_` grows only here and never past `cap_`, so this cannot underflow.
    const std::size_t room = cap_ - pending_.size();
    if (bytes.size() <= room) {
        pending_.append(bytes);
        return;
    }
    pending_.append(bytes.substr(0, room));
    truncated_ = true;
    // Records whether every byte cut off after the cap was a carriage return, so
    // `take_partial_line` can still strip trailing carriage returns from a truncated final line.
    if (skipped_only_cr_) {
        skipped_only_cr_ = bytes.substr(room).find_first_not_of('\r') == std::string_view::npos;
    }
}

std::string_view LineBuffer::decode(std::string_view bytes) {
    text_.clear();
    append_lossy(text_, bytes);
    return text_;
}

// The returned view is either `bytes` or `text_`, so it is valid only until the next `decode`.
std::string_view LineBuffer::decode_in_place(std::string_view bytes) {
    if (is_ascii(bytes)) {
        return bytes;  // its own decoding
    }
    return decode(bytes);
}

template <class F>
void LineBuffer::scan(std::string_view bytes, F&& on_line) {
    release_if_large(text_);
    const char* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    while (pos < n) {
        const void* hit = std::memchr(data + pos, '\n', n - pos);
        if (hit == nullptr) {
            keep(bytes.substr(pos));
            return;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        const std::string_view piece = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        // For example, with a cap of 4, the piece "abcd\r" is longer than the cap and becomes
        // "abcd", while the piece "ab\r" becomes "ab".
        if (pending_.empty() && !truncated_) {
            // The whole line is in this chunk: no copy into the buffer.
            std::string_view line = piece;
            if (line.size() > cap_) {
                line = line.substr(0, cap_);
            } else if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            on_line(decode_in_place(line));
            continue;
        }
        keep(piece);
        std::string_view line = pending_;
        // A truncated line's final carriage return lies in the skipped part.
        if (!truncated_ && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The line is decoded into `text_` before `pending_` is cleared, because `line` is a view
        // into `pending_`.
        const std::string_view text = decode(line);
        pending_.clear();
        release_if_large(pending_);
        truncated_ = false;
        skipped_only_cr_ = true;
        on_line(text);
    }
}

std::vector<std::string> LineBuffer::push_lines(std::string_view bytes) {
    std::vector<std::string> out;
    push_lines(bytes, out);
    return out;
}

void LineBuffer::push_lines(std::string_view bytes, std::vector<std::string>& out) {
    scan(bytes, [&](std::string_view line) { out.emplace_back(line); });
}

// Gives the unterminated final line, or nothing when no bytes are pending.
std::optional<std::string> LineBuffer::take_partial_line() {
    if (empty()) {
        return std::nullopt;
    }
    std::string_view line = pending_;
    // Strips every trailing carriage return, unless the part cut off held something other than
    // carriage returns.
    if (!truncated_ || skipped_only_cr_) {
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }
    std::string out = decode_lossy(line);
    std::string().swap(pending_);
    truncated_ = false;
    skipped_only_cr_ = true;
    return out;
}

SseParser::SseParser(std::size_t cap) : lines_(cap), cap_(cap) {}

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    feed(bytes, out);
    return out;
}

namespace {

// A sink that moves each event onto the end of a list.
auto appending_to(std::vector<SseEvent>& out) {
    return [&out](SseEvent& event) { out.push_back(std::move(event)); };
}

}  // namespace

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    auto append = appending_to(out);
    feed(bytes, SseSink(append));
}

void SseParser::feed(std::string_view bytes, SseSink sink) {
    lines_.scan(bytes, [&](std::string_view line) { handle_line(line, sink); });
}

// The cap applies to `data_` and `raw_` together, separators included. For example, with 3 bytes
// of room and the text "a€" (61 E2 82 AC), `keep` backs off from 3 past two continuation bytes to
// 1, so only "a" is appended.
void SseParser::append_capped(std::string& to, std::string_view text) {
    const std::size_t held = data_.size() + raw_.size();
    std::size_t keep = std::min(held < cap_ ? cap_ - held : 0, text.size());
    // Cut at a character boundary: the event stays valid text.
    while (keep < text.size() && keep > 0 &&
           (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    to.append(text.substr(0, keep));
}

// Returns true only for a blank line, which ends the event.
bool SseParser::take_line(std::string_view line) {
    if (line.empty()) {
        return true;
    }
    const std::size_t colon = line.find(':');
    // A line that starts with a colon sets no field, but it still goes into `raw_`.
    if (colon != 0) {
        std::string_view name = line;
        std::string_view value;
        if (colon != std::string_view::npos) {
            name = line.substr(0, colon);
            value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
        }
        if (name == "data") {
            if (has_data_) {
                append_capped(data_, "\n");
            }
            append_capped(data_, value);
            has_data_ = true;
        } else if (name == "event") {
            event_.emplace(value);
        }
    }
    // `raw_` keeps every non-blank line of the event, joined by line feeds, including lines with
    // unknown field names.
    if (has_raw_) {
        append_capped(raw_, "\n");
    }
    append_capped(raw_, line);
    has_raw_ = true;
    return false;
}

void SseParser::handle_line(std::string_view line, std::vector<SseEvent>& out) {
    auto append = appending_to(out);
    handle_line(line, SseSink(append));
}

void SseParser::handle_line(std::string_view line, SseSink sink) {
    if (take_line(line)) {
        dispatch(sink);
    }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
    auto append = appending_to(out);
    dispatch(SseSink(append));
}

void SseParser::dispatch(SseSink sink) {
    // A blank line with no lines before it sends nothing; a comment-only event is still sent, with
    // empty data.
    if (has_raw_) {
        // The texts go over to the event and come back with whatever room the sink left them.
        closed_.data.swap(data_);
        closed_.raw.swap(raw_);
        closed_.event.swap(event_);
        sink(closed_);
        closed_.data.swap(data_);
        closed_.raw.swap(raw_);
        closed_.event.swap(event_);
        closed_.data.clear();
        closed_.raw.clear();
    }
    data_.clear();
    raw_.clear();
    event_.reset();
    release_if_large(data_);
    release_if_large(raw_);
    has_data_ = false;
    has_raw_ = false;
}

std::vector<SseEvent> SseParser::flush() {
    std::vector<SseEvent> out;
    flush(out);
    return out;
}

// Ends an event even without a closing blank line.
void SseParser::flush(std::vector<SseEvent>& out) {
    auto append = appending_to(out);
    const SseSink sink(append);
    if (auto line = lines_.take_partial_line()) {
        handle_line(*line, sink);
    }
    dispatch(sink);
}

// Each non-blank line is one frame; blank lines between frames are skipped.
void push_ndjson_frames(LineBuffer& lines, std::string_view bytes, std::vector<std::string>& out) {
    lines.scan(bytes, [&](std::string_view line) {
        if (!is_blank(line)) {
            out.emplace_back(line);
        }
    });
}

void push_ndjson_frames(LineBuffer& lines, std::string_view bytes, LineSink sink) {
    lines.scan(bytes, [&](std::string_view line) {
        if (!is_blank(line)) {
            sink(line);
        }
    });
}

std::optional<std::string> take_ndjson_frame(LineBuffer& lines) {
    auto line = lines.take_partial_line();
    if (line && is_blank(*line)) {
        return std::nullopt;
    }
    return line;
}

}  // namespace fernmill
