// What the fuzz targets share: the input split into parts, a quiet logger,
// scratch directories, and the checks that turn a broken promise into a
// crash the fuzzer reports.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace vorlix::fuzz {

// Separates the parts of an input that feeds several decoders (0x1E, the
// ASCII record separator: it appears in none of the real formats).
inline constexpr char kPartSeparator = '\x1e';

inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Exactly `count` parts; missing ones are empty, the last keeps any further
// separators.
inline std::vector<std::string_view> splitParts(std::string_view input, size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const size_t at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  parts.push_back(input);
  parts.resize(count);
  return parts;
}

// Every part, however many there are.
inline std::vector<std::string_view> splitAll(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = input.find(kPartSeparator);
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return parts;
    input.remove_prefix(at + 1);
  }
}

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define VORLIX_FUZZ_CHECK(cond, detail)                 \
  do {                                                  \
    if (!(cond)) ::vorlix::fuzz::fail(#cond, (detail)); \
  } while (0)

// JSON the agent produces must be JSON the dashboard can read.
inline void checkValidJSON(std::string_view text, const char* what) {
  if (!nlohmann::json::accept(text)) fail(what, text);
}

// Log lines are still formatted, then dropped: the fuzzer's own output
// stays readable and fast. VORLIX_FUZZ_LOG=1 keeps them (reproducing a crash).
inline void quietLog() {
  if (const char* keep = std::getenv("VORLIX_FUZZ_LOG"); keep && *keep == '1') return;
  log::SetSink([](std::string_view line) {
    // Touch the line so the formatting cannot be optimised away.
    if (line.empty()) std::abort();
  });
}

// Removes `name` in `dir` and everything below it, whatever modes a run left
// on the directories and however deep the tree (relative to descriptors, so
// no path grows long).
inline void removeAt(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dir, name, 0);
    return;
  }
  fchmodat(dir, name, 0700, 0);
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* listing = fdopendir(fd)) {
      std::vector<std::string> names;
      while (dirent* entry = readdir(listing)) {
        std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const std::string& n : names) removeAt(dirfd(listing), n.c_str());
      closedir(listing);
    } else {
      close(fd);
    }
  }
  unlinkat(dir, name, AT_REMOVEDIR);
}

inline void removeTree(const std::string& path) { removeAt(AT_FDCWD, path.c_str()); }

// A directory of its own under TMPDIR (or /tmp), its real path; removed
// when the process exits normally.
inline std::string makeScratchBase(const char* tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-fuzz-" + tag + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  char resolved[PATH_MAX];
  if (realpath(pattern.c_str(), resolved) == nullptr) {
    std::perror("realpath");
    std::abort();
  }
  static std::vector<std::string>* bases = [] {
    auto* list = new std::vector<std::string>;
    std::atexit([] {
      for (const std::string& base : *bases) removeTree(base);
    });
    return list;
  }();
  bases->push_back(resolved);
  return resolved;
}

// Writes `content` to `path` whole (creating or truncating it).
inline void writeFile(const std::string& path, std::string_view content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline void makeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
  }
}

}  // namespace vorlix::fuzz
