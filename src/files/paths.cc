/*
 * Turns path and mode texts into the normal forms the file operations work with, and errno values
 * into errors. cleanPath does the central work: joinPath, dirName and resolveFilePath pass their
 * results through it, so texts that differ only in spelling come out equal. It works on the text
 * alone and never asks the filesystem, so ".." after a symbolic link drops the link's name.
 */
#include "files/paths.h"

#include <cstdlib>
#include <vector>

#include "common/format.h"

namespace vorlix::files {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path, which stay
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view element = path.substr(i, j - i);
    i = j;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only a named element can be popped, never a kept "..": "a/../../b" drops "a", keeps the
      // second ".." and gives "../b", while "/../b" gives "/b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Cleaning runs over the joined text, so ".." in `name` can climb out of `dir`: "/a" with "../b"
// gives "/b".
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so the parent of "/a" is "/" and not an empty text, which would
  // clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string resolveFilePath(std::string_view text) {
  text = TrimUnicodeSpace(text);
  if (text.empty()) return "/";
  const char* home_env = std::getenv("HOME");
  const std::string_view home = home_env ? home_env : "";
  if (!home.empty() && text[0] == '~') {
    if (text.size() == 1) return std::string(home);
    // Other texts starting with "~", such as "~bob/x", are not expanded and stay relative paths.
    if (text[1] == '/' || text[1] == '\\') return joinPath(home, text.substr(2));
  }
  return cleanPath(text);
}

std::string virtualizeFilePath(std::string_view path) { return std::string(path); }

Result<uint32_t> parseMode(std::string_view text) {
  const std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.empty()) return Error::New("mode is required");
  std::string_view digits = trimmed;
  if (digits.substr(0, 2) == "0o") digits.remove_prefix(2);
  uint64_t value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '7') {
      valid = false;
      break;
    }
    value = value * 8 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is:
    // "37777777777" still fits, "40000000000" is refused.
    if (value > UINT32_MAX) {
      valid = false;
      break;
    }
  }
  if (!valid) return Errorf("invalid octal mode: %s", trimmed);
  return static_cast<uint32_t>(value);
}

Error pathError(std::string_view call, std::string_view path, int errnum) {
  std::string what;
  what.reserve(call.size() + 1 + path.size());
  what.append(call).append(" ").append(path);
  return Error::FromErrno(errnum, what);
}

Error linkError(std::string_view call, std::string_view old_path, std::string_view new_path,
                int errnum) {
  std::string what;
  what.append(call).append(" ").append(old_path).append(" ").append(new_path);
  return Error::FromErrno(errnum, what);
}

}  // namespace vorlix::files
