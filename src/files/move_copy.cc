#include "files/move_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/format.h"
#include "common/unique_fd.h"
#include "files/args.h"
#include "files/fs_util.h"
#include "files/paths.h"

namespace vorlix::files {
namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

Error refuseSpecial(const std::string& path) {
  return Errorf("cannot copy %s: not a regular file, directory or symbolic link", path);
}

// The relative path from `base` to `target`, both cleaned; nothing when one
// is absolute and the other relative, or when it cannot be expressed.
std::optional<std::string> relativePath(std::string_view base_in, std::string_view target_in) {
  std::string base = cleanPath(base_in);
  const std::string target = cleanPath(target_in);
  if (base == target) return ".";
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool target_rooted = !target.empty() && target[0] == '/';
  if (base_rooted != target_rooted) return std::nullopt;
  const size_t bl = base.size(), tl = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) out.append("/").append(target.substr(t0));
    return out;
  }
  return target.substr(t0);
}

// Unlike rename(2), an existing directory at the destination is never
// replaced (EEXIST), unless it is the source itself.
Error renameNoDirectoryReplace(const std::string& source, const std::string& destination) {
  struct stat dst;
  if (lstat(destination.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
    struct stat src;
    if (lstat(source.c_str(), &src) != 0) return linkError("rename", source, destination, errno);
    if (src.st_dev != dst.st_dev || src.st_ino != dst.st_ino) {
      return linkError("rename", source, destination, EEXIST);
    }
  }
  if (rename(source.c_str(), destination.c_str()) != 0) {
    return linkError("rename", source, destination, errno);
  }
  return Error();
}

// The path as the kernel reaches it: absolute, links resolved as far as it
// exists, the missing rest appended as it is. Without `follow_last` the last
// element itself stays unresolved (a move renames the entry, not its target).
// The lexical tests miss "~/d" against "d/sub" from the working directory, or
// a link into the source; a copy that runs into itself only ends when the path
// grows too long, and one onto itself truncates what it reads.
std::string resolvedPath(const std::string& path, bool follow_last) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return cleanPath(path);
    absolute = joinPath(cwd.get(), absolute);
  }
  absolute = cleanPath(absolute);
  std::string head = follow_last ? absolute : dirName(absolute);
  std::string tail = follow_last ? std::string() : baseName(absolute);
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(head.c_str(), nullptr), &std::free);
    if (real) return joinPath(real.get(), tail);
    if (head == "/") return absolute;
    tail = tail.empty() ? baseName(head) : joinPath(baseName(head), tail);
    head = dirName(head);
  }
}

// The destination names the very file the source is (another spelling, a
// link, a hard link).
bool sameFile(const struct stat& source, const std::string& destination) {
  struct stat st;
  return stat(destination.c_str(), &st) == 0 && st.st_dev == source.st_dev &&
         st.st_ino == source.st_ino;
}

Error copyContent(int in, int out, const std::string& source, const std::string& target) {
  // In the kernel where the filesystems allow it; a first call that copies
  // nothing may also be a file whose size the kernel does not know (/proc).
  bool copied_any = false;
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0 && copied_any) return Error();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied_any) return pathError("write", target, errno);
    break;  // fall back to reading and writing, from where we are
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    const ssize_t n = read(in, buffer.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", source, errno);
    }
    if (n == 0) return Error();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return pathError("write", target, errno);
      }
      done += w;
    }
  }
}

Error setTimes(int fd, const std::string& path, const struct stat& status) {
  const struct timespec times[2] = {status.st_mtim, status.st_mtim};
  if (futimens(fd, times) != 0) return pathError("chtimes", path, errno);
  return Error();
}

// One object met by the walk of copyDirectory.
Error copyObject(const std::string& path, const std::string& target, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return copySymlink(path, target);
  if (!S_ISDIR(st.st_mode)) return copyRegularFile(path, target, st);
  const mode_t perm = st.st_mode & 0777;
  VORLIX_RETURN_IF_ERROR(mkdirAll(target, perm));
  if (chmod(target.c_str(), perm) != 0) return pathError("chmod", target, errno);
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    return pathError("chtimes", target, errno);
  }
  return Error();
}

