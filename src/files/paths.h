// Path texts as the file manager receives and reports them: trimming,
// lexical cleaning, home expansion, the octal mode parser, and the
// "<call> <path>: <reason>" form of system-call errors. All pure except
// resolveFilePath, which reads HOME.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace vorlix::files {

// Lexical cleaning: repeated separators become one, "." elements go, ".."
// removes the element before it (dropped at the root, kept at the start of
// a relative path), no trailing separator; an empty outcome is ".".
std::string cleanPath(std::string_view path);
// `dir` and `name` joined by one separator and cleaned; an empty part is left out.
std::string joinPath(std::string_view dir, std::string_view name);
// All but the last element, cleaned ("." when there is no separator).
std::string dirName(std::string_view path);
// The last element after trailing separators are removed; "/" for a path of
// separators only, "." for an empty one.
std::string baseName(std::string_view path);

// The path a server-sent text refers to: trimmed; empty is "/"; "~" and a
// leading "~/" or "~\" expand to HOME when it is set and not empty; cleaned.
// Links are not resolved and relative paths stay relative.
std::string resolveFilePath(std::string_view text);
// The path reported to the server for a real path: the path itself.
std::string virtualizeFilePath(std::string_view path);

// An octal mode text ("755", "0755", "0o755"), trimmed. Errors: "mode is
// required" for a blank text, "invalid octal mode: <trimmed text>" for
// anything that is not an unsigned octal number of at most 32 bits.
Result<uint32_t> parseMode(std::string_view text);

// "<call> <path>: <reason>" from an errno value.
Error pathError(std::string_view call, std::string_view path, int errnum);
// "<call> <old> <new>: <reason>" for calls on two paths.
Error linkError(std::string_view call, std::string_view old_path, std::string_view new_path,
                int errnum);

}  // namespace vorlix::files
