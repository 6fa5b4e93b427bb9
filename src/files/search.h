// Name and content search under a directory tree.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_writer.h"

namespace vorlix::files {

inline constexpr size_t kSearchHitLimit = 500;
inline constexpr int64_t kMaxSearchFileSize = 10 * 1024 * 1024;
inline constexpr size_t kSearchInitialBuffer = 64 * 1024;
inline constexpr size_t kMaxSearchLine = 1024 * 1024;
inline constexpr size_t kSearchTextBytes = 300;

// One hit. JSON members in this order: "path", "line", "text" (left out
// when empty), "is_dir".
struct searchMatch {
  std::string Path;
  int64_t Line = 0;  // first matching line (from 1) of a content hit; 0 for a name hit
  std::string Text;  // that line as stored, cut to 300 bytes
  bool IsDir = false;
};
void writeSearchMatch(JsonWriter& w, const searchMatch& match);

// The "search" operation: args "query" (required), "content", "path".
// Walks the tree without following links, directories before their
// contents, entries in byte order, and stops at 500 hits. Returns
// {"limited":bool,"matches":[...]}. Errors: "query is required", and the
// error of a root that is missing or cannot be read.
Result<std::string> searchFiles(const nlohmann::json& args);

// The first line of the file at `path` whose lower-cased form contains
// `lowerQuery`. Only regular files of at most 10 MiB are read; lines past
// one longer than 1 MiB are not. Found flag false when there is no hit.
std::pair<searchMatch, bool> matchFileContent(const std::string& path, std::string_view query,
                                              std::string_view lowerQuery);

}  // namespace vorlix::files
