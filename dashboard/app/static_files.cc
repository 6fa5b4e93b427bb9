/*
 * Answers requests from a directory on disk that is resolved once, when StaticFiles is built. A
 * request path is decoded, split and filtered into plain segments; ReadInside then resolves links
 * and compares the result with the root before it reads a byte. A path that yields no file falls
 * through to index.html, and FileResponse labels both outcomes. Files are read anew for each
 * request, so calls to Serve share nothing but the constant root_.
 */
#include "dashboard/app/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/unique_fd.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::app {
namespace {

// Far beyond any bundle; keeps a stray large file from being read whole.
constexpr off_t kMaxFileSize = 64 << 20;

// realpath also fails for a path that does not exist, so a missing file shows up here as nullopt.
std::optional<std::string> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The file's bytes when `path` is a regular file inside `root`.
std::optional<std::string> ReadInside(const std::string& root, const std::string& path) {
  // Symbolic links are followed only where they stay inside the root.
  const std::optional<std::string> real = RealPath(path);
  // The added slash keeps siblings out: with root "/srv/ui", the path "/srv/ui-old/x" shares the
  // bare prefix but not "/srv/ui/".
  if (!real || !real->starts_with(root + "/")) return std::nullopt;
  // The resolved path held no links; O_NOFOLLOW makes the open fail if its last component has
  // become one since.
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  // Checked on the open descriptor, so the answer is about the very file that is read. A directory
  // opens without error and is turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    return std::nullopt;
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // read may deliver less than asked, hence the loop. A file that shrank since fstat ends it
  // early, and the resize below cuts off the unread tail.
  while (done < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

// `name` only selects the content type; it need not be the path the browser asked for.
web::Response FileResponse(std::string body, std::string_view name, bool immutable) {
  web::Response response;
  response.content_type = std::string(ContentType(name));
  response.body = std::move(body);
  // Bundled assets carry a content hash in their names; index.html must be
  // asked for again so that a new build is seen.
  response.headers.emplace_back("Cache-Control",
                                immutable ? "public, max-age=31536000, immutable" : "no-cache");
  return response;
}

}  // namespace

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  // The directory part goes first, so that a dot in it is not taken for an extension:
  // "/v1.2/readme" has none and gets the default type.
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = base.substr(dot);
    for (const Type& t : kTypes) {
      if (t.extension.size() != extension.size()) continue;
      bool same = true;
      for (size_t i = 0; i < extension.size() && same; ++i) {
        // tolower is undefined for negative values, hence the cast. Only the name is lowered, so
        // the extensions in kTypes must be lower case: "APP.JS" matches ".js".
        same = std::tolower(static_cast<unsigned char>(extension[i])) == t.extension[i];
      }
      if (same) return t.type;
    }
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::string root) {
  if (root.empty()) return;
  // A root that cannot be resolved ends up empty, just like one that was not given. ReadInside
  // compares resolved paths, so root_ has to be resolved as well.
  root_ = RealPath(root).value_or(std::string());
}

web::Response StaticFiles::Serve(const web::Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    web::Response refused = web::Response::Fail(405, "method not allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  if (root_.empty()) return web::Response::Fail(404, "the web UI is not installed");
  Result<std::string> decoded = PercentDecode(request.parsed.path, false);
  if (!decoded.ok()) return web::Response::Fail(400, "bad path");
  // Segments are checked after decoding, so "%2e%2e" is no way out either.
  std::vector<std::string> segments;
  // A view into `decoded`, which must stay alive and unchanged during the loop.
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty and "." segments vanish: "/a//./b/" is served as "/a/b".
    if (segment.empty() || segment == ".") continue;
    // A NUL would end the path early once it is passed on as a C string.
    if (segment == ".." || segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      return web::Response::Fail(404, "not found");
    }
    segments.emplace_back(segment);
  }
  std::string relative;
  for (const std::string& segment : segments) relative += "/" + segment;
  if (!relative.empty()) {
    // A missing asset is not answered here but gets index.html with "no-cache", so that the page
    // is not kept for a year under the asset's name.
    if (std::optional<std::string> data = ReadInside(root_, root_ + relative)) {
      return FileResponse(std::move(*data), relative, relative.starts_with("/assets/"));
    }
  }
  std::optional<std::string> index = ReadInside(root_, root_ + "/index.html");
  if (!index) return web::Response::Fail(404, "the web UI is not installed");
  return FileResponse(std::move(*index), "index.html", false);
}

}  // namespace vorlix::dashboard::app
