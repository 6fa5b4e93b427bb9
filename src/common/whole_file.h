// Files read and replaced as a whole: the traffic history, the registration
// credentials, the message of the day, the agent's own executable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vorlix {

// The whole content of a regular file, at most `limit` bytes; nothing when
// the file does not exist. A directory is "read P: is a directory"; a FIFO or
// device in its place is refused without blocking ("read P: not a regular
// file"); a longer file is "read P: file larger than N bytes". `mode`, when
// given, receives the permission bits of the file that was read.
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, size_t limit,
                                                   mode_t* mode = nullptr);

// The whole file, or its first `limit` bytes up to the last full line (for
// /proc, /sys and /etc tables that may grow). Opened non-blocking, so a FIFO
// in its place cannot stall the caller.
Result<std::string> ReadFileBounded(const char* path, size_t limit);

struct AtomicWrite {
  // The temporary file beside the target: exactly `temp_name` when set
  // (truncated if a crash left it), otherwise `temp_prefix` plus six random
  // characters.
  std::string temp_name;
  std::string temp_prefix = ".vorlix-tmp-";
  mode_t mode = 0644;  // exact bits of the new file (no umask)
  // Owner and group to give the new file; unchanged when empty.
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Runs once the temporary file is complete and flushed, before the rename.
  std::function<void(const std::string& temp_path)> before_rename;
};

// Replaces `path` with `content` so that a reader, or a crash or power cut,
// sees either the old file or the whole new one: write a temporary file
// beside it, flush it, rename it over `path`, flush the directory. The
// temporary file is removed on any failure. Errors read "open ...: ...",
// "write ...", "rename A B: ...".
Error WriteFileAtomically(const std::string& path, std::string_view content,
                          const AtomicWrite& how);

// The directory part of a path: "." without a slash, "/" for "/x".
std::string ParentDir(const std::string& path);

}  // namespace vorlix
