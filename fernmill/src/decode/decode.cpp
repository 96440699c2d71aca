#include "fernmill/decode.hpp"

#include <exception>
#include <string>

#include "anthropic.hpp"
#include "chat_completions.hpp"
#include "gemini.hpp"
#include "ollama.hpp"
#include "reading.hpp"
#include "responses.hpp"
#include "value.hpp"

namespace fernmill {
namespace decoding {
namespace {

bool is_anthropic_event(std::string_view type) {
    return type == "message_start" || type == "message_delta" || type == "message_stop" ||
           type == "content_block_start" || type == "content_block_delta" ||
           type == "content_block_stop";
}

// The shape routing for a value without a routing `type`.
void decode_by_members(DecodeState& state, const Json& value, Deltas& out) {
    if (const auto* object = text(member(value, "object")); object && *object == "response") {
        decode_response_object(value, out);
    } else if (holds(&value, "choices")) {
        decode_chat_completion(value, out);
    } else if (holds(&value, "candidates") || holds(&value, "usageMetadata")) {
        decode_gemini(state, value, out);
    } else if (holds(&value, "done")) {
        decode_ollama(state, value, out);
    } else if (holds(&value, "error")) {
        out.push_back(delta::Error{error_message(value)});
    }
}

void decode_into(DecodeState& state, const Json& value, Deltas& out) {
    if (value.is_array()) {
        for (const auto& element : value) {
            decode_into(state, element, out);
        }
        return;
    }
    if (const auto* type = text(member(value, "type"))) {
        if (*type == "error") {
            out.push_back(delta::Error{error_message(value)});
            return;
        }
        if (*type == "ping") {
            return;
        }
        if (*type == "message" && holds(&value, "content")) {
            decode_anthropic_message(value, out);
            return;
        }
        if (is_anthropic_event(*type)) {
            decode_anthropic_event(value, *type, out);
            return;
        }
        if (type->starts_with("response.")) {
            decode_responses_event(value, *type, out);
            return;
        }
    }
    decode_by_members(state, value, out);
}

// A tree builder over nlohmann's SAX interface, with a depth gate: the parser itself is
// iterative, so refusing the container that goes one level too deep keeps every later recursion
// (dump, decoding) bounded. Objects keep the last of repeated keys, as the reader's own do.
class DepthLimitedBuilder {
  public:
    explicit DepthLimitedBuilder(nlohmann::json& root) : root_(root) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(nlohmann::json::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(nlohmann::json::number_float_t v, const nlohmann::json::string_t&) {
        return put(v) != nullptr;
    }
    bool string(nlohmann::json::string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(nlohmann::json::binary_t& v) {
        return put(nlohmann::json::binary(std::move(v))) != nullptr;
    }
    bool key(nlohmann::json::string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return enter(nlohmann::json::object()); }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(nlohmann::json::array()); }
    bool end_array() { return leave(); }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& /*error*/) {
        return false;
    }

  private:
    // Places a value in the open container (or at the root) and returns where it now lives.
    nlohmann::json* put(nlohmann::json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        nlohmann::json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        nlohmann::json& slot = container[key_];
        slot = std::move(value);
        return &slot;
    }

    bool enter(nlohmann::json container) {
        if (open_.size() >= max_json_depth) {
            return false;
        }
        open_.push_back(put(std::move(container)));
        return true;
    }

    bool leave() {
        open_.pop_back();
        return true;
    }

    nlohmann::json& root_;
    std::vector<nlohmann::json*> open_;  // the containers being filled, innermost last
    std::string key_;
};

}  // namespace

}  // namespace decoding

std::optional<nlohmann::json> parse_json(std::string_view text) noexcept {
    // nlohmann skips a leading byte-order mark; a JSON document is only white space and the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    // nlohmann takes a NUL byte for the end of its input and would accept what follows it; no
    // JSON text holds a raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        nlohmann::json root;
        decoding::DepthLimitedBuilder builder(root);
        if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return root;
    } catch (const std::exception&) {
        // Only allocation can throw here; an input too large to hold does not parse.
        return std::nullopt;
    }
}

std::vector<Delta> decode_value(DecodeState& state, const nlohmann::json& value) {
    std::vector<Delta> out;
    decoding::Document doc;
    decoding::build_document(value, doc);
    decoding::decode_into(state, doc.root(), out);
    return out;
}

bool decode_text(DecodeState& state, std::string_view text, std::vector<Delta>& out) {
    decoding::Document& doc = decoding::thread_document();
    if (!decoding::parse_document(text, doc)) {
        doc.trim();
        return false;
    }
    decoding::decode_into(state, doc.root(), out);
    doc.trim();
    return true;
}

}  // namespace fernmill
