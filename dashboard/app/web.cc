/*
 * Patterns and request paths are cut up by the same Segments function, and Find walks the entries
 * in the order added until one fits. HTTP and socket routes share one list, told apart by an empty
 * method. A Match points into that list, so adding a route afterwards may leave its pointers
 * dangling.
 */
#include "dashboard/app/web.h"

namespace vorlix::dashboard::web {
namespace {

// "/a/b/" -> {"a", "b"}; an empty segment in the middle stays, so "//x"
// cannot match "/{id}".
std::vector<std::string> Segments(std::string_view path) {
  // One slash is dropped at each end, so "/a" and "/a/" are the same, "/" gives no segments and
  // "//x" gives {"", "x"}.
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "{}" has no name to store a value under and counts as literal text.
bool IsParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::Add(std::string method, std::string pattern, Route route) {
  entries_.push_back({std::move(method), Segments(pattern), std::move(route), {}});
}

void Router::AddSocket(std::string pattern, SocketRoute route) {
  entries_.push_back({{}, Segments(pattern), {}, std::move(route)});
}

Router::Match Router::Find(std::string_view method, std::string_view path, bool upgrade) const {
  Match match;
  const std::vector<std::string> segments = Segments(path);
  for (const Entry& entry : entries_) {
    if (entry.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool fits = true;
    for (size_t i = 0; i < segments.size() && fits; ++i) {
      const std::string& want = entry.segments[i];
      if (IsParam(want)) {
        // Decoding comes after splitting, so an encoded slash stays inside its parameter: "a%2Fb"
        // arrives as "a/b". A value that is empty or badly encoded only rules out this entry;
        // later ones are still tried.
        Result<std::string> decoded = PercentDecode(segments[i], false);
        fits = decoded.ok() && !decoded->empty();
        if (fits) params[want.substr(1, want.size() - 2)] = std::move(*decoded);
      } else {
        fits = want == segments[i];
      }
    }
    if (!fits) continue;
    // Set before the method is compared, so that a known path asked for with the wrong method can
    // be told from an unknown one.
    match.path_known = true;
    const bool is_socket = entry.method.empty();
    if (is_socket != upgrade || (!is_socket && entry.method != method)) continue;
    match.route = is_socket ? nullptr : &entry.route;
    match.socket = is_socket ? &entry.socket : nullptr;
    match.params = std::move(params);
    return match;
  }
  return match;
}

std::vector<Router::Listed> Router::List() const {
  std::vector<Listed> out;
  for (const Entry& entry : entries_) {
    std::string pattern;
    // Rebuilt from the segments, so a trailing slash given to Add does not reappear.
    for (const std::string& segment : entry.segments) pattern += "/" + segment;
    out.push_back({entry.method, pattern.empty() ? "/" : pattern});
  }
  return out;
}

}  // namespace vorlix::dashboard::web
