/*
 * Turns the JSON text the page posts into a PageMessage. The parser callback aborts by exception
 * past the nesting limit. The envelope must be an object with a string cmd, and a bytes field,
 * decoded from base64 here, takes precedence over args. Missing or null args leave the default
 * Arguments. Each failure becomes an Error whose text is meant for the page.
 */
#include "page_message.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace shell::detail {
namespace {

// Thrown from the parser callback to stop at the first container that is too deep.
// allow_exceptions false only turns syntax errors into a discarded value, so this exception
// reaches the catch.
struct TooDeep {};

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // Built at compile time: each byte of the standard base64 alphabet maps to its 6-bit value,
    // and every other byte maps to -1.
    static constexpr auto table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) {
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        }
        return t;
    }();
    // Only padded input is accepted, so every group has exactly four characters; an empty text
    // decodes to an empty string.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is legal only in the final group and only in its last two places.
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // A '=' still shifts the group so the real bits keep their positions. Two '=' keep one
            // byte, one keeps two, and none keeps all three.
            if (c == '=' && last && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            const std::int8_t v = table[static_cast<unsigned char>(c)];
            // padding > 0 rejects a real character after a '=', as in "ab=c".
            if (v < 0 || padding > 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((group >> 16) & 0xff));
        if (padding < 2) {
            out.push_back(static_cast<char>((group >> 8) & 0xff));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(group & 0xff));
        }
    }
    return out;
}

Result<PageMessage> parse_page_message(std::string_view text) {
    // The envelope adds one level above the arguments.
    const auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The check runs only when a container opens, so deep scalars cost nothing; any deeper
        // open throws and ends the parse there.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth > max_argument_depth) {
            throw TooDeep{};
        }
        return true;
    };
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text, limit, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        return Error{"the call's arguments are nested more than 128 levels deep"};
    }
    if (message.is_discarded() || !message.is_object()) {
        return Error{"the page sent a call that is not a JSON object"};
    }
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        return Error{"the page sent a call without a command name"};
    }
    PageMessage out;
    out.command = cmd->get<std::string>();
    // bytes wins even when args is also present. A bytes value that is not a string fails with the
    // same text as bad base64.
    if (auto bytes = message.find("bytes"); bytes != message.end()) {
        std::optional<std::string> data;
        if (bytes->is_string()) {
            data = decode_base64(bytes->get_ref<const std::string&>());
        }
        if (!data) {
            return Error{"the page sent a bytes payload that is not base64"};
        }
        out.args = Arguments::bytes(std::move(*data));
    } else if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
        out.args = Arguments::json(std::move(*args));
    }
    return out;
}

}  // namespace shell::detail
