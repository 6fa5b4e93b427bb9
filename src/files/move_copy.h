// Moving and copying files, symbolic links and whole trees. A move is a
// rename where the system allows it, and otherwise a copy followed by the
// removal of the source. Copies take the content, the nine permission bits
// and the modification time (also as access time); owner, group, special
// bits and extended attributes are not copied.
//
// Objects that are neither regular files, directories nor symbolic links
// (named pipes, sockets, device files) are refused rather than read: a read
// from one could block or never end.
//
// Nothing is ever written through a link met at the destination: a file is
// created exclusively at its target, or, where the name holds something,
// under a temporary name beside it and renamed over it (a link there is
// replaced); trees are walked through directory descriptors opened without
// following links, on both sides, so a directory swapped for a link during
// the copy cannot lead the copy elsewhere.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::files {

// {"moved":true}. Errors: "cannot move a path into itself" (also where the
// paths meet only once made absolute and their links resolved), system-call
// errors.
Result<std::string> movePath(std::string_view source, std::string_view destination);
// {"copied":true}. Errors: "source and destination are the same", "cannot
// copy a directory into itself" (both also where the paths meet only once
// made absolute and their links resolved, or name the same file),
// system-call errors.
Result<std::string> copyPath(std::string_view source, std::string_view destination);

// Copies the tree at `source_root` into `destination_root` (merging into an
// existing directory), each directory before its contents, entries in byte
// order of their names; stops at the first error, keeping what was copied.
// A link where a directory goes, the destination root included, fails with
// "mkdir <path>: not a directory", as a file there does.
Error copyDirectory(const std::string& source_root, const std::string& destination_root);
// `status` is the source's, read without following links. Whatever is at
// the target but a directory is replaced; the new file is the agent's.
Error copyRegularFile(const std::string& source, const std::string& target,
                      const struct stat& status);
// Recreates the link with the same text; an existing file or link at the
// target is replaced, a directory fails with "cannot replace destination
// directory with a symlink".
Error copySymlink(const std::string& source, const std::string& target);

// Equal after lexical cleaning.
bool samePath(std::string_view a, std::string_view b);
// `child` lies strictly below `parent`, lexically.
bool pathContains(std::string_view parent, std::string_view child);
// A rename failure that a copy can stand in for (EXDEV, EEXIST).
bool isCrossDeviceRename(const Error& err);

}  // namespace vorlix::files
