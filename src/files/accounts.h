// Owner and group names from the account files (/etc/passwd, /etc/group),
// read directly, without the name service.
//
// Lookups go through a process-wide cache of the parsed files, keyed by each
// file's device, inode, size and change times, so an edited file is read
// again at the next lookup. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vorlix::files {

struct AccountFilePaths {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};
// Where the account files are read from (tests point them at fixtures).
void setAccountFilePaths(AccountFilePaths paths);
AccountFilePaths accountFilePaths();

// The field `valueIndex` of the first line of `file` whose field `keyIndex`
// equals the trimmed `key` exactly, and found. Lines are trimmed; empty ones
// and those starting with "#" are skipped; fields are split at ":"; reading
// ends at a line longer than 64 KiB. Not found when the file cannot be read.
std::pair<std::string, bool> accountField(std::string_view key, const std::string& file,
                                          size_t keyIndex, size_t valueIndex);

// The parsed account files at one moment; a file that cannot be read finds nothing.
class AccountSnapshot {
 public:
  struct Table;
  // Name of the user or group with this id; empty when not found.
  std::string userName(int64_t uid) const;
  std::string groupName(int64_t gid) const;
  // Field 2 of the first entry with this name, as written; found flag.
  std::pair<std::string, bool> userID(std::string_view name) const;
  std::pair<std::string, bool> groupID(std::string_view name) const;

  std::shared_ptr<const Table> passwd;
  std::shared_ptr<const Table> group;
};
AccountSnapshot accountSnapshot();

struct Ownership {
  int64_t uid = -1;
  int64_t gid = -1;
  std::string owner;  // empty when not found
  std::string group;
};
Ownership fileOwnership(const struct stat& st, const AccountSnapshot& accounts);

// An owner ("user", isUser) or group argument as a numeric id: blank or "-"
// gives -1 (leave unchanged), a decimal integer gives itself, otherwise the
// name is looked up. Errors: "unknown <user|group>: <text>", "invalid
// <user|group> id for <text>".
Result<int64_t> resolveUnixAccount(std::string_view text, bool isUser);
Result<int64_t> resolveUnixAccount(std::string_view text, bool isUser,
                                   const AccountSnapshot& accounts);

}  // namespace vorlix::files
