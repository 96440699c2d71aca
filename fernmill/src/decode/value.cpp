#include "value.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fernmill/json_syntax.hpp"
#include "fernmill/text.hpp"
#include "fernmill/word_scan.hpp"

namespace fernmill::decoding {

// One pass over the text; every rule mirrors the reader behind `parse_json`.
class Reader {
  public:
    Reader(std::string_view text, Document& doc)
        : p_(text.data()), end_(text.data() + text.size()), doc_(doc) {}

    bool document() {
        skip_space();
        if (!value(0)) {
            return false;
        }
        skip_space();
        return p_ == end_;
    }

  private:
    void skip_space() {
        while (p_ != end_ && is_json_space(*p_)) {
            ++p_;
        }
    }

    std::size_t push(Kind kind) {
        doc_.nodes_.emplace_back();
        doc_.nodes_.back().kind = kind;
        return doc_.nodes_.size() - 1;
    }

    void close(std::size_t at) {
        doc_.nodes_[at].span = static_cast<std::uint32_t>(doc_.nodes_.size() - at);
    }

    bool value(std::size_t depth) {
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"': {
                const std::size_t at = push(Kind::string);
                return string(at);
            }
            case 't':
                return literal("true", Kind::boolean, true);
            case 'f':
                return literal("false", Kind::boolean, false);
            case 'n':
                return literal("null", Kind::null, false);
            default:
                return number();
        }
    }

    bool literal(std::string_view word, Kind kind, bool truth) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        const std::size_t at = push(kind);
        doc_.nodes_[at].boolean = truth;
        return true;
    }

    // An object or an array at its opening bracket: `entry(depth)` reads one member or element,
    // and the contents end at `closing`.
    template <class Entry>
    bool container(Kind kind, char closing, std::size_t depth, Entry&& entry) {
        if (depth > max_json_depth) {
            return false;
        }
        const std::size_t at = push(kind);
        ++p_;
        skip_space();
        std::uint32_t entries = 0;
        if (p_ != end_ && *p_ == closing) {
            ++p_;
            close(at);
            return true;
        }
        for (;;) {
            if (!entry(depth)) {
                return false;
            }
            ++entries;
            skip_space();
            if (p_ == end_) {
                return false;
            }
            if (*p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (*p_ != closing) {
                return false;
            }
            ++p_;
            doc_.nodes_[at].count = entries;
            close(at);
            return true;
        }
    }

    bool object(std::size_t depth) {
        return container(Kind::object, '}', depth, [this](std::size_t d) { return member(d); });
    }

    bool array(std::size_t depth) {
        return container(Kind::array, ']', depth, [this](std::size_t d) { return value(d); });
    }

    // One member of an object: its key (a string node), then its value.
    bool member(std::size_t depth) {
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        if (!string(push(Kind::string))) {
            return false;
        }
        skip_space();
        if (p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        skip_space();
        return value(depth);
    }

    static bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // Skips plain bytes, eight at a time while a whole word of them is plain: a byte of 0x80 or
    // more, a control byte, a quotation mark or a backslash ends the run.
    void skip_plain() {
        while (end_ - p_ >= 8) {
            const std::uint64_t w = word_scan::load(p_);
            if ((word_scan::non_ascii(w) | word_scan::json_special(w)) != 0) {
                break;
            }
            p_ += 8;
        }
        while (p_ != end_ && is_plain(static_cast<unsigned char>(*p_))) {
            ++p_;
        }
    }

    // Past a plain run: the bytes of the well-formed UTF-8 sequence at `p_`; 0 when it is not one,
    // or when it is a control byte, which a string holds only escaped.
    std::size_t sequence() const {
        if (static_cast<unsigned char>(*p_) < 0x80) {
            return 0;
        }
        const Utf8Sequence s = utf8_sequence(p_, end_);
        return s.valid ? s.length : 0;
    }

    // Reads the string at the opening quote into node `at`: a view into the text, or, when it
    // holds escapes, into the document's own text.
    bool string(std::size_t at) {
        ++p_;
        const char* start = p_;
        // The common case: plain bytes up to the closing quote.
        for (;;) {
            skip_plain();
            if (p_ == end_) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                doc_.nodes_[at].text =
                    std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                break;
            }
            const std::size_t n = sequence();
            if (n == 0) {
                return false;
            }
            p_ += n;
        }
        // Escapes: the text is rebuilt in the document's buffer, which never outgrows the room
        // reserved for the whole input (every escape is at least as long as what it stands for).
        std::string& out = doc_.unescaped_;
        const std::size_t from = out.size();
        out.append(start, static_cast<std::size_t>(p_ - start));
        for (;;) {
            const char* run = p_;
            skip_plain();
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                doc_.nodes_[at].text = std::string_view(out.data() + from, out.size() - from);
                return true;
            }
            if (c != '\\') {
                const std::size_t n = sequence();
                if (n == 0) {
                    return false;
                }
                out.append(p_, n);
                p_ += n;
                continue;
            }
            ++p_;
            if (decode_json_escape(p_, end_, &out) != JsonEscape::ok) {
                return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const char* start = p_;
        const bool negative = p_ != end_ && *p_ == '-';
        if (negative) {
            ++p_;
        }
        if (p_ == end_ || !digit(*p_)) {
            return false;
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && digit(*p_)) {
                ++p_;
            }
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) {
                return false;
            }
            while (p_ != end_ && digit(*p_)) {
                ++p_;
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (p_ == end_ || !digit(*p_)) {
                return false;
            }
            while (p_ != end_ && digit(*p_)) {
                ++p_;
            }
        }
        Value& node = doc_.nodes_[push(Kind::null)];
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc{}) {
                    node.kind = Kind::number_integer;
                    node.integer = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc{}) {
                    node.kind = Kind::number_unsigned;
                    node.unsigned_integer = v;
                    return true;
                }
            }
        }
        // Fractions, exponents and integers beyond 64 bits; a value beyond the range of a double
        // fails, as it does for the reader.
        double v = 0;
        const auto parsed = std::from_chars(start, p_, v);
        if (parsed.ec == std::errc::result_out_of_range) {
            v = c_strtod(start, p_);
        } else if (parsed.ec != std::errc{}) {
            return false;
        }
        if (!std::isfinite(v)) {
            return false;
        }
        node.kind = Kind::number_float;
        node.floating = v;
        return true;
    }

    // What strtod gives in the "C" locale for a validated number: the reader's value where
    // from_chars reports the range.
    static double c_strtod(const char* begin, const char* end) {
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
        const std::string copy(begin, end);
        return ::strtod_l(copy.c_str(), nullptr, c_locale);
    }

    const char* p_;
    const char* const end_;
    Document& doc_;
};

