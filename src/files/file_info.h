// The description of one filesystem object as the file manager reports it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_bind.h"
#include "common/json_writer.h"
#include "files/accounts.h"

namespace vorlix::files {

// JSON members in this order: "name", "path", "is_dir", "is_symlink", "size",
// "mode", "mode_octal", "uid", "gid", "owner", "group", "modified_at" (UTC),
// "target" (left out when empty).
struct fileInfo {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  bool IsSymlink = false;
  int64_t Size = 0;
  std::string Mode;
  std::string ModeOctal;
  int64_t UID = -1;
  int64_t GID = -1;
  std::string Owner;
  std::string Group;
  TimePoint ModifiedAt{};
  std::string Target;
};

void writeFileInfo(JsonWriter& w, const fileInfo& info);
std::string fileInfoJSON(const fileInfo& info);

// Type and special-bit letters in the order d L D p S u g c t (or "-" when
// none), then the nine rwx characters: "drwxr-xr-x", "urwxr-xr-x", "Dcrw-rw-rw-".
std::string formatFileMode(mode_t mode);
// "%04o" of the nine permission bits.
std::string formatModeOctal(mode_t mode);

// Describes `path`: its own status when `isSymlink` (then "target" is the
// link text and, unless the link dangles, the type, size, mode, ownership and
// time are those of what it points to), otherwise the status following
// links. Errors: "stat <path>: ..." / "lstat <path>: ...".
Result<fileInfo> describeFile(const std::string& path, bool isSymlink);
// The same for the entry `name` of the open directory `dirfd`, reported as `path`.
Result<fileInfo> describeFileAt(int dirfd, const char* name, const std::string& path,
                                bool isSymlink, const AccountSnapshot& accounts);

// True when `path` itself is a symbolic link.
bool isSymlink(const std::string& path);

}  // namespace vorlix::files
