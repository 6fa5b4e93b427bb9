/*
 * Tests whether a path can be run, and searches PATH for the first file of a given name that
 * passes that same test.
 */
#include "common/path_lookup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlix {

bool IsExecutableFile(const std::string& path, ExecCheck check) {
  struct stat st {};
  // Directories often carry execute bits too, so they are ruled out before either check; stat
  // follows symbolic links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (check == ExecCheck::kAnyExecuteBit) return (st.st_mode & 0111) != 0;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> LookPath(std::string_view name, ExecCheck check) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path, check)) return path;
    return std::nullopt;
  }
  const char* env = ::getenv("PATH");
  // An unset PATH acts as one empty entry, which is skipped, so nothing is found.
  std::string_view dirs = env ? env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string path = std::string(dir) + "/" + std::string(name);
      if (IsExecutableFile(path, check)) return path;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace vorlix
