/*
 * Finds the token members of a URL query and masks their values, either in the URL itself or in
 * some other text. Both entry points that take a URL walk it through forEachMember, which splits
 * the query at "&" and judges each member by its decoded name. RedactURL rebuilds the URL from the
 * pieces, while redactTokensOf passes the values it finds to maskSecret, which does the plain text
 * replacement. Nothing is kept between calls.
 */
#include "net/http/redact.h"

namespace vorlix::http {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The member name as a server decodes it, so "to%6Ben" counts as "token".
std::string decodeName(std::string_view name) {
  // A percent sign without two hex digits after it stays as written: "a%4" is unchanged, while
  // "%6B" gives 6 * 16 + 11 = 107, the letter k.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      out.push_back(' ');
    } else if (name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 &&
               hexValue(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// Calls each(member, is_token, is_last) for every query member of `url` and
// sets the text around the query; false when there is no query.
template <typename F>
bool forEachMember(std::string_view url, std::string_view& before, std::string_view& after,
                   F each) {
  size_t query = url.find('?');
  size_t fragment = url.find('#');
  // A question mark after the "#" belongs to the fragment, so it opens no query.
  if (query == url.npos || (fragment != url.npos && fragment < query)) return false;
  size_t end = fragment == url.npos ? url.size() : fragment;
  before = url.substr(0, query + 1);
  after = url.substr(end);
  size_t start = query + 1;
  for (;;) {
    size_t amp = url.find('&', start);
    // An ampersand inside the fragment separates nothing, so the member is cut at the query's end.
    if (amp == url.npos || amp > end) amp = end;
    std::string_view member = url.substr(start, amp - start);
    size_t eq = member.find('=');
    std::string name = decodeName(member.substr(0, eq));
    // A bare "token" without "=" has no value to hide and does not count.
    each(member, eq != member.npos && (name == "token" || name == "transfer_token"), amp == end);
    if (amp == end) break;
    start = amp + 1;
  }
  return true;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  std::string_view before, after;
  bool has_query =
      forEachMember(url, before, after, [&](std::string_view member, bool token, bool last) {
        if (token) {
          // The name is copied as it was sent, escapes included; decoding serves the comparison
          // alone.
          out.append(member.substr(0, member.find('=') + 1)).append(kRedacted);
        } else {
          out.append(member);
        }
        if (!last) out.push_back('&');
      });
  if (!has_query) return std::string(url);
  return std::string(before) + out + std::string(after);
}

std::string redactTokensOf(std::string text, std::string_view url) {
  std::string_view before, after;
  forEachMember(url, before, after, [&](std::string_view member, bool token, bool) {
    // The value keeps its URL encoding. Without "=", npos + 1 wraps to 0 and the whole member is
    // taken, which does no harm because such a member is no token.
    std::string_view value = member.substr(member.find('=') + 1);
    // As in the logger: masking very short texts would garble ordinary words.
    if (token && value.size() >= 4) text = maskSecret(std::move(text), value);
  });
  return text;
}

std::string maskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != text.npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kRedacted);
    // Stepping over the inserted text keeps the loop finite when the secret is itself part of
    // "[REDACTED]".
    at += kRedacted.size();
  }
  return text;
}

}  // namespace vorlix::http
