// Errors travel as values. An `Error` carries the one sentence a user may read and, for the
// program log only, the system's own detail. `Result<T>` holds either a value or an error;
// `Status` is the `Result` of an operation with no value.
//
//   Result<std::string> r = readFile(path);
//   if (!r) return r.error();
//   Use(*r);
//
// Where the user is to read a plain sentence but the system's reason matters to whoever reads
// the log, the reason goes into the detail:
//
//   return Error("cannot tell who holds box port " + port, lookup.error().forLog());
//
// The code that ends an error's way writes `forLog()` to the program log, once: the console's
// endpoint adapter for an error that answers a request, or the caller that logs a failure and
// goes on. Whatever is shown to the user is `message()` alone. Neither text ever holds a
// secret (the organizer's password, the console token).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kelmot {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, std::string detail = {})
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // The sentence for the user.
  const std::string& message() const { return message_; }
  // Extra detail for the log (may be empty); never shown to the user.
  const std::string& detail() const { return detail_; }
  // The text for the program log: the message, then the detail in parentheses when there is one.
  std::string forLog() const {
    return detail_.empty() ? message_ : message_ + " (" + detail_ + ")";
  }

 private:
  std::string message_;
  std::string detail_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace kelmot
