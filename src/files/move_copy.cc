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

// Where a copy puts one object: a name in an open directory, and the path
// that names it in messages. Everything below works on the descriptor, so a
// directory of the path swapped for a link meanwhile leads nowhere else.
struct Place {
  int dir;
  const std::string& name;
  const std::string& path;
};

// The directory `path` lies in, as an anchor for *at calls only: that needs
// no right to read it.
Result<UniqueFd> openDirOf(const std::string& path) {
  const std::string dir = dirName(path);
  UniqueFd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", dir, errno);
  return fd;
}

Result<std::string> readLinkAt(int dir, const std::string& name, const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return pathError("readlink", path, errno);
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

Error symlinkAt(const std::string& text, const Place& to) {
  struct stat st;
  if (fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode))
      return Error::New("cannot replace destination directory with a symlink");
    if (unlinkat(to.dir, to.name.c_str(), 0) != 0 && errno != ENOENT) {
      return pathError("remove", to.path, errno);
    }
  } else if (errno != ENOENT) {
    return pathError("lstat", to.path, errno);
  }
  while (symlinkat(text.c_str(), to.dir, to.name.c_str()) != 0) {
    if (errno != EINTR) return linkError("symlink", text, to.path, errno);
  }
  return Error();
}

// The content of `in` (whose status is `status`) goes into a file the copy
// creates itself, so nothing at the target, a link included, is ever
// written through: where the name holds nothing, the file is created there
// exclusively (which never follows a link, dangling or not); otherwise it is
// written under a temporary name beside the target and renamed over it.
Error writeFileAt(int in, const struct stat& status, const std::string& source, const Place& to) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // A directory is reported as opening it for writing would. Any failure of
  // this look shows again when the file is created.
  struct stat existing;
  const bool taken = fstatat(to.dir, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && S_ISDIR(existing.st_mode)) return pathError("open", to.path, EISDIR);
  std::string name = to.name;
  UniqueFd out;
  if (!taken) out.reset(openat(to.dir, name.c_str(), kCreate, 0600));
  for (int attempt = 0; attempt < 10000 && !out.valid(); ++attempt) {
    if (attempt > 0 && errno != EEXIST) break;
    name = ".vorlix-copy-" + std::to_string(tempNameNumber());
    out.reset(openat(to.dir, name.c_str(), kCreate, 0600));
  }
  // Reported on the target: a temporary name means nothing to the operator.
  if (!out.valid()) return pathError("open", to.path, errno);
  const bool temporary = name != to.name;
  auto discard = [&] { unlinkat(to.dir, name.c_str(), 0); };

  if (Error err = copyContent(in, out.get(), source, to.path); !err.ok()) {
    out.reset();
    discard();
    return err;
  }
  // Through the descriptor, so the mask does not matter.
  const mode_t perm = status.st_mode & 0777;
  Error err;
  if (fchmod(out.get(), perm) != 0) {
    err = pathError("chmod", to.path, errno);
  } else {
    err = setTimes(out.get(), to.path, status);
  }
  if (::close(out.release()) != 0) {
    const int close_err = errno;
    discard();
    return pathError("close", to.path, close_err);
  }
  if (temporary && renameat(to.dir, name.c_str(), to.dir, to.name.c_str()) != 0) {
    const int rename_err = errno;
    discard();
    return linkError("rename", joinPath(dirName(to.path), name), to.path, rename_err);
  }
  return err;
}

// Opens the source file `name` of `dir` without following a link swapped in
// for it, and copies it.
Error copyFileAt(int dir, const std::string& name, const std::string& source,
                 const struct stat& status, const Place& to) {
  if (!S_ISREG(status.st_mode)) return refuseSpecial(source);
  // O_NONBLOCK: should a pipe have taken the file's place, opening it must not hang.
  UniqueFd in(openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!in.valid()) return pathError("open", source, errno);
  struct stat opened;
  if (fstat(in.get(), &opened) != 0) return pathError("stat", source, errno);
  if (!S_ISREG(opened.st_mode)) return refuseSpecial(source);
  return writeFileAt(in.get(), opened, source, to);
}

