/*
 * Reads, creates, removes and flushes directories with direct system calls. Removal alternates
 * between removeEntryAt, which tries a plain unlink, and removeDirAt, which empties a directory by
 * calling it for each child. Both work from an open parent descriptor and use `full` only for
 * messages and for the paths of children. `first` keeps the earliest error while the remaining
 * siblings are still tried, so a failed removal may have deleted part of the tree.
 */
#include "files/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "files/paths.h"

namespace vorlix::files {
namespace {

// Reads the remaining entries of an open directory.
Error readEntries(int fd, const std::string& path, std::vector<DirEntry>& out) {
  // Aligned because the records read into it are accessed in place as dirent64, which has 64-bit
  // fields.
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("readdirent", path, errno);
    }
    if (n == 0) return Error();
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records differ in length, so d_reclen is the way to the next one; the kernel returns whole
      // records, and the loop ends exactly at n.
      at += d->d_reclen;
      const char* name = d->d_name;
      // Without this, removal would take "." and ".." for children and climb into the parent.
      // Names such as "..." or ".x" pass.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      out.push_back(DirEntry{name, d->d_type});
    }
  }
}

// Gives 0 once the entry is gone, whoever removed it, otherwise an errno value.
int removeEntryAt(int parent, const std::string& name, const std::string& full, Error& first);

// Empties the directory `name` of `parent` and removes it.
int removeDirAt(int parent, const std::string& name, const std::string& full, Error& first) {
  // Another pass follows only when the directory filled up again and no child failed, since a
  // failed child would fail again. There are at most five passes, so a process that keeps adding
  // files cannot hold the loop.
  for (int pass = 0;; ++pass) {
    // O_NOFOLLOW keeps a link put in the directory's place from being opened; the error branch
    // then unlinks the link itself.
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT) return 0;
      if (err == ENOTDIR || err == ELOOP) {
        // Not a directory after all (replaced meanwhile, or the unlink was refused).
        if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
        const int unlink_err = errno;
        if (first.ok()) first = pathError("remove", full, unlink_err);
        return unlink_err;
      }
      if (first.ok()) first = pathError("open", full, err);
      return err;
    }
    // The list is read to its end before anything is removed, so removals cannot disturb the
    // reading position.
    std::vector<DirEntry> entries;
    if (Error err = readEntries(fd.get(), full, entries); !err.ok()) {
      if (first.ok()) first = err;
      return err.errnum();
    }
    bool failed = false;
    for (const DirEntry& entry : entries) {
      if (removeEntryAt(fd.get(), entry.name, joinPath(full, entry.name), first) != 0) {
        failed = true;
      }
    }
    fd.reset();
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    const int err = errno;
    // Entries created while we were emptying it: go round again, a few times.
    if (err == ENOTEMPTY && !failed && pass < 4) continue;
    if (first.ok()) first = pathError("remove", full, err);
    return err;
  }
}

// A file that may not be unlinked takes the long way: unlink gives EPERM, the open in removeDirAt
// gives ENOTDIR, and the second unlink gives EPERM again, which is the error recorded.
int removeEntryAt(int parent, const std::string& name, const std::string& full, Error& first) {
  if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int err = errno;
  if (err != EISDIR && err != EPERM) {
    if (first.ok()) first = pathError("remove", full, err);
    return err;
  }
  // EPERM may also mean a directory on some filesystems; the open tells.
  return removeDirAt(parent, name, full, first);
}

}  // namespace

Result<std::vector<DirEntry>> readOpenDirEntries(int fd, const std::string& path) {
  std::vector<DirEntry> entries;
  VORLIX_RETURN_IF_ERROR(readEntries(fd, path, entries));
  // listFiles relies on this byte order to settle ties in its stable sort.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<DirListing> readDirEntries(const std::string& path, bool nofollow) {
  DirListing listing;
  listing.fd.reset(
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0)));
  if (!listing.fd.valid()) return pathError("open", path, errno);
  Result<std::vector<DirEntry>> entries = readOpenDirEntries(listing.fd.get(), path);
  if (!entries.ok()) return entries.error();
  listing.entries = std::move(*entries);
  return listing;
}

uint32_t tempNameNumber() {
  uint32_t value = 0;
  // With GRND_NONBLOCK the call fails instead of waiting for the kernel's generator to be seeded;
  // clock and counter then take over.
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  // Only uniqueness matters here (the file is created exclusively).
  static std::atomic<uint32_t> counter{0};
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (counter.fetch_add(1) * 2654435761u);
}

Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Walk up to the nearest ancestor that exists, then create downwards.
  std::vector<std::string> missing = {path};
  // With only "/a" present, "/a/b/c" gives j = 5 and the parent "/a/b", which is noted as missing;
  // then j = 3 gives "/a", which exists and ends the walk.
  for (std::string current = path;;) {
    std::string_view p = current;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t j = p.size();
    while (j > 0 && p[j - 1] != '/') --j;
    if (j <= 1) break;  // no parent element, or the parent is "/"
    std::string parent(p.substr(0, j - 1));
    // Any failed stat counts as missing here; the mkdir below then reports the actual error.
    if (stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return pathError("mkdir", parent, ENOTDIR);
      break;
    }
    missing.push_back(parent);
    current = std::move(parent);
  }
  // Runs backwards because the list goes from the innermost directory outwards, and mkdir needs
  // the parent to exist. Directories already made stay when a later one fails.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), perm) != 0) {
      const int err = errno;
      // "a/." and races with another creator end up here.
      if (lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return pathError("mkdir", *it, err);
    }
  }
  return Error();
}

Error removeAll(const std::string& path) {
  // Removing "." would empty the working directory and then fail; the root
  // is never a thing to remove.
  if (path == "." || path.ends_with("/.") || cleanPath(path) == "/") {
    return pathError("remove", path, EINVAL);
  }
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  // Kept because lstat overwrites errno, and the unlink error is the one that explains the
  // failure.
  const int err = errno;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return pathError("remove", path, err);
  }
  if (!S_ISDIR(st.st_mode)) return pathError("remove", path, err);
  const std::string parent = dirName(path);
  UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return pathError("open", parent, errno);
  Error first;
  // The return value is not needed, since failures on the way down are recorded in `first`.
  removeDirAt(parent_fd.get(), baseName(path), path, first);
  return first;
}

Error syncUploadDirectory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return pathError("open", dir, errno);
  // A new or renamed entry is data of the directory, so flushing the file alone need not make its
  // name survive a crash.
  if (fsync(fd.get()) != 0) return pathError("sync", dir, errno);
  // Released first so that the result of close can be checked and the destructor does not close
  // the number again.
  if (::close(fd.release()) != 0) return pathError("close", dir, errno);
  return Error();
}

}  // namespace vorlix::files