namespace {

constexpr std::size_t kept_text = 1024 * 1024;
constexpr std::size_t kept_nodes = 64 * 1024;

}  // namespace

std::string Document::take_text(std::string_view text) {
    // A buffer much larger than its text stays a copy: the text would carry all that room along.
    const bool whole_buffer =
        !text.empty() && text.data() == unescaped_.data() && text.size() == unescaped_.size();
    if (whole_buffer && unescaped_.capacity() > kept_text &&
        text.size() >= unescaped_.capacity() / 2) {
        return std::move(unescaped_);
    }
    return std::string(text);
}

void Document::trim() {
    if (unescaped_.capacity() > kept_text) {
        std::string().swap(unescaped_);
    }
    if (nodes_.capacity() > kept_nodes) {
        std::vector<Value>().swap(nodes_);
    }
}

bool parse_document(std::string_view text, Document& doc) {
    doc.nodes_.clear();
    doc.unescaped_.clear();
    doc.unescaped_.reserve(text.size());
    // The reader refuses a byte-order mark; a JSON document is only white space and the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return false;
    }
    Reader reader(text, doc);
    return reader.document();
}

namespace {

void build(const nlohmann::json& value, std::vector<Value>& nodes) {
    using nlohmann::json;
    const std::size_t at = nodes.size();
    nodes.emplace_back();
    switch (value.type()) {
        case json::value_t::boolean:
            nodes[at].kind = Kind::boolean;
            nodes[at].boolean = value.get<bool>();
            break;
        case json::value_t::number_integer:
            nodes[at].kind = Kind::number_integer;
            nodes[at].integer = value.get<std::int64_t>();
            break;
        case json::value_t::number_unsigned:
            nodes[at].kind = Kind::number_unsigned;
            nodes[at].unsigned_integer = value.get<std::uint64_t>();
            break;
        case json::value_t::number_float:
            nodes[at].kind = Kind::number_float;
            nodes[at].floating = value.get<double>();
            break;
        case json::value_t::string:
            nodes[at].kind = Kind::string;
            nodes[at].text = *value.get_ptr<const std::string*>();
            break;
        case json::value_t::array:
            nodes[at].kind = Kind::array;
            nodes[at].count = static_cast<std::uint32_t>(value.size());
            for (const auto& element : value) {
                build(element, nodes);
            }
            break;
        case json::value_t::object:
            nodes[at].kind = Kind::object;
            nodes[at].count = static_cast<std::uint32_t>(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                Value key;
                key.kind = Kind::string;
                key.text = it.key();
                nodes.push_back(key);
                build(it.value(), nodes);
            }
            break;
        case json::value_t::null:
        case json::value_t::binary:     // never produced by the text reader; no decoder reads it
        case json::value_t::discarded:  // likewise
            break;
    }
    nodes[at].span = static_cast<std::uint32_t>(nodes.size() - at);
}

}  // namespace

void build_document(const nlohmann::json& value, Document& doc) {
    doc.nodes_.clear();
    doc.unescaped_.clear();
    build(value, doc.nodes_);
}

}  // namespace fernmill::decoding
