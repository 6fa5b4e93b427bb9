// The process-wide logger: one line per message on standard error, prefixed
// by the local date and time ("2026/12/22 18:09:01 "). A final newline is
// added when the message lacks one. Lines from concurrent callers never
// interleave (each is one write).
//
// Secrets registered with AddSecret are replaced by "[REDACTED]" in every
// line, so an access token inside a URL or an error text never reaches the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"

namespace vorlix::log {

// Writes one already formatted message.
void Write(std::string_view message);

// A format with placeholders (see common/format.h).
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  Write(Format(format, args...));
}

// Operands in their default text (%v), joined by single spaces.
std::string JoinOperandsV(std::span<const FormatArg> operands);

template <typename... Args>
void Println(const Args&... operands) {
  const FormatArg list[] = {FormatArg(operands)..., FormatArg("")};
  Write(JoinOperandsV(std::span<const FormatArg>(list, sizeof...(Args))));
}

// Hides `secret` in every later line. Texts shorter than four bytes are
// ignored: masking them would garble ordinary words.
void AddSecret(std::string secret);

// Where lines go: standard error by default. A sink receives each complete
// line (prefix and newline included). Passing an empty function restores
// standard error. Meant for tests and for hosts that collect our output.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace vorlix::log