Error walkCopy(const std::string& path, const std::string& target, const struct stat& st) {
  VORLIX_RETURN_IF_ERROR(copyObject(path, target, st));
  if (!S_ISDIR(st.st_mode)) return Error();
  Result<DirListing> listing = readDirEntries(path, /*nofollow=*/true);
  if (!listing.ok()) return listing.error();
  for (const DirEntry& entry : listing->entries) {
    const std::string child = joinPath(path, entry.name);
    struct stat child_st;
    if (fstatat(listing->fd.get(), entry.name.c_str(), &child_st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pathError("lstat", child, errno);
    }
    VORLIX_RETURN_IF_ERROR(walkCopy(child, joinPath(target, entry.name), child_st));
  }
  return Error();
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) { return cleanPath(a) == cleanPath(b); }

bool pathContains(std::string_view parent, std::string_view child) {
  std::optional<std::string> rel = relativePath(parent, child);
  if (!rel) return false;
  if (*rel == "." || *rel == "..") return false;
  return !rel->starts_with("../") && !rel->starts_with("/");
}

bool isCrossDeviceRename(const Error& err) {
  return !err.ok() && (err.errnum() == EXDEV || err.errnum() == EEXIST);
}

Error copySymlink(const std::string& source, const std::string& target) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = readlink(source.c_str(), text.data(), text.size());
    if (n < 0) return pathError("readlink", source, errno);
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      break;
    }
    text.resize(text.size() * 2);
  }
  VORLIX_RETURN_IF_ERROR(mkdirAll(dirName(target), 0755));
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return Error::New("cannot replace destination directory with a symlink");
    if (unlink(target.c_str()) != 0 && errno != ENOENT) return pathError("remove", target, errno);
  } else if (errno != ENOENT) {
    return pathError("lstat", target, errno);
  }
  while (symlink(text.c_str(), target.c_str()) != 0) {
    if (errno != EINTR) return linkError("symlink", text, target, errno);
  }
  return Error();
}

Error copyRegularFile(const std::string& source, const std::string& target,
                      const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return refuseSpecial(source);
  // O_NONBLOCK: should a pipe have taken the file's place, opening it must not hang.
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in.valid()) return pathError("open", source, errno);
  struct stat opened;
  if (fstat(in.get(), &opened) != 0) return pathError("stat", source, errno);
  if (!S_ISREG(opened.st_mode)) return refuseSpecial(source);
  VORLIX_RETURN_IF_ERROR(mkdirAll(dirName(target), 0755));

  const mode_t perm = status.st_mode & 0777;
  UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out.valid()) return pathError("open", target, errno);
  if (Error err = copyContent(in.get(), out.get(), source, target); !err.ok()) {
    out.reset();
    unlink(target.c_str());
    return err;
  }
  // Through the descriptor, so the mask does not matter and nothing put at
  // the path meanwhile is touched.
  Error err;
  if (fchmod(out.get(), perm) != 0) {
    err = pathError("chmod", target, errno);
  } else {
    err = setTimes(out.get(), target, status);
  }
  if (::close(out.release()) != 0 && err.ok()) {
    const int close_err = errno;
    unlink(target.c_str());
    return pathError("close", target, close_err);
  }
  return err;
}

Error copyDirectory(const std::string& source_root, const std::string& destination_root) {
  struct stat st;
  if (lstat(source_root.c_str(), &st) != 0) return pathError("lstat", source_root, errno);
  return walkCopy(source_root, destination_root, st);
}

Result<std::string> movePath(std::string_view raw_source, std::string_view raw_destination) {
  const std::string source = resolveFilePath(raw_source);
  const std::string destination = resolveFilePath(raw_destination);
  if (samePath(source, destination)) return resultJSON({{"moved", true}});
  if (pathContains(source, destination) ||
      pathContains(resolvedPath(source, false), resolvedPath(destination, false))) {
    return Error::New("cannot move a path into itself");
  }
  VORLIX_RETURN_IF_ERROR(mkdirAll(dirName(destination), 0755));
  Error renamed = renameNoDirectoryReplace(source, destination);
  if (renamed.ok()) return resultJSON({{"moved", true}});
  if (!isCrossDeviceRename(renamed)) return renamed;

  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return pathError("lstat", source, errno);
  if (S_ISLNK(st.st_mode)) {
    VORLIX_RETURN_IF_ERROR(copySymlink(source, destination));
  } else if (S_ISDIR(st.st_mode)) {
    VORLIX_RETURN_IF_ERROR(copyDirectory(source, destination));
  } else {
    VORLIX_RETURN_IF_ERROR(copyRegularFile(source, destination, st));
  }
  VORLIX_RETURN_IF_ERROR(removeAll(source));
  return resultJSON({{"moved", true}});
}

Result<std::string> copyPath(std::string_view raw_source, std::string_view raw_destination) {
  const std::string source = resolveFilePath(raw_source);
  const std::string destination = resolveFilePath(raw_destination);
  if (samePath(source, destination)) return Error::New("source and destination are the same");
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return pathError("lstat", source, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) {
      VORLIX_RETURN_IF_ERROR(copySymlink(source, destination));
    } else {
      if (sameFile(st, destination)) return Error::New("source and destination are the same");
      VORLIX_RETURN_IF_ERROR(copyRegularFile(source, destination, st));
    }
    return resultJSON({{"copied", true}});
  }
  const std::string real_source = resolvedPath(source, true);
  const std::string real_destination = resolvedPath(destination, true);
  if (real_source == real_destination) return Error::New("source and destination are the same");
  if (pathContains(source, destination) || pathContains(real_source, real_destination)) {
    return Error::New("cannot copy a directory into itself");
  }
  VORLIX_RETURN_IF_ERROR(copyDirectory(source, destination));
  return resultJSON({{"copied", true}});
}

}  // namespace vorlix::files
