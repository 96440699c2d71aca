// The benchmark's workload, shared by the mock upstream that produces it and the load client that
// checks it: what a request asks for, and the exact bytes of every stream event and whole body.
//
// A streamed answer is N chat-completion chunks of about S bytes each, then a closing chunk with
// the finish reason and usage, then "data: [DONE]". Chunk i carries its number and the upstream's
// steady-clock send time (nanoseconds, the same clock in every process of this machine) at fixed
// offsets inside its text, so the client can rebuild the expected bytes from those two numbers
// and compare them whole.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What one request asks the upstream for; travels in the query string.
struct Workload {
    std::uint64_t events = 0;       // streamed chunks (0 with json_bytes)
    std::uint64_t size = 150;       // bytes of each streamed chunk, framing included
    std::uint64_t interval_us = 0;  // 0: as fast as the connection takes them
    std::uint64_t json_bytes = 0;   // > 0: one whole JSON body of this size instead of a stream
};

inline std::string query_of(const Workload& w) {
    if (w.json_bytes > 0) {
        return "json_bytes=" + std::to_string(w.json_bytes);
    }
    return "events=" + std::to_string(w.events) + "&size=" + std::to_string(w.size) +
           "&interval_us=" + std::to_string(w.interval_us);
}

// Reads the query written by `query_of`; unknown keys are ignored.
inline Workload parse_query(std::string_view query) {
    Workload w;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = pair.substr(0, eq);
        std::string_view text = pair.substr(eq + 1);
        std::uint64_t value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        if (key == "events") {
            w.events = value;
        } else if (key == "size") {
            w.size = value;
        } else if (key == "interval_us") {
            w.interval_us = value;
        } else if (key == "json_bytes") {
            w.json_bytes = value;
        }
    }
    return w;
}

// The request body every client sends: small, as a chat call with a short history.
inline constexpr std::string_view request_body =
    R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"Count."}]})";

inline constexpr std::string_view event_prefix =
    R"(data: {"id":"c1","object":"chat.completion.chunk","model":"bench-model","choices":[{"index":0,"delta":{"content":")";
inline constexpr std::string_view event_suffix = "\"}}]}\n\n";
inline constexpr std::size_t seq_digits = 8;
inline constexpr std::size_t time_digits = 20;
// Offsets of the two numbers inside an event.
inline constexpr std::size_t seq_offset = event_prefix.size();
inline constexpr std::size_t time_offset = seq_offset + seq_digits + 1;
inline constexpr std::size_t fixed_event_size =
    event_prefix.size() + seq_digits + 1 + time_digits + 1 + event_suffix.size();

// Filler text: plain letters and spaces, nothing that JSON escapes.
inline constexpr std::string_view filler =
    "the quick brown fox jumps over the lazy dog while the proxy relays every token ";

inline std::size_t event_size(std::uint64_t size) {
    return size > fixed_event_size ? size : fixed_event_size;
}

inline void append_padded(std::string& out, std::uint64_t value, std::size_t digits) {
    std::array<char, 24> buf{};
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value).ptr;
    const auto n = static_cast<std::size_t>(end - buf.data());
    out.append(digits > n ? digits - n : 0, '0');
    out.append(buf.data(), n);
}

// Appends streamed chunk `index` sent at `sent_ns`.
inline void append_event(std::string& out, std::uint64_t index, std::int64_t sent_ns,
                         std::uint64_t size) {
    out.append(event_prefix);
    append_padded(out, index, seq_digits);
    out.push_back(' ');
    append_padded(out, static_cast<std::uint64_t>(sent_ns), time_digits);
    out.push_back(' ');
    std::size_t pad = event_size(size) - fixed_event_size;
    std::size_t at = index % filler.size();
    while (pad > 0) {
        const std::size_t n = std::min(pad, filler.size() - at);
        out.append(filler.substr(at, n));
        pad -= n;
        at = 0;
    }
    out.append(event_suffix);
}

// The closing bytes of a stream of `events` chunks.
inline std::string stream_trailer(std::uint64_t events) {
    return R"(data: {"id":"c1","object":"chat.completion.chunk","model":"bench-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":)" +
           std::to_string(events) + "}}\n\ndata: [DONE]\n\n";
}

// Reads a fixed-width decimal field; nothing when it holds anything but digits.
inline std::optional<std::uint64_t> read_field(std::string_view event, std::size_t offset,
                                               std::size_t digits) {
    if (event.size() < offset + digits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = event[offset + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A whole (not streamed) chat completion of exactly `bytes` bytes, or of its fixed part when
// that is larger: one long message text with a line break every 80 characters.
inline std::string json_body(std::uint64_t bytes) {
    const std::string head =
        R"({"id":"c1","object":"chat.completion","model":"bench-model","choices":[{"index":0,"message":{"role":"assistant","content":")";
    const std::string tail =
        R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1000}})";
    std::string out = head;
    const std::size_t fixed = head.size() + tail.size();
    std::size_t room = bytes > fixed ? bytes - fixed : 0;
    out.reserve(fixed + room);
    std::size_t column = 0;
    std::size_t at = 0;
    while (room > 0) {
        if (column == 80 && room >= 2) {
            out.append("\\n");
            room -= 2;
            column = 0;
            continue;
        }
        out.push_back(filler[at]);
        at = (at + 1) % filler.size();
        ++column;
        --room;
    }
    out.append(tail);
    return out;
}

}  // namespace bench
