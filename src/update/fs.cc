#include "update/fs.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace vorlix::update {

Result<std::string> OsExecutable() {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n < 0) return Error::FromErrno(errno, "readlink /proc/self/exe");
  std::string path(buffer, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace vorlix::update
