/*
 * Carries out directory listing and edits of single objects: each handler resolves its path, makes
 * the system calls and returns JSON or an error. createFile and replaceFile share one pattern, so
 * that a target is swapped in one step: they work on a temporary file, set its bits through the
 * descriptor, rename it over the target and flush the directory, with the bits chosen by
 * replacementPermissions. listFiles and chownPath take one account snapshot per call, so the names
 * in a reply agree with each other.
 */
#include "files/fs_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/json_writer.h"
#include "common/unique_fd.h"
#include "files/accounts.h"
#include "files/args.h"
#include "files/file_info.h"
#include "files/fs_util.h"
#include "files/paths.h"
#include "files/text_case.h"

namespace vorlix::files {
namespace {

// A new empty file named ".vorlix-empty-<number>" in `dir`, created
// exclusively with 0600.
Result<std::pair<UniqueFd, std::string>> createEmptyTemp(const std::string& dir) {
  int err = 0;
  std::string path;
  // Only a name already taken is worth another number; an error such as EACCES would come back for
  // each name and ends the loop. After 10000 collisions the caller gets EEXIST for the last path
  // tried.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = joinPath(dir, ".vorlix-empty-" + std::to_string(tempNameNumber()));
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) return std::make_pair(std::move(fd), path);
    err = errno;
    if (err != EEXIST) break;
  }
  return pathError("open", path, err);
}

}  // namespace

Result<std::string> listFiles(std::string_view raw_path) {
  const std::string path = resolveFilePath(raw_path);
  Result<DirListing> listing = readDirEntries(path);
  if (!listing.ok()) return listing.error();
  const AccountSnapshot accounts = accountSnapshot();

  // Holds the lowered name beside the record so that it is computed once per entry, not in each
  // comparison of the sort.
  struct Described {
    fileInfo info;
    std::string lower_name;
  };
  std::vector<Described> items;
  items.reserve(listing->entries.size());
  for (const DirEntry& entry : listing->entries) {
    bool link = entry.type == DT_LNK;
    // Some filesystems give no type with the entry, so it takes a stat of the entry itself to tell
    // whether it is a link.
    if (entry.type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(listing->fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      link = S_ISLNK(st.st_mode);
    }
    // Looked up through the open directory, so the entries stay those of the directory that was
    // read even if its path is renamed meanwhile; the joined path is for the report.
    Result<fileInfo> info = describeFileAt(listing->fd.get(), entry.name.c_str(),
                                           joinPath(path, entry.name), link, accounts);
    if (!info.ok()) continue;  // gone meanwhile, or not ours to see
    items.push_back(Described{std::move(*info), lowerText(entry.name)});
  }
  // Entries arrive in byte order of their names, so a stable sort keeps
  // that order among names equal after lowering.
  std::stable_sort(items.begin(), items.end(), [](const Described& a, const Described& b) {
    // IsDir of a link is that of its target, so a dangling link sorts with the files. A directory
    // "zoo" comes first, then "a.txt", then "B.txt".
    if (a.info.IsDir != b.info.IsDir) return a.info.IsDir;
    return a.lower_name < b.lower_name;
  });
  JsonWriter w;
  w.BeginArray();
  for (const Described& item : items) writeFileInfo(w, item.info);
  w.EndArray();
  return w.take();
}

Result<std::string> statFile(std::string_view raw_path) {
  const std::string path = resolveFilePath(raw_path);
  Result<fileInfo> info = describeFile(path, isSymlink(path));
  if (!info.ok()) return info.error();
  return fileInfoJSON(*info);
}

Result<std::string> listFilesystemRoots() {
  Result<fileInfo> info = describeFile("/", false);
  if (!info.ok()) return info.error();
  info->Name = "/";
  JsonWriter w;
  w.BeginArray();
  writeFileInfo(w, *info);
  w.EndArray();
  return w.take();
}

Result<mode_t> replacementPermissions(const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    // stat follows links, so a link to a file passes on its target's bits, and a dangling one
    // counts as a new file.
    if (errno == ENOENT) return mode_t{0644};
    return pathError("stat", target, errno);
  }
  // Also refuses a link to a directory, although rename would replace the link itself rather than
  // follow it.
  if (S_ISDIR(st.st_mode)) return Error::New("cannot replace a directory with a file");
  return static_cast<mode_t>(st.st_mode & 0777);
}

Result<std::string> createFile(std::string_view raw_path) {
  const std::string path = resolveFilePath(raw_path);
  if (path == "/" || path == ".") return Error::New("file path is required");
  const std::string dir = dirName(path);
  VORLIX_RETURN_IF_ERROR(mkdirAll(dir, 0755));
  // Settled before the temporary file exists, so a refused target leaves none to clean up.
  Result<mode_t> perm = replacementPermissions(path);
  if (!perm.ok()) return perm.error();

  auto temp = createEmptyTemp(dir);
  if (!temp.ok()) return temp.error();
  auto& [fd, temp_path] = *temp;
  Error err;
  // The bits are set here and not at creation because open applies the umask: under 077, 0644
  // would become 0600.
  if (fchmod(fd.get(), *perm) != 0) {
    err = pathError("chmod", temp_path, errno);
  } else if (::close(fd.release()) != 0) {
    err = pathError("close", temp_path, errno);
  } else if (rename(temp_path.c_str(), path.c_str()) != 0) {
    err = linkError("rename", temp_path, path, errno);
  } else {
    // The rename is done by now, so a failed flush returns at once: temp_path is gone, and the new
    // file is in place despite the error.
    VORLIX_RETURN_IF_ERROR(syncUploadDirectory(dir));
    return resultJSON({{"created", true}, {"size", 0}});
  }
  // Closes the descriptor only after a failed fchmod; on the other ways here release() has already
  // given it up and this does nothing.
  fd.reset();
  unlink(temp_path.c_str());
  return err;
}

