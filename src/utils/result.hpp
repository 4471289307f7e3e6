// Failures travel between packages as values: an Error carries the message
// text (and, for errors meant for an HTTP answer, the status to answer with).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

struct Error {
    std::string message;
    // HTTP status for errors that carry one; 0 means "no status" and is
    // answered 500 by the web layer.
    int status = 0;
};

// Result of an operation that yields a T or fails with an Error.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
    Result(Error error) : v_(std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// Outcome of an operation with no value: success, or an Error.
class Status {
  public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

inline Error Fail(std::string message, int status = 0) {
    return Error{std::move(message), status};
}

}  // namespace utils
