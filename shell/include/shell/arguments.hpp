// The arguments of one page call and the reader that commands use to take named values out of
// them. Every failure comes back as the shell's own invalid-arguments text, which names the key and
// the command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell {

class Arguments {
  public:
    Arguments() = default;  // the call carried none
    static Arguments json(nlohmann::json value);
    static Arguments bytes(std::string data);

    bool is_none() const { return v_.index() == 0; }
    const nlohmann::json* json() const { return std::get_if<1>(&v_); }
    const std::string* bytes() const;

  private:
    struct Bytes {
        std::string data;
    };
    std::variant<std::monostate, nlohmann::json, Bytes> v_;
};

namespace detail {
Result<std::uint64_t> convert(const nlohmann::json& v, std::type_identity<std::uint64_t>);
Result<std::uint32_t> convert(const nlohmann::json& v, std::type_identity<std::uint32_t>);
Result<std::uint16_t> convert(const nlohmann::json& v, std::type_identity<std::uint16_t>);
Result<std::uint8_t> convert(const nlohmann::json& v, std::type_identity<std::uint8_t>);
Result<std::int64_t> convert(const nlohmann::json& v, std::type_identity<std::int64_t>);
Result<std::int32_t> convert(const nlohmann::json& v, std::type_identity<std::int32_t>);
Result<bool> convert(const nlohmann::json& v, std::type_identity<bool>);
Result<double> convert(const nlohmann::json& v, std::type_identity<double>);
Result<std::string> convert(const nlohmann::json& v, std::type_identity<std::string>);
Result<nlohmann::json> convert(const nlohmann::json& v, std::type_identity<nlohmann::json>);
}  // namespace detail

// How a JSON value reads in an error text: "null", "the integer -1", "the string \"5\"", "an
// array".
std::string describe_json(const nlohmann::json& value);

// A view over one call's arguments; it must not outlive them.
class ArgReader {
  public:
    ArgReader(std::string_view command, const Arguments& args) : command_(command), args_(args) {}

    // The value under `key`, converted. Integers must be written without fraction or exponent
    // and lie in the type's range.
    template <class T>
    Result<T> get(std::string_view key) const {
        return get_with<T>(key, [](const nlohmann::json& v) {
            return detail::convert(v, std::type_identity<T>{});
        });
    }

    // The value under `key`, read by `convert(const nlohmann::json&) -> Result<T>`; its error text
    // becomes the reason of the invalid-arguments text.
    template <class T, class F>
    Result<T> get_with(std::string_view key, F&& convert) const {
        Result<const nlohmann::json*> found = find(key);
        if (!found) {
            return found.error();
        }
        Result<T> converted = convert(**found);
        if (!converted) {
            return invalid(key, converted.error().text);
        }
        return converted;
    }

    // The raw JSON value under `key`.
    Result<const nlohmann::json*> find(std::string_view key) const;

    // The whole payload of a command that takes raw bytes.
    Result<std::string> bytes() const;

    std::string_view command() const { return command_; }

  private:
    Error invalid(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const Arguments& args_;
};

}  // namespace shell