// The descriptor stays with the caller, and so does the removal of `temp_path` when a step before
// the rename fails. An error from the flush comes after the rename, when the target has already
// been replaced. Both paths must lie on one filesystem, or rename fails with EXDEV.
Error replaceFile(int temp_fd, const std::string& temp_path, const std::string& target) {
  const std::string dir = dirName(target);
  VORLIX_RETURN_IF_ERROR(mkdirAll(dir, 0755));
  Result<mode_t> perm = replacementPermissions(target);
  if (!perm.ok()) return perm.error();
  if (fchmod(temp_fd, *perm) != 0) return pathError("chmod", temp_path, errno);
  if (rename(temp_path.c_str(), target.c_str()) != 0) {
    return linkError("rename", temp_path, target, errno);
  }
  return syncUploadDirectory(dir);
}

Result<std::string> mkdir(std::string_view raw_path, std::string_view mode_text) {
  const std::string path = resolveFilePath(raw_path);
  uint32_t mode = 0755;
  if (!TrimUnicodeSpace(mode_text).empty()) {
    Result<uint32_t> parsed = parseMode(mode_text);
    if (!parsed.ok()) return parsed.error();
    mode = *parsed;
  }
  // New directories get these bits less the umask; a directory that already exists counts as
  // success and keeps its mode.
  VORLIX_RETURN_IF_ERROR(mkdirAll(path, static_cast<mode_t>(mode & 0777)));
  return resultJSON({{"created", true}});
}

Result<std::string> deletePath(std::string_view raw_path) {
  const std::string path = resolveFilePath(raw_path);
  // cleanPath too: "~" becomes HOME as it is set, which may be "//".
  if (path.empty() || cleanPath(path) == "/") {
    return Error::New("refusing to delete a filesystem root");
  }
  struct stat st;
  // removeAll takes a missing path as done, so this check is what makes deleting one an error.
  // lstat does not follow links, so a dangling link can still be deleted.
  if (lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  VORLIX_RETURN_IF_ERROR(removeAll(path));
  return resultJSON({{"deleted", true}});
}

Result<std::string> chmodPath(std::string_view raw_path, std::string_view mode_text) {
  const std::string path = resolveFilePath(raw_path);
  Result<uint32_t> mode = parseMode(mode_text);
  if (!mode.ok()) return mode.error();
  if (chmod(path.c_str(), static_cast<mode_t>(*mode & 0777)) != 0) {
    return pathError("chmod", path, errno);
  }
  return resultJSON({{"mode", Format("%04o", *mode)}});
}

Error changeOwnership(const std::string& path, int64_t uid, int64_t gid) {
  // The kernel takes 32-bit ids: anything else would be cut to another id
  // (4294967296 to root) while the result reported the number sent.
  constexpr int64_t kMaxID = 0xFFFFFFFE;
  // 4294967295 is refused because in 32 bits it equals -1, which chown reads as "leave unchanged".
  if (uid < -1 || uid > kMaxID || gid < -1 || gid > kMaxID) {
    return pathError("chown", path, EINVAL);
  }
  const uid_t u = uid < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(uid);
  const gid_t g = gid < 0 ? static_cast<gid_t>(-1) : static_cast<gid_t>(gid);
  while (chown(path.c_str(), u, g) != 0) {
    if (errno != EINTR) return pathError("chown", path, errno);
  }
  return Error();
}

Result<std::string> chownPath(const nlohmann::json& args) {
  const std::string path = resolveFilePath(argString(args, "path"));
  const AccountSnapshot accounts = accountSnapshot();
  // Only a number sets an id: a null or a text (digits in quotes) would
  // otherwise read as 0 and hand the file to root.
  int64_t uid = argIsNumber(args, "uid") ? argInt64(args, "uid") : -1;
  // A non-empty name wins over the number: "uid" 5 with "owner" "12" gives 12, and "owner" "-"
  // gives -1.
  if (std::string owner = argString(args, "owner"); !owner.empty()) {
    Result<int64_t> id = resolveUnixAccount(owner, true, accounts);
    if (!id.ok()) return id.error();
    uid = *id;
  }
  int64_t gid = argIsNumber(args, "gid") ? argInt64(args, "gid") : -1;
  if (std::string group = argString(args, "group"); !group.empty()) {
    Result<int64_t> id = resolveUnixAccount(group, false, accounts);
    if (!id.ok()) return id.error();
    gid = *id;
  }
  // Both ids are resolved before this one call, so an unknown group leaves the owner untouched
  // too.
  VORLIX_RETURN_IF_ERROR(changeOwnership(path, uid, gid));
  return resultJSON({{"gid", gid}, {"uid", uid}});
}

}  // namespace vorlix::files
