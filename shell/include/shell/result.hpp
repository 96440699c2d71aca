// The value-or-error type that every fallible shell operation returns. The error is the text the
// user (or the page) will read.
//
// The engine returns boost::system::result<T, std::string> instead, and the application turns one
// into the other where it calls the engine from a command. Two types because the shell's values
// are mostly texts, paths and JSON values, which a plain error text would be taken for: the
// boost type then needs in_place tags at every return, where `Error{...}` says it once. The
// engine's values are handles, clients and records; the few that a text could be taken for (a
// request body, the configuration records) carry the tags.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace shell
