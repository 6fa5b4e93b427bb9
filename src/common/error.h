// Error values: returned next to results, never thrown.
//
// An Error is either empty (success) or holds a message. Wrapping keeps the
// inner error reachable, so a caller can test for a particular error through
// any number of "outer: inner" layers with Is().
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorlix {

// Identity of an error that callers must recognise through wrapping. Define
// one as a constant object and compare by address, never by text.
struct ErrorTag {
  const char* name;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with the given text.
  static Error New(std::string message);
  // A new error that carries `tag` for identity tests.
  static Error Tagged(const ErrorTag& tag, std::string message);
  // "context: inner", with inner still reachable. Wrapping success gives success.
  static Error Wrap(std::string_view context, const Error& inner);
  // An error whose text is `message` but which keeps `cause` reachable (for
  // formats such as "auto-discovery failed: %w" where the text is not a
  // plain prefix).
  static Error WithCause(std::string message, const Error& cause);
  // "<call> <path>: <lower-case strerror>", e.g. "open /x: no such file or directory".
  static Error FromErrno(int errnum, std::string_view what);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // The full text; empty for success.
  const std::string& message() const;
  // The OS error number this error (or one it wraps) was made from; 0 if none.
  int errnum() const;

  // True when this error or any error it wraps carries `tag`.
  bool Is(const ErrorTag& tag) const;

 private:
  struct Rep {
    std::string message;
    const ErrorTag* tag = nullptr;
    int errnum = 0;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error. Success holds a T; failure holds a non-empty Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: must be a failure

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  // The value, or `fallback` after a failure: makes a measurement's fallback
  // visible at the call site.
  T ValueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vorlix

// Return the error of an expression that yields an Error, if it failed.
#define VORLIX_RETURN_IF_ERROR(expr)            \
  do {                                          \
    ::vorlix::Error vorlix_err_ = (expr);       \
    if (!vorlix_err_.ok()) return vorlix_err_;  \
  } while (0)
