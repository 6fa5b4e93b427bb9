#include "update/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "common/unique_fd.h"

namespace vorlix::update {
namespace {

Error writeAll(int fd, std::string_view text, const std::string& name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + name);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + dir);
  // Some file systems cannot flush a directory and say so with EINVAL.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Error::FromErrno(errno, "sync " + dir);
  return Error();
}

}  // namespace

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteFileAtomically(const std::string& path, std::string_view content,
                          const AtomicWrite& how) {
  const std::string dir = ParentDir(path);
  std::string temp = dir + "/" + how.temp_prefix + "XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + dir + "/" + how.temp_prefix + "*");
  Error err = [&]() -> Error {
    // Owner first: a change of owner may clear set-id bits set before it.
    if (how.owner && ::fchown(fd.get(), how.owner->first, how.owner->second) != 0) {
      return Error::FromErrno(errno, "chown " + temp);
    }
    if (::fchmod(fd.get(), how.mode) != 0) return Error::FromErrno(errno, "chmod " + temp);
    VORLIX_RETURN_IF_ERROR(writeAll(fd.get(), content, temp));
    if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + temp);
    if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + temp);
    if (how.before_rename) how.before_rename(temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return Error::FromErrno(errno, "rename " + temp + " " + path);
    }
    return Error();
  }();
  if (!err.ok()) {
    fd.reset();
    ::unlink(temp.c_str());
    return err;
  }
  return syncDirectory(dir);
}

Result<std::optional<std::string>> ReadRegularFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) {
      return Errorf("read %s: file larger than %d bytes", path, limit);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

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
