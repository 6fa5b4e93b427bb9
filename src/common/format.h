// printf-like formatting with the placeholders the agent's messages use:
//   %s text   %d decimal integer   %v default text of any value
//   %q quoted text (see Quote)     %w wrapped error (Errorf keeps it reachable)
//   %+v debug notation (pass a text already rendered, e.g. by DebugNotation)
//   %o %x octal / hex integer; flags '0' '-' '+' and a width, e.g. %04o
//   %% a percent sign
// A verb without an argument prints "%!v(MISSING)", an argument without a
// verb is appended as "%!(EXTRA <value>)", a verb of the wrong kind for its
// argument prints "%!d(<value>)": mistakes show in the text, never crash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlix {

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError, kList };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}  // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), signed_(v) {}  // NOLINT
  FormatArg(int v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT
  FormatArg(long v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT
  FormatArg(long long v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT
  FormatArg(unsigned v) : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  FormatArg(unsigned long v) : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  FormatArg(unsigned long long v) : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), float_(v) {}  // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), error_(&v) {}  // NOLINT
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::kList), list_(&v) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return signed_; }
  uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  const Error& error() const { return *error_; }
  const std::vector<std::string>& list() const { return *list_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  const Error* error_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

// Formats `format` with `args` (see the file comment).
std::string FormatV(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatV(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// The default text of one value, as %v prints it: errors by their message,
// lists as "[a b c]", floats in the shortest form that reads back exactly.
std::string ValueText(const FormatArg& arg);

// Formats like Format and returns it as an error. The first %w argument
// stays reachable through the result for Error::Is.
Error ErrorfV(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return ErrorfV(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// `text` in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// for those characters, \xNN for other control characters, DEL and bytes that
// are not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable UTF-8 passes unchanged.
std::string Quote(std::string_view text);

}  // namespace vorlix
