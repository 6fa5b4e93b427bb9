/*
 * Makes a directory and its missing parents, settling for one that already exists and refusing a
 * path held by anything else.
 */
#include "netstatic/history_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace vorlix::netstatic {

Error makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + dir);
    return Error();
  }
  // Searching from 1 skips a leading slash: "/a/b" makes "/a", then the whole path once find
  // returns npos.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir " + prefix);
    }
    if (at == std::string::npos) break;
  }
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "mkdir " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + dir);
  return Error();
}

}  // namespace vorlix::netstatic
