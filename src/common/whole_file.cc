/*
 * Reads files whole under a size limit and replaces them in one step. ReadRegularFile insists on a
 * regular file and treats one above the limit as an error, while ReadFileBounded cuts long content
 * at a line end. WriteFileAtomically goes through a temporary file in the target's own directory,
 * because rename can't cross file systems, and ends with syncDirectory so that the rename itself
 * reaches the disk.
 */
#include "common/whole_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/format.h"
#include "common/unique_fd.h"

namespace vorlix {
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
  // Some file systems cannot flush a directory and say so with EINVAL;
  // their renames are as durable as they get.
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

Result<std::optional<std::string>> ReadRegularFile(const std::string& path, size_t limit,
                                                   mode_t* mode) {
  // Non-blocking so that a FIFO in the file's place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  // The type, mode and size come from the open descriptor, so they belong to the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  if (mode != nullptr) *mode = st.st_mode & 07777;
  auto tooLarge = [&] { return Errorf("read %s: file larger than %d bytes", path, limit); };
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  // Sized from the stat, one read for the usual case; a file that grows
  // meanwhile is read on up to the limit.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  // For a 100-byte file the buffer has 101 bytes: the first read usually gives 100, and the next
  // finds the end without growing it.
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > limit) return tooLarge();
      // Growth stops at limit + 1 bytes: filling that last byte proves the file too long. Growing
      // before the read also keeps the request above zero bytes, as a zero-length read would look
      // like the end.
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
  if (used > limit) return tooLarge();
  text.resize(used);
  return std::optional<std::string>(std::move(text));
}

Error WriteFileAtomically(const std::string& path, std::string_view content,
                          const AtomicWrite& how) {
  const std::string dir = ParentDir(path);
  std::string temp;
  UniqueFd fd;
  if (!how.temp_name.empty()) {
    temp = dir + "/" + how.temp_name;
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, how.mode));
    if (!fd.valid()) return Error::FromErrno(errno, "open " + temp);
  } else {
    temp = dir + "/" + how.temp_prefix + "XXXXXX";
    fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return Error::FromErrno(errno, "open " + dir + "/" + how.temp_prefix + "*");
  }
  Error err = [&]() -> Error {
    // Owner first: a change of owner may clear set-id bits set before it.
    if (how.owner && ::fchown(fd.get(), how.owner->first, how.owner->second) != 0) {
      return Error::FromErrno(errno, "chown " + temp);
    }
    // The mode given to open is subject to the umask and ignored for an existing file, and
    // mkostemp creates with 0600; this call sets the exact bits.
    if (::fchmod(fd.get(), how.mode) != 0) return Error::FromErrno(errno, "chmod " + temp);
    VORLIX_RETURN_IF_ERROR(writeAll(fd.get(), content, temp));
    if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + temp);
    // release() comes first so that `fd` won't close the same number a second time. The result is
    // checked because a file system may report a delayed write error here.
    if (::close(fd.release()) != 0) return Error::FromErrno(errno, "close " + temp);
    if (how.before_rename) how.before_rename(temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return Error::FromErrno(errno, "rename " + temp + " " + path);
    }
    return Error();
  }();
  if (!err.ok()) {
    fd.reset();
    ::unlink(temp.c_str());  // a partial file only takes space
    return err;
  }
  // An error from here comes after the rename: `path` already holds the new content.
  return syncDirectory(dir);
}

Result<std::string> ReadFileBounded(const char* path, size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno(errno, std::string("open ") + path);
  std::string content;
  size_t chunk = 16 * 1024;
  while (content.size() < limit) {
    size_t want = std::min(chunk, limit - content.size());
    size_t old_size = content.size();
    content.resize(old_size + want);
    ssize_t n = ::read(fd.get(), content.data() + old_size, want);
    if (n < 0 && errno == EINTR) {
      content.resize(old_size);
      continue;
    }
    if (n < 0) return Error::FromErrno(errno, std::string("read ") + path);
    content.resize(old_size + static_cast<size_t>(n));
    if (n == 0) return content;
    chunk = std::min<size_t>(chunk * 2, 1 << 20);
  }
  // Reached once the content fills the limit. With a limit of 10, "abcd\nefghij" is read as
  // "abcd\nefghi" and cut to "abcd\n"; without a line end the result is empty.
  const size_t end = content.rfind('\n');
  content.resize(end == std::string::npos ? 0 : end + 1);
  return content;
}

}  // namespace vorlix