// The directory at `to`, created with `perm` if missing, and opened without
// following a link: a link or any other non-directory there is "not a
// directory", as a file there always was.
Result<UniqueFd> openTargetDir(const Place& to, mode_t perm) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(openat(to.dir, to.name.c_str(), kFlags));
  if (!fd.valid() && errno == ENOENT) {
    // Open to its owner until the caller sets `perm`, which may shut us out.
    if (mkdirat(to.dir, to.name.c_str(), perm | S_IRWXU) != 0 && errno != EEXIST) {
      return pathError("mkdir", to.path, errno);
    }
    fd.reset(openat(to.dir, to.name.c_str(), kFlags));
  }
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return pathError("mkdir", to.path, ENOTDIR);
    return pathError("open", to.path, errno);
  }
  return fd;
}

Error copyEntries(int source_dir, const std::string& source, int target_dir,
                  const std::string& target);

// One object met by the walk of copyDirectory: `name` in the source
// directory `dir`, whose status is `st`, copied to `to`.
Error copyObjectAt(int dir, const std::string& name, const std::string& source,
                   const struct stat& st, const Place& to) {
  if (S_ISLNK(st.st_mode)) {
    Result<std::string> text = readLinkAt(dir, name, source);
    if (!text.ok()) return text.error();
    return symlinkAt(*text, to);
  }
  if (!S_ISDIR(st.st_mode)) return copyFileAt(dir, name, source, st, to);
  const mode_t perm = st.st_mode & 0777;
  Result<UniqueFd> out = openTargetDir(to, perm);
  if (!out.ok()) return out.error();
  if (fchmod(out->get(), perm) != 0) return pathError("chmod", to.path, errno);
  VORLIX_RETURN_IF_ERROR(setTimes(out->get(), to.path, st));
  UniqueFd in(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return pathError("open", source, errno);
  return copyEntries(in.get(), source, out->get(), to.path);
}

Error copyEntries(int source_dir, const std::string& source, int target_dir,
                  const std::string& target) {
  Result<std::vector<DirEntry>> entries = readOpenDirEntries(source_dir, source);
  if (!entries.ok()) return entries.error();
  for (const DirEntry& entry : *entries) {
    const std::string child = joinPath(source, entry.name);
    struct stat st;
    if (fstatat(source_dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return pathError("lstat", child, errno);
    }
    const std::string child_target = joinPath(target, entry.name);
    VORLIX_RETURN_IF_ERROR(copyObjectAt(source_dir, entry.name, child, st,
                                        Place{target_dir, entry.name, child_target}));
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
  const std::string name = baseName(target);
  Result<std::string> text = readLinkAt(AT_FDCWD, source, source);
  if (!text.ok()) return text.error();
  VORLIX_RETURN_IF_ERROR(mkdirAll(dirName(target), 0755));
  Result<UniqueFd> dir = openDirOf(target);
  if (!dir.ok()) return dir.error();
  return symlinkAt(*text, Place{dir->get(), name, target});
}

Error copyRegularFile(const std::string& source, const std::string& target,
                      const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return refuseSpecial(source);
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!in.valid()) return pathError("open", source, errno);
  struct stat opened;
  if (fstat(in.get(), &opened) != 0) return pathError("stat", source, errno);
  if (!S_ISREG(opened.st_mode)) return refuseSpecial(source);
  VORLIX_RETURN_IF_ERROR(mkdirAll(dirName(target), 0755));
  Result<UniqueFd> dir = openDirOf(target);
  if (!dir.ok()) return dir.error();
  const std::string name = baseName(target);
  return writeFileAt(in.get(), opened, source, Place{dir->get(), name, target});
}

Error copyDirectory(const std::string& source_root, const std::string& destination_root) {
  struct stat st;
  if (lstat(source_root.c_str(), &st) != 0) return pathError("lstat", source_root, errno);
  if (S_ISLNK(st.st_mode)) return copySymlink(source_root, destination_root);
  if (!S_ISDIR(st.st_mode)) return copyRegularFile(source_root, destination_root, st);
  // Missing ancestors get the directory's own bits, as they always did.
  VORLIX_RETURN_IF_ERROR(mkdirAll(dirName(destination_root), st.st_mode & 0777));
  Result<UniqueFd> dir = openDirOf(destination_root);
  if (!dir.ok()) return dir.error();
  const std::string name = baseName(destination_root);
  return copyObjectAt(AT_FDCWD, source_root, source_root, st,
                      Place{dir->get(), name, destination_root});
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
