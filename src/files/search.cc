#include "files/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/unique_fd.h"
#include "files/args.h"
#include "files/fs_util.h"
#include "files/paths.h"
#include "files/text_case.h"

namespace vorlix::files {
namespace {

// The lower-cased query and what decides how lines are matched against it.
struct ContentQuery {
  std::string lower;
  // An ASCII query is found in the raw bytes ignoring ASCII case, which is
  // exact as long as no character that lowers into ASCII is around.
  bool ascii = true;
  std::vector<std::string> folding_into_query;  // such characters, where the query needs them
  bool has_line_feed = false;                   // never found: lines hold none
};

ContentQuery makeContentQuery(std::string_view lower) {
  ContentQuery q;
  q.lower = std::string(lower);
  q.ascii = std::all_of(lower.begin(), lower.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  q.has_line_feed = lower.find('\n') != std::string_view::npos;
  if (q.ascii) {
    for (const FoldsToAscii& fold : charactersFoldingToAscii()) {
      if (lower.find(fold.lower) != std::string_view::npos) {
        q.folding_into_query.push_back(fold.encoding);
      }
    }
  }
  return q;
}

struct LineHit {
  size_t line_start;
  size_t content_end;  // after dropping a carriage return before the line feed
};

// The line [start, end) of `region` without a final carriage return.
size_t contentEnd(std::string_view region, size_t start, size_t end) {
  return end > start && region[end - 1] == '\r' ? end - 1 : end;
}

// The first line of `region` (whole lines; the last one may lack its line
// feed only at the end of the file) that holds the query.
std::optional<LineHit> findInRegion(std::string_view region, const ContentQuery& q) {
  const char* base = region.data();
  bool slow = !q.ascii;
  for (const std::string& special : q.folding_into_query) {
    if (!slow && containsBytes(region, special)) slow = true;
  }
  if (!slow) {
    for (size_t pos = 0; pos < region.size();) {
      const size_t p = findAsciiFold(region, q.lower, pos);
      if (p == std::string_view::npos) return std::nullopt;
      const void* lf_before = p > 0 ? memrchr(base, '\n', p) : nullptr;
      const size_t start = lf_before ? static_cast<const char*>(lf_before) - base + 1 : 0;
      const void* lf_after = memchr(base + p, '\n', region.size() - p);
      const size_t end = lf_after ? static_cast<const char*>(lf_after) - base : region.size();
      const size_t content_end = contentEnd(region, start, end);
      if (p + q.lower.size() <= content_end) return LineHit{start, content_end};
      pos = end + 1;  // the match took in the dropped carriage return
    }
    return std::nullopt;
  }
  for (size_t start = 0; start < region.size();) {
    const void* lf = memchr(base + start, '\n', region.size() - start);
    const size_t end = lf ? static_cast<const char*>(lf) - base : region.size();
    const size_t content_end = contentEnd(region, start, end);
    if (lowerText(region.substr(start, content_end - start)).find(q.lower) != std::string::npos) {
      return LineHit{start, content_end};
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Scans an open regular file line by line for the first line with the
// query. `buffer` is scratch space kept across files.
std::optional<searchMatch> scanOpenFile(int fd, const std::string& path, const ContentQuery& q,
                                        std::vector<char>& buffer) {
  if (q.has_line_feed) return std::nullopt;
  if (buffer.size() < kSearchInitialBuffer) buffer.resize(kSearchInitialBuffer);
  // One line and its line feed fit in the largest buffer; a longer line ends the scan.
  constexpr size_t kMaxBuffer = kMaxSearchLine + 1;
  size_t start = 0, end = 0;
  int64_t lines_before = 0;
  size_t total = 0;
  bool eof = false;
  for (;;) {
    if (end == buffer.size()) {
      if (start > 0) {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
      } else if (buffer.size() < kMaxBuffer) {
        buffer.resize(std::min(buffer.size() * 2, kMaxBuffer));
      } else {
        return std::nullopt;
      }
      start = 0;
    }
    const size_t new_from = end;
    // A file that grows while it is read is still read only up to the limit.
    const size_t allowed = static_cast<size_t>(kMaxSearchFileSize) - total;
    const size_t want = std::min(buffer.size() - end, allowed);
    ssize_t n = 0;
    if (want == 0) {
      eof = true;
    } else {
      do {
        n = read(fd, buffer.data() + end, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::nullopt;
      if (n == 0) eof = true;
    }
    end += static_cast<size_t>(n);
    total += static_cast<size_t>(n);

    size_t region_end = end;
    if (!eof) {
      // Only the new bytes can hold a line feed: all before them was scanned.
      const void* lf = memrchr(buffer.data() + new_from, '\n', end - new_from);
      if (lf == nullptr) continue;
      region_end = static_cast<const char*>(lf) - buffer.data() + 1;
    }
    if (region_end > start) {
      const std::string_view region(buffer.data() + start, region_end - start);
      if (std::optional<LineHit> hit = findInRegion(region, q)) {
        // The last line of a file may lack its line feed, and so the length check.
        const bool unterminated = region.find('\n', hit->line_start) == std::string::npos;
        if (unterminated && region.size() - hit->line_start > kMaxSearchLine) return std::nullopt;
        searchMatch match;
        match.Path = path;
        match.Line = lines_before +
                     static_cast<int64_t>(countLineFeeds(region.substr(0, hit->line_start))) + 1;
        match.Text = std::string(region.substr(
            hit->line_start, std::min(hit->content_end - hit->line_start, kSearchTextBytes)));
        return match;
      }
      lines_before += static_cast<int64_t>(countLineFeeds(region));
      start = region_end;
    }
    if (eof) return std::nullopt;
  }
}

// Opened without blocking (a FIFO swapped in would otherwise hang the
// open) and checked after opening, so only a regular file within the size
// limit is ever read.
UniqueFd openForScan(const std::string& path, bool follow, const struct stat* expected) {
  UniqueFd fd(open(path.c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSearchFileSize ||
      (expected != nullptr && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))) {
    fd.reset();
  }
  return fd;
}

class SearchWalk {
 public:
  SearchWalk(std::string_view lower_query, bool content)
      : query_(makeContentQuery(lower_query)), content_(content) {}

  Error Run(const std::string& root) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) return pathError("lstat", root, errno);
    const unsigned char type = typeOf(st.st_mode);
    visit(root, baseName(root), type);
    if (type == DT_DIR) return walkDir(root, /*is_root=*/true);
    return Error();
  }

  std::string ResultJSON() const {
    JsonWriter w;
    w.BeginObject().Key("limited").Bool(hits_.size() >= kSearchHitLimit).Key("matches");
    w.BeginArray();
    for (const searchMatch& hit : hits_) writeSearchMatch(w, hit);
    w.EndArray().EndObject();
    return w.take();
  }

 private:
  static unsigned char typeOf(mode_t mode) {
    switch (mode & S_IFMT) {
      case S_IFDIR: return DT_DIR;
      case S_IFLNK: return DT_LNK;
      case S_IFREG: return DT_REG;
      case S_IFIFO: return DT_FIFO;
      case S_IFCHR: return DT_CHR;
      case S_IFBLK: return DT_BLK;
      case S_IFSOCK: return DT_SOCK;
      default: return DT_UNKNOWN;
    }
  }

  bool full() const { return hits_.size() >= kSearchHitLimit; }

  void visit(const std::string& path, std::string_view name, unsigned char type) {
    if (!content_) {
      if (lowerText(name).find(query_.lower) != std::string::npos) {
        hits_.push_back(searchMatch{virtualizeFilePath(path), 0, "", type == DT_DIR});
      }
      return;
    }
    // Only regular files are read: devices, FIFOs and sockets can block or never end.
    if (type != DT_REG) return;
    UniqueFd fd = openForScan(path, /*follow=*/false, nullptr);
    if (!fd.valid()) return;
    if (std::optional<searchMatch> hit = scanOpenFile(fd.get(), path, query_, buffer_)) {
      if (hit->Line > 0) hits_.push_back(std::move(*hit));
    }
  }

  Error walkDir(const std::string& path, bool is_root) {
    Result<DirListing> listing = readDirEntries(path, /*nofollow=*/true);
    if (!listing.ok()) return is_root ? listing.error() : Error();
    // No descriptor is held across the descent, however deep the tree.
    listing->fd.reset();
    for (const DirEntry& entry : listing->entries) {
      if (full()) return Error();
      const std::string child = joinPath(path, entry.name);
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) continue;
        type = typeOf(st.st_mode);
      }
      visit(child, entry.name, type);
      if (type == DT_DIR) {
        (void)walkDir(child, false);  // unreadable below the root: skipped
      }
    }
    return Error();
  }

  ContentQuery query_;
  bool content_;
  std::vector<searchMatch> hits_;
  std::vector<char> buffer_;
};

}  // namespace

void writeSearchMatch(JsonWriter& w, const searchMatch& match) {
  w.BeginObject();
  w.Key("path").String(match.Path);
  w.Key("line").Int(match.Line);
  if (!match.Text.empty()) w.Key("text").String(match.Text);
  w.Key("is_dir").Bool(match.IsDir);
  w.EndObject();
}

Result<std::string> searchFiles(const nlohmann::json& args) {
  const std::string query = argString(args, "query");
  const bool content = argBool(args, "content");
  if (query.empty()) return Error::New("query is required");
  const std::string root = resolveFilePath(argString(args, "path"));
  SearchWalk walk(lowerText(query), content);
  VORLIX_RETURN_IF_ERROR(walk.Run(root));
  return walk.ResultJSON();
}

std::pair<searchMatch, bool> matchFileContent(const std::string& path, std::string_view query,
                                              std::string_view lowerQuery) {
  (void)query;  // the lower-cased form is what lines are compared with
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSearchFileSize) {
    return {searchMatch{}, false};
  }
  UniqueFd fd = openForScan(path, /*follow=*/true, &st);
  if (!fd.valid()) return {searchMatch{}, false};
  std::vector<char> buffer;
  std::optional<searchMatch> hit =
      scanOpenFile(fd.get(), path, makeContentQuery(lowerQuery), buffer);
  if (!hit) return {searchMatch{}, false};
  return {std::move(*hit), true};
}

}  // namespace vorlix::files
