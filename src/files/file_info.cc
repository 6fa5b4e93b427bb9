/*
 * Turns the status of a filesystem object into a fileInfo record, and the record into JSON.
 * describeFileAt does the central work: it stats an entry relative to an open directory, fills the
 * record and, for a link, reads the link text and then fills the same fields again from the
 * target. describeFile takes the same way for a plain path with a fresh account snapshot, while a
 * caller with many entries passes one snapshot for them all.
 */
#include "files/file_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "common/format.h"
#include "files/paths.h"

namespace vorlix::files {
namespace {

TimePoint timeOf(const struct timespec& ts) {
  // A time_point in nanoseconds spans 1678..2262; clamp what lies beyond.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // kMaxSeconds is 9223372035, one less than the whole seconds that fit in 64-bit nanoseconds, so
  // adding up to 999999999 ns below cannot overflow.
  int64_t secs = ts.tv_sec;
  if (secs > kMaxSeconds) secs = kMaxSeconds;
  if (secs < -kMaxSeconds) secs = -kMaxSeconds;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + ts.tv_nsec)));
}

// Runs twice for a link, the second time over the first values; Name, Path, IsSymlink and Target
// are left alone.
void fillFromStat(fileInfo& info, const struct stat& st, const AccountSnapshot& accounts) {
  info.IsDir = S_ISDIR(st.st_mode);
  info.Size = st.st_size;
  info.Mode = formatFileMode(st.st_mode);
  info.ModeOctal = formatModeOctal(st.st_mode);
  Ownership own = fileOwnership(st, accounts);
  info.UID = own.uid;
  info.GID = own.gid;
  info.Owner = std::move(own.owner);
  info.Group = std::move(own.group);
  info.ModifiedAt = timeOf(st.st_mtim);
}

// The link text, or false when it cannot be read.
bool readLinkAt(int dirfd, const char* name, off_t size_hint, std::string& out) {
  // One byte more than the length lstat gave: readlinkat does not report a cut text, so only a
  // result shorter than the buffer is known to be whole. A 10-byte link gets 11 bytes, and n = 10
  // passes. Size 0, as links in /proc report, starts at 256.
  size_t size = size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256;
  for (;;) {
    out.resize(size);
    const ssize_t n = readlinkat(dirfd, name, out.data(), size);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    if (size >= (size_t{1} << 20)) return false;
    size *= 2;  // the link changed since the lstat
  }
}

}  // namespace

void writeFileInfo(JsonWriter& w, const fileInfo& info) {
  w.BeginObject();
  w.Key("name").String(info.Name);
  w.Key("path").String(info.Path);
  w.Key("is_dir").Bool(info.IsDir);
  w.Key("is_symlink").Bool(info.IsSymlink);
  w.Key("size").Int(info.Size);
  w.Key("mode").String(info.Mode);
  w.Key("mode_octal").String(info.ModeOctal);
  w.Key("uid").Int(info.UID);
  w.Key("gid").Int(info.GID);
  w.Key("owner").String(info.Owner);
  w.Key("group").String(info.Group);
  w.Key("modified_at").String(FormatRFC3339Nano(info.ModifiedAt, /*utc=*/true));
  if (!info.Target.empty()) w.Key("target").String(info.Target);
  w.EndObject();
}

std::string fileInfoJSON(const fileInfo& info) {
  JsonWriter w;
  writeFileInfo(w, info);
  return w.take();
}

std::string formatFileMode(mode_t mode) {
  std::string out;
  out.reserve(14);
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRWX[] = "rwxrwxrwx";
  // The mask moves from the owner's read bit to the others' execute bit: 0644 has bits 0, 1, 3 and
  // 6 set and gives "rw-r--r--".
  for (int bit = 0; bit < 9; ++bit) {
    out += (mode & (0400 >> bit)) ? kRWX[bit] : '-';
  }
  return out;
}

std::string formatModeOctal(mode_t mode) {
  return Format("%04o", static_cast<unsigned>(mode & 0777));
}

Result<fileInfo> describeFileAt(int dirfd, const char* name, const std::string& path,
                                bool isSymlink, const AccountSnapshot& accounts) {
  struct stat st;
  if (fstatat(dirfd, name, &st, isSymlink ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return pathError(isSymlink ? "lstat" : "stat", path, errno);
  }
  fileInfo info;
  info.Name = baseName(path);
  info.Path = path;
  info.IsSymlink = isSymlink;
  fillFromStat(info, st, accounts);
  if (isSymlink) {
    std::string target;
    // The type is tested again because the entry may have been replaced since the caller looked.
    if (S_ISLNK(st.st_mode) && readLinkAt(dirfd, name, st.st_size, target)) {
      info.Target = std::move(target);
      struct stat followed;
      // For a dangling link this stat fails and the link's own values from the first fill remain.
      if (fstatat(dirfd, name, &followed, 0) == 0) fillFromStat(info, followed, accounts);
    }
  }
  return info;
}

Result<fileInfo> describeFile(const std::string& path, bool isSymlink) {
  return describeFileAt(AT_FDCWD, path.c_str(), path, isSymlink, accountSnapshot());
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace vorlix::files
