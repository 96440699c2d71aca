// Compact single-pass writers for the exchange records.

#include "fernmill/record_json.hpp"

#include "fernmill/json_syntax.hpp"

namespace fernmill {
namespace {

void write_bool(std::string& out, bool v) {
    out += v ? std::string_view("true") : "false";
}

// The plain values of the records.
void write_value(std::string& out, const std::string& v) {
    write_json_string(out, v);
}
void write_value(std::string& out, std::uint64_t v) {
    write_json_integer(out, v);
}
void write_value(std::string& out, std::uint16_t v) {
    write_json_integer(out, v);
}
void write_value(std::string& out, bool v) {
    write_bool(out, v);
}
void write_value(std::string& out, double v) {
    write_json_float(out, v);
}

// An optional value: the value, or null.
template <class T>
void write_opt(std::string& out, const std::optional<T>& v) {
    if (v) {
        // The right write_value overload is chosen by T, so an optional of any type listed above
        // writes correctly.
        write_value(out, *v);
    } else {
        out += "null";
    }
}

void write_state(std::string& out, ExchangeState s) {
    // The enum's underlying type admits values beyond the five names; never index past them.
    const auto i = static_cast<unsigned>(s);
    if (i > static_cast<unsigned>(ExchangeState::cancelled)) {
        out += "null";
        return;
    }
    out += '"';
    out += state_name(s);
    out += '"';
}

// An array of records, each with its own writer.
template <class T>
void write_array(std::string& out, std::span<const T> items) {
    // Each item goes through the write_json overload for T, so the element type picks the record
    // writer.
    write_json_array(out, items, [](std::string& to, const T& item) { write_json(to, item); });
}

void write_strings(std::string& out, const std::vector<std::string>& items) {
    // Each element is written as an escaped JSON string.
    write_json_array(out, items, write_json_string);
}

// A close upper guess of an exchange's text, so that the buffer grows once.
std::size_t estimate_size(const Exchange& e) {
    // Each header adds its two strings plus 8, one per quote, bracket and comma around a pair.
    // Each frame adds a sixteenth of its raw size on top, as room for escapes. The result only
    // sizes the buffer, not the output.
    std::size_t n = 2048 + e.request_body.size() + e.assembled.text.size() +
                    e.assembled.reasoning.size() + e.upstream_url.size() + e.path.size();
    for (const auto& list : {&e.request_headers, &e.response_headers}) {
        for (const auto& [name, value] : *list) {
            n += name.size() + value.size() + 8;
        }
    }
    for (const auto& call : e.assembled.tool_calls) {
        n += call.arguments.size() + 96;
    }
    for (const auto& f : e.frames) {
        n += f.raw.size() + f.raw.size() / 16 + 40;
    }
    n += e.marks.size() * 40;
    return n;
}

// A visitor with one overload per delta alternative, each writing an object tagged with "kind". A
// new alternative without an overload here makes std::visit fail to compile.
struct DeltaWriter {
    std::string& out;

    void operator()(const delta::Text& d) const {
        out += R"({"kind":"text","text":)";
        write_json_string(out, d.text);
        out += '}';
    }
    void operator()(const delta::Reasoning& d) const {
        out += R"({"kind":"reasoning","text":)";
        write_json_string(out, d.text);
        out += '}';
    }
    void operator()(const delta::ToolStart& d) const {
        out += R"({"kind":"tool_start","index":)";
        write_json_integer(out, d.index);
        out += R"(,"id":)";
        write_opt(out, d.id);
        out += R"(,"name":)";
        write_opt(out, d.name);
        out += '}';
    }
    void operator()(const delta::ToolArgs& d) const {
        out += R"({"kind":"tool_args","index":)";
        write_json_integer(out, d.index);
        out += R"(,"text":)";
        write_json_string(out, d.text);
        out += '}';
    }
    void operator()(const delta::UsageReport& d) const {
        out += R"({"kind":"usage","usage":)";
        write_json(out, d.usage);
        out += '}';
    }
    void operator()(const delta::Stop& d) const {
        out += R"({"kind":"stop","reason":)";
        write_json_string(out, d.reason);
        out += '}';
    }
    void operator()(const delta::Model& d) const {
        out += R"({"kind":"model","model":)";
        write_json_string(out, d.model);
        out += '}';
    }
    void operator()(const delta::Error& d) const {
        out += R"({"kind":"error","message":)";
        write_json_string(out, d.message);
        out += '}';
    }
};

// The same pattern as DeltaWriter for events, tagged with "type". Started and Updated write the
// summary their pointer refers to.
struct EventWriter {
    std::string& out;

