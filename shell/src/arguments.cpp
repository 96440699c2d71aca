/*
 * Holds call arguments as JSON or raw bytes and reads typed values out of JSON arguments. Its
 * error texts name the command, the key and what was found. ArgReader::find locates a key in the
 * argument object. The convert overloads then check the type and range for each supported type.
 * describe_json renders the offending value briefly for those messages.
 */
#include "shell/arguments.hpp"

#include <limits>

namespace shell {

// Index 1 holds JSON and index 2 the Bytes wrapper; bytes() reads index 2 back and yields null
// otherwise.
Arguments Arguments::json(nlohmann::json value) {
    Arguments a;
    a.v_.emplace<1>(std::move(value));
    return a;
}

Arguments Arguments::bytes(std::string data) {
    Arguments a;
    a.v_.emplace<2>(Bytes{std::move(data)});
    return a;
}

const std::string* Arguments::bytes() const {
    const Bytes* b = std::get_if<2>(&v_);
    return b == nullptr ? nullptr : &b->data;
}

std::string describe_json(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
            return "null";
        case T::boolean:
            return value.get<bool>() ? "the boolean true" : "the boolean false";
        case T::number_unsigned:
        case T::number_integer:
            return "the integer " + value.dump();
        case T::number_float:
            return "the number " + value.dump();
        case T::string: {
            std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // The dump includes the quotes. A dump longer than 66 bytes keeps its first 64 bytes,
            // opening quote included, and then gets an ellipsis and a closing quote. For example,
            // a 100-character ASCII string dumps to 102 bytes and is shown as 64 bytes plus that
            // suffix.
            if (text.size() > 66) {
                text = text.substr(0, 64) + "…\"";
            }
            return "the string " + text;
        }
        case T::array:
            return "an array";
        case T::object:
            return "an object";
        // This covers the remaining value types, such as discarded or binary values.
        default:
            return "a value that is not JSON";
    }
}

namespace detail {
namespace {

Error expected(std::string_view what, const nlohmann::json& v) {
    return Error{"expected " + std::string(what) + ", found " + describe_json(v)};
}

template <class U>
Result<U> unsigned_integer(const nlohmann::json& v, std::string_view what) {
    // Only integers written as such: nlohmann reads "5.0", "1e3" and values of 2^64 and more as
    // floats. Parsed text gives non-negative integers as unsigned; values built in code may hold
    // them as signed.
    std::uint64_t n = 0;
    // For U = uint8_t: 300 passes this step and then fails the range check; -1 is a negative
    // signed value and fails at once; 5.0 is a float and fails too.
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        return expected(what, v);
    }
    if (n > std::numeric_limits<U>::max()) {
        return expected(what, v);
    }
    return static_cast<U>(n);
}

template <class S>
Result<S> signed_integer(const nlohmann::json& v, std::string_view what) {
    // Parsed non-negative numbers arrive as unsigned, so they are checked against S's maximum
    // alone. For example, 2^63 fails for int64_t and 3000000000 fails for int32_t.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) {
            return expected(what, v);
        }
        return static_cast<S>(n);
    }
    if (!v.is_number_integer()) {
        return expected(what, v);
    }
    // Both bounds matter only for narrower S: for int32_t, -2147483649 fails the lower bound.
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<S>::min() || n > std::numeric_limits<S>::max()) {
        return expected(what, v);
    }
    return static_cast<S>(n);
}

}  // namespace

Result<std::uint64_t> convert(const nlohmann::json& v, std::type_identity<std::uint64_t>) {
    return unsigned_integer<std::uint64_t>(v, "an unsigned 64-bit integer");
}
Result<std::uint32_t> convert(const nlohmann::json& v, std::type_identity<std::uint32_t>) {
    return unsigned_integer<std::uint32_t>(v, "an unsigned 32-bit integer");
}
Result<std::uint16_t> convert(const nlohmann::json& v, std::type_identity<std::uint16_t>) {
    return unsigned_integer<std::uint16_t>(v, "an unsigned 16-bit integer");
}
Result<std::uint8_t> convert(const nlohmann::json& v, std::type_identity<std::uint8_t>) {
    return unsigned_integer<std::uint8_t>(v, "an unsigned 8-bit integer");
}
Result<std::int64_t> convert(const nlohmann::json& v, std::type_identity<std::int64_t>) {
    return signed_integer<std::int64_t>(v, "a signed 64-bit integer");
}
Result<std::int32_t> convert(const nlohmann::json& v, std::type_identity<std::int32_t>) {
    return signed_integer<std::int32_t>(v, "a signed 32-bit integer");
}
Result<bool> convert(const nlohmann::json& v, std::type_identity<bool>) {
    if (!v.is_boolean()) {
        return expected("a boolean", v);
    }
    return v.get<bool>();
}
Result<double> convert(const nlohmann::json& v, std::type_identity<double>) {
    // Any number passes, integers included, and they are converted to double.
    if (!v.is_number()) {
        return expected("a number", v);
    }
    return v.get<double>();
}
Result<std::string> convert(const nlohmann::json& v, std::type_identity<std::string>) {
    if (!v.is_string()) {
        return expected("a string", v);
    }
    return v.get<std::string>();
}
Result<nlohmann::json> convert(const nlohmann::json& v, std::type_identity<nlohmann::json>) {
    // There is no check: any JSON value, null included, is returned as it stands.
    return v;
}

}  // namespace detail

Error ArgReader::invalid(std::string_view key, std::string_view reason) const {
    return Error{"invalid argument \"" + std::string(key) + "\" for command \"" +
                 std::string(command_) + "\": " + std::string(reason)};
}

Result<const nlohmann::json*> ArgReader::find(std::string_view key) const {
    // A bytes payload has no keys, so any keyed read from it fails.
    if (args_.bytes() != nullptr) {
        return invalid(key, "command " + std::string(command_) +
                                " expected a value for the key \"" + std::string(key) +
                                "\" but the call carried a bytes payload");
    }
    const nlohmann::json* json = args_.json();
    // Null or absent JSON arguments fall through to the missing-key error, as an empty object
    // would, rather than giving a type error.
    if (json != nullptr && !json->is_null()) {
        if (!json->is_object()) {
            return invalid(key,
                           "expected the arguments as an object, found " + describe_json(*json));
        }
        auto it = json->find(key);
        if (it != json->end()) {
            return &*it;
        }
    }
    return invalid(key, "command " + std::string(command_) + " is missing the required key \"" +
                            std::string(key) + "\"");
}

// Only a bytes payload succeeds; the error says whether the call carried no arguments or JSON
// instead.
Result<std::string> ArgReader::bytes() const {
    if (const std::string* data = args_.bytes()) {
        return *data;
    }
    return Error{"invalid arguments for command \"" + std::string(command_) + "\": command " +
                 std::string(command_) + " expected a bytes payload but the call carried " +
                 (args_.is_none() ? "no arguments" : "JSON arguments")};
}

}  // namespace shell
