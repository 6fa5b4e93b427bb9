/*
 * Looks up headers and cookies in a browser request and builds JSON responses. Lookups scan the
 * header list in order and return the first match, or an empty string, so an absent value and an
 * empty one look alike.
 */
#include "dashboard/server/web_types.h"

#include <algorithm>
#include <cctype>

namespace vorlix::dashboard::web {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!EqualFold(key, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      // Splits at the first '=' only, so "a=1; b=x=y" gives "x=y" for b. Unlike header names,
      // cookie names are compared with case.
      if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == name) {
        return std::string(Trim(pair.substr(eq + 1)));
      }
    }
  }
  return {};
}

Response Response::Json(int status, const nlohmann::json& value) {
  Response response;
  response.status = status;
  // Invalid UTF-8 is replaced rather than making dump throw.
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

Response Response::Fail(int status, std::string_view message) {
  return Json(status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace vorlix::dashboard::web
