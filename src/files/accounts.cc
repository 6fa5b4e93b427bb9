#include "files/accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/format.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "files/paths.h"

namespace vorlix::files {

struct AccountSnapshot::Table {
  // First line wins, as a top-down scan of the file would find it.
  std::unordered_map<std::string, std::string> name_by_id;  // field 2 -> field 0
  std::unordered_map<std::string, std::string> id_by_name;  // field 0 -> field 2
};

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// Far beyond any real account file; keeps a runaway file out of memory.
constexpr size_t kMaxAccountFile = size_t{64} << 20;

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey keyOf(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size,
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool readAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() >= kMaxAccountFile) return true;
  }
}

// Calls `fn(fields)` for each line that counts, in file order, until it
// returns true.
template <typename Fn>
void forEachAccountLine(std::string_view text, Fn&& fn) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxLine) return;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = TrimUnicodeSpace(line);
    if (line.empty() || line[0] == '#') continue;
    fields.clear();
    for (size_t start = 0;;) {
      const size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fn(fields)) return;
  }
}

struct CachedFile {
  FileKey key;
  std::shared_ptr<const AccountSnapshot::Table> table;
};

struct AccountCache {
  std::mutex mu;
  AccountFilePaths paths;                   // guarded by mu
  std::map<std::string, CachedFile> files;  // guarded by mu
};

AccountCache& cache() {
  static AccountCache* c = new AccountCache();
  return *c;
}

std::shared_ptr<const AccountSnapshot::Table> loadTable(const std::string& path) {
  AccountCache& c = cache();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.files.find(path);
    if (it != c.files.end() && it->second.key == keyOf(st)) return it->second.table;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return nullptr;
  std::string text;
  if (!readAll(fd.get(), text)) return nullptr;
  auto table = std::make_shared<AccountSnapshot::Table>();
  forEachAccountLine(text, [&](const std::vector<std::string_view>& fields) {
    if (fields.size() > 2) {
      table->name_by_id.emplace(fields[2], fields[0]);
      table->id_by_name.emplace(fields[0], fields[2]);
    }
    return false;
  });
  std::lock_guard<std::mutex> lock(c.mu);
  c.files[path] = CachedFile{keyOf(st), table};
  return table;
}

std::pair<std::string, bool> find(const std::shared_ptr<const AccountSnapshot::Table>& table,
                                  const std::unordered_map<std::string, std::string>
                                      AccountSnapshot::Table::*index,
                                  std::string_view key) {
  if (!table) return {"", false};
  const auto& map = (*table).*index;
  auto it = map.find(std::string(TrimUnicodeSpace(key)));
  if (it == map.end()) return {"", false};
  return {it->second, true};
}

}  // namespace

void setAccountFilePaths(AccountFilePaths paths) {
  std::lock_guard<std::mutex> lock(cache().mu);
  cache().paths = std::move(paths);
}

AccountFilePaths accountFilePaths() {
  std::lock_guard<std::mutex> lock(cache().mu);
  return cache().paths;
}

std::pair<std::string, bool> accountField(std::string_view key, const std::string& file,
                                          size_t keyIndex, size_t valueIndex) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !readAll(fd.get(), text)) return {"", false};
  key = TrimUnicodeSpace(key);
  std::pair<std::string, bool> out{"", false};
  forEachAccountLine(text, [&](const std::vector<std::string_view>& fields) {
    if (keyIndex < fields.size() && valueIndex < fields.size() && fields[keyIndex] == key) {
      out = {std::string(fields[valueIndex]), true};
      return true;
    }
    return false;
  });
  return out;
}

std::string AccountSnapshot::userName(int64_t uid) const {
  return find(passwd, &Table::name_by_id, std::to_string(uid)).first;
}
std::string AccountSnapshot::groupName(int64_t gid) const {
  return find(group, &Table::name_by_id, std::to_string(gid)).first;
}
std::pair<std::string, bool> AccountSnapshot::userID(std::string_view name) const {
  return find(passwd, &Table::id_by_name, name);
}
std::pair<std::string, bool> AccountSnapshot::groupID(std::string_view name) const {
  return find(group, &Table::id_by_name, name);
}

AccountSnapshot accountSnapshot() {
  const AccountFilePaths paths = accountFilePaths();
  AccountSnapshot snapshot;
  snapshot.passwd = loadTable(paths.passwd);
  snapshot.group = loadTable(paths.group);
  return snapshot;
}

Ownership fileOwnership(const struct stat& st, const AccountSnapshot& accounts) {
  Ownership out;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.owner = accounts.userName(out.uid);
  out.group = accounts.groupName(out.gid);
  return out;
}

Result<int64_t> resolveUnixAccount(std::string_view text, bool isUser) {
  return resolveUnixAccount(text, isUser, accountSnapshot());
}

Result<int64_t> resolveUnixAccount(std::string_view text, bool isUser,
                                   const AccountSnapshot& accounts) {
  const std::string_view kind = isUser ? "user" : "group";
  text = TrimUnicodeSpace(text);
  if (text.empty() || text == "-") return int64_t{-1};
  if (std::optional<int64_t> id = parseInt64(text)) return *id;
  auto [value, found] = isUser ? accounts.userID(text) : accounts.groupID(text);
  if (!found) return Errorf("unknown %s: %s", kind, text);
  std::optional<int64_t> id = parseInt64(value);
  if (!id) return Errorf("invalid %s id for %s", kind, text);
  return *id;
}

}  // namespace vorlix::files
