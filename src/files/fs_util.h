// Filesystem building blocks shared by the file operations (listing,
// creation, removal, replacement, directory flushes). Every descriptor is
// close-on-exec; errors are in the "<call> <path>: <reason>" form.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vorlix::files {

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* as the listing reports it (DT_UNKNOWN possible)
};

struct DirListing {
  UniqueFd fd;  // the directory itself, for *at() calls on the entries
  std::vector<DirEntry> entries;  // ascending byte order of the names, no "." or ".."
};

// Reads a whole directory. With `nofollow` a symbolic link at `path` fails
// instead of being followed. Errors: "open <path>: ..." or
// "readdirent <path>: ...".
Result<DirListing> readDirEntries(const std::string& path, bool nofollow = false);

// The entries of the directory open at `fd`, read from its current offset,
// in the order readDirEntries gives. Errors: "readdirent <path>: ...".
Result<std::vector<DirEntry>> readOpenDirEntries(int fd, const std::string& path);

// A number for a temporary file's name; the file must still be created
// exclusively, as two callers may draw the same.
uint32_t tempNameNumber();

// Creates `path` and any missing ancestors with permission bits `perm` (the
// file-creation mask applies). An existing directory is success; an
// existing non-directory fails with "mkdir <path>: not a directory".
Error mkdirAll(const std::string& path, mode_t perm);

// Removes `path`: a file or link is unlinked, a directory removed with all it
// holds, never following links inside it. A missing path is success.
// Removal goes on past a failing entry; the first failure is returned.
// "/" and "." are refused ("remove <path>: invalid argument").
Error removeAll(const std::string& path);

// Opens `dir` read-only, flushes it to stable storage, closes it.
Error syncUploadDirectory(const std::string& dir);

}  // namespace vorlix::files
