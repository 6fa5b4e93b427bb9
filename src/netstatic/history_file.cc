#include "netstatic/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "common/unique_fd.h"

namespace vorlix::netstatic {
namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  // Some file systems cannot flush a directory and say so with EINVAL;
  // their renames are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Error::FromErrno(errno, "sync " + dir);
  return Error();
}

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::string& path, size_t limit) {
  // Non-blocking so that a FIFO in the file's place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Errorf("read %s: file larger than %d bytes", path, limit);
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      // Grown since the stat: read on, up to the limit.
      if (text.size() > limit) return Errorf("read %s: file larger than %d bytes", path, limit);
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) return Errorf("read %s: file larger than %d bytes", path, limit);
  text.resize(used);
  return std::optional<std::string>(std::move(text));
}

Error makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + dir);
    return Error();
  }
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

Error replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  Error err = [&]() -> Error {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return Error::FromErrno(errno, "open " + tmp);
    VORLIX_RETURN_IF_ERROR(writeAll(fd.get(), text, tmp));
    if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + tmp);
    if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + tmp);
    return Error();
  }();
  if (!err.ok()) {
    ::unlink(tmp.c_str());  // a partial file only takes space
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + tmp + " " + path);
  }
  return syncDirectory(parentOf(path));
}

}  // namespace vorlix::netstatic