    void operator()(const event::Started& e) const {
        out += R"({"type":"started","summary":)";
        write_json(out, *e.summary);
        out += '}';
    }
    void operator()(const event::Updated& e) const {
        out += R"({"type":"updated","summary":)";
        write_json(out, *e.summary);
        out += '}';
    }
    void operator()(const event::FrameAdded& e) const {
        out += R"({"type":"frame","id":)";
        write_json_integer(out, e.id);
        out += R"(,"seq":)";
        write_json_integer(out, e.seq);
        out += R"(,"frame":)";
        write_json(out, e.frame);
        out += '}';
    }
    void operator()(const event::DeltaAdded& e) const {
        out += R"({"type":"delta","id":)";
        write_json_integer(out, e.id);
        out += R"(,"seq":)";
        write_json_integer(out, e.seq);
        out += R"(,"t_ms":)";
        write_json_float(out, e.t_ms);
        out += R"(,"delta":)";
        write_json(out, e.delta);
        out += '}';
    }
    // Cleared carries no data, so only its tag is written.
    void operator()(const event::Cleared&) const { out += R"({"type":"cleared"})"; }
};

}  // namespace

// An absent count is written as null, so every key is always present.
void write_json(std::string& out, const Usage& u) {
    out += R"({"input_tokens":)";
    write_opt(out, u.input_tokens);
    out += R"(,"output_tokens":)";
    write_opt(out, u.output_tokens);
    out += R"(,"reasoning_tokens":)";
    write_opt(out, u.reasoning_tokens);
    out += R"(,"cache_read_tokens":)";
    write_opt(out, u.cache_read_tokens);
    out += R"(,"cache_write_tokens":)";
    write_opt(out, u.cache_write_tokens);
    out += '}';
}

// id and name may be null, but arguments is always a string.
void write_json(std::string& out, const ToolCall& c) {
    out += R"({"index":)";
    write_json_integer(out, c.index);
    out += R"(,"id":)";
    write_opt(out, c.id);
    out += R"(,"name":)";
    write_opt(out, c.name);
    out += R"(,"arguments":)";
    write_json_string(out, c.arguments);
    out += '}';
}

// tool_calls is an array of full ToolCall objects, and errors is an array of strings.
void write_json(std::string& out, const Assembled& a) {
    out += R"({"model":)";
    write_opt(out, a.model);
    out += R"(,"text":)";
    write_json_string(out, a.text);
    out += R"(,"reasoning":)";
    write_json_string(out, a.reasoning);
    out += R"(,"tool_calls":)";
    write_array<ToolCall>(out, a.tool_calls);
    out += R"(,"usage":)";
    write_json(out, a.usage);
    out += R"(,"stop_reason":)";
    write_opt(out, a.stop_reason);
    out += R"(,"errors":)";
    write_strings(out, a.errors);
    out += '}';
}

void write_json(std::string& out, const Frame& f) {
    out += R"({"t_ms":)";
    // t_ms is printed through write_json_float, so a non-finite time becomes null.
    write_json_float(out, f.t_ms);
    out += R"(,"raw":)";
    write_json_string(out, f.raw);
    out += '}';
}

void write_json(std::string& out, const Mark& m) {
    out += R"({"t_ms":)";
    write_json_float(out, m.t_ms);
    out += R"(,"chars":)";
    write_json_integer(out, m.chars);
    out += '}';
}

void write_json(std::string& out, const Timing& t) {
    // The four optional times may be null, while max_gap_ms and the counters are always written.
    out += R"({"ttfb_ms":)";
    write_opt(out, t.ttfb_ms);
    out += R"(,"ttft_ms":)";
    write_opt(out, t.ttft_ms);
    out += R"(,"last_token_ms":)";
    write_opt(out, t.last_token_ms);
    out += R"(,"total_ms":)";
    write_opt(out, t.total_ms);
    out += R"(,"max_gap_ms":)";
    write_json_float(out, t.max_gap_ms);
    out += R"(,"chunks":)";
    write_json_integer(out, t.chunks);
    out += R"(,"events":)";
    write_json_integer(out, t.events);
    out += R"(,"bytes":)";
    write_json_integer(out, t.bytes);
    out += R"(,"output_chars":)";
    write_json_integer(out, t.output_chars);
    out += '}';
}

void write_json(std::string& out, const Delta& d) {
    // std::visit throws bad_variant_access on a valueless variant, so that state is written as
    // null instead.
    if (d.valueless_by_exception()) {
        out += "null";
        return;
    }
    std::visit(DeltaWriter{out}, d);
}

// Headers are written as an array of [name, value] pairs rather than an object, so repeated names
// and their order are kept.
void write_json(std::string& out, const HeaderList& headers) {
    write_json_array(out, headers, [](std::string& to, const auto& header) {
        const auto& [name, value] = header;
        to += '[';
        write_json_string(to, name);
        to += ',';
        write_json_string(to, value);
        to += ']';
    });
}

void write_json(std::string& out, const Exchange& e) {
    // Reserves room for the whole exchange once before writing. The estimate only affects
    // allocation.
    out.reserve(out.size() + estimate_size(e));
    out += R"({"id":)";
    write_json_integer(out, e.id);
    out += R"(,"started_at":)";
    write_json_integer(out, e.started_at);
    out += R"(,"method":)";
    write_json_string(out, e.method);
    out += R"(,"path":)";
    write_json_string(out, e.path);
    out += R"(,"route":)";
    write_opt(out, e.route);
    out += R"(,"upstream_url":)";
    write_json_string(out, e.upstream_url);
    out += R"(,"request_model":)";
    write_opt(out, e.request_model);
    out += R"(,"request_stream":)";
    write_opt(out, e.request_stream);
    out += R"(,"request_tools":)";
    write_opt(out, e.request_tools);
    out += R"(,"request_headers":)";
    write_json(out, e.request_headers);
    out += R"(,"request_body":)";
    write_json_string(out, e.request_body);
    out += R"(,"state":)";
    // write_state writes null for a state value outside the named range.
    write_state(out, e.state);
    out += R"(,"status":)";
    write_opt(out, e.status);
    out += R"(,"content_type":)";
    write_opt(out, e.content_type);
    out += R"(,"response_headers":)";
    write_json(out, e.response_headers);
    out += R"(,"error":)";
    write_opt(out, e.error);
    out += R"(,"timing":)";
    write_json(out, e.timing);
    out += R"(,"assembled":)";
    write_json(out, e.assembled);
    out += R"(,"frames":)";
    write_array<Frame>(out, e.frames);
    out += R"(,"frames_dropped":)";
    write_json_integer(out, e.frames_dropped);
    out += R"(,"marks":)";
    write_array<Mark>(out, e.marks);
    out += R"(,"seq":)";
    write_json_integer(out, e.seq);
    out += '}';
}

// A lighter record than Exchange, holding counts and usage without headers, bodies or frames.
void write_json(std::string& out, const ExchangeSummary& s) {
    out += R"({"id":)";
    write_json_integer(out, s.id);
    out += R"(,"started_at":)";
    write_json_integer(out, s.started_at);
    out += R"(,"method":)";
    write_json_string(out, s.method);
    out += R"(,"path":)";
    write_json_string(out, s.path);
    out += R"(,"route":)";
    write_opt(out, s.route);
    out += R"(,"upstream_url":)";
    write_json_string(out, s.upstream_url);
    out += R"(,"model":)";
    write_opt(out, s.model);
    out += R"(,"request_stream":)";
    write_opt(out, s.request_stream);
    out += R"(,"state":)";
    write_state(out, s.state);
    out += R"(,"status":)";
    write_opt(out, s.status);
    out += R"(,"content_type":)";
    write_opt(out, s.content_type);
    out += R"(,"error":)";
    write_opt(out, s.error);
    out += R"(,"timing":)";
    write_json(out, s.timing);
    out += R"(,"usage":)";
    write_json(out, s.usage);
    out += R"(,"output_tokens":)";
    write_opt(out, s.output_tokens);
    out += R"(,"tokens_estimated":)";
    // tokens_estimated is a plain bool, so it is never null.
    write_bool(out, s.tokens_estimated);
    out += R"(,"tokens_per_sec":)";
    write_opt(out, s.tokens_per_sec);
    out += R"(,"stop_reason":)";
    write_opt(out, s.stop_reason);
    out += R"(,"tool_calls":)";
    write_json_integer(out, s.tool_calls);
    out += '}';
}

void write_json(std::string& out, const ProxyEvent& e) {
    // A valueless event is written as null, as for Delta.
    if (e.valueless_by_exception()) {
        out += "null";
        return;
    }
    std::visit(EventWriter{out}, e);
}

void write_json(std::string& out, const std::optional<Exchange>& exchange) {
    // No exchange is written as null.
    if (exchange) {
        write_json(out, *exchange);
    } else {
        out += "null";
    }
}

void write_json(std::string& out, std::span<const ExchangeSummary> summaries) {
    // Each summary is written as a full ExchangeSummary object inside one array.
    write_array(out, summaries);
}

void write_json(std::string& out, std::span<const ProxyEvent> events) {
    // Each event is written through EventWriter inside one array.
    write_array(out, events);
}

}  // namespace fernmill
