// File access of the traffic history: a bounded whole-file read and a
// replacement that survives a crash or a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::netstatic {

// The content of `path`, or nothing when it does not exist. Other open and
// read failures are errors, and so are a directory, a file that is not a
// regular one (a FIFO would block) and a file larger than `limit` bytes.
Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit);

// Creates `dir` and its missing parents with `mode`.
Error makeDirectories(const std::string& dir, mode_t mode);

// Writes `text` to `path` + ".tmp" (created with `mode` or truncated),
// flushes it to stable storage, renames it over `path` and flushes the
// directory, so a crash at any point leaves the old or the new file whole.
// A failed write removes the temporary file.
Error replaceFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace vorlix::netstatic
