// The process-wide logger: one line per message on standard error, prefixed
// by the local date and time ("2026/12/22 18:09:01 "). A final newline is
// added when the message lacks one. Lines from concurrent callers never
// interleave (each is one write).
//
// Secrets registered with AddSecret are replaced by "[REDACTED]" in every
// line, so an access token inside a URL or an error text never reaches the log.
//
// Messages often carry what the dashboard or a peer sent, so a message
// longer than kMaxMessageBytes keeps only its beginning, cut at a character
// boundary, followed by " ... [N bytes not logged]". Printf and Println cut
// long texts and error messages before formatting, so a huge argument is
// never copied whole on its way to the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"

namespace vorlix::log {

inline constexpr size_t kMaxMessageBytes = 4096;

// Writes one already formatted message. `cut_before` counts bytes that the
// caller already dropped from the end of `message` (a text it built under a
// bound); the note includes them.
void Write(std::string_view message, size_t cut_before = 0);

// A format with placeholders (see common/format.h).
void PrintfV(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  PrintfV(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Operands in their default text (%v), joined by single spaces.
std::string JoinOperandsV(std::span<const FormatArg> operands);
void PrintlnV(std::span<const FormatArg> operands);

template <typename... Args>
void Println(const Args&... operands) {
  const FormatArg list[] = {FormatArg(operands)..., FormatArg("")};
  PrintlnV(std::span<const FormatArg>(list, sizeof...(Args)));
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
