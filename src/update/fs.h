// File helpers for the files the agent replaces as a whole: its own
// executable, its registration credentials and the message of the day.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::update {

struct AtomicWrite {
  // The temporary file is `temp_prefix` plus six random characters, in the
  // directory of the target.
  std::string temp_prefix = ".vorlix-tmp-";
  mode_t mode = 0644;  // exact bits of the new file (no umask)
  // Owner and group to give the new file; unchanged when empty.
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Runs once the temporary file is complete and flushed, before the rename.
  std::function<void(const std::string& temp_path)> before_rename;
};

// Replaces `path` with `content` so that a reader, or a crash, sees either
// the old file or the whole new one: write to a temporary file beside it,
// flush it, rename it over `path`, flush the directory. The temporary file
// is removed on any failure. Errors read "open /etc/.vorlix-motd-*: ...",
// "write ...", "rename A B: ...".
Error WriteFileAtomically(const std::string& path, std::string_view content,
                          const AtomicWrite& how);

// The whole content of a regular file, at most `limit` bytes; empty when the
// file does not exist. A FIFO or device in its place is refused without
// blocking.
Result<std::optional<std::string>> ReadRegularFile(const std::string& path, size_t limit);

// The path of the running executable as the kernel reports it, without the
// " (deleted)" mark of a file that was replaced or removed.
Result<std::string> OsExecutable();

// The directory part of a path: "." without a slash, "/" for "/x".
std::string ParentDir(const std::string& path);

}  // namespace vorlix::update
