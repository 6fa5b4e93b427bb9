/*
 * Parses, compares and prints semantic versions. parseVersion takes the looser forms that tags
 * use, normalises them to a full three-part text and hands that to parseStrictVersion, so both
 * routes end in the same validation. A parsed Semver has no empty identifiers, and its numeric
 * pre-release identifiers have no leading zeros; CompareVersions relies on this when it orders
 * numbers by their length. String joins the parts again in the form the strict parser reads.
 */
#include "update/semver.h"

#include <charconv>

#include "common/format.h"
#include "common/text.h"

namespace vorlix::update {
namespace {

// True for an empty string too, so the parsing code tests for emptiness before it calls this.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifierChars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns at least one part, even for empty text, which is why parseVersion may call parts.back().
// With max_parts the last part keeps the remaining text uncut: "1.2.3-rc.1" with a limit of 3
// gives "1", "2" and "3-rc.1", so the dots of the pre-release survive. A limit of 0 means no
// limit.
std::vector<std::string_view> split(std::string_view s, char sep, size_t max_parts = 0) {
  std::vector<std::string_view> parts;
  for (;;) {
    if (max_parts != 0 && parts.size() + 1 == max_parts) break;
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

Result<uint64_t> parseNumber(std::string_view text, const char* which) {
  if (text.empty()) return Errorf("%s number is empty", which);
  if (!allDigits(text)) return Errorf("invalid character(s) in %s number %q", which, text);
  if (text.size() > 1 && text[0] == '0') {
    return Errorf("%s number must not have leading zeros %q", which, text);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so the failure left is a value too large for uint64_t, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("%s number %q is out of range", which, text);
  }
  return value;
}

}  // namespace

std::string Semver::String() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

int CompareVersions(const Semver& a, const Semver& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  // The first differing pair decides. Identifiers stay text, so numeric ones of any length compare
  // without overflow: for rc.9 against rc.10 the "rc" pair ties, then one digit against two gives
  // -1.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = allDigits(x), yn = allDigits(y);
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier sorts before an alphanumeric one: 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers match, so the shorter list comes first: 1.0.0-rc before 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<Semver> parseStrictVersion(std::string_view text) {
  if (text.empty()) return Error::New("version string empty");
  std::vector<std::string_view> parts = split(text, '.', 3);
  if (parts.size() != 3) return Error::New("no Major.Minor.Patch elements found");
  Semver v;
  Result<uint64_t> major = parseNumber(parts[0], "major");
  if (!major.ok()) return major.error();
  Result<uint64_t> minor = parseNumber(parts[1], "minor");
  if (!minor.ok()) return minor.error();
  std::string_view rest = parts[2];
  const size_t mark = rest.find_first_of("-+");
  Result<uint64_t> patch = parseNumber(rest.substr(0, mark), "patch");
  if (!patch.ok()) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (mark == std::string_view::npos) return v;
  rest.remove_prefix(mark);
  std::string_view pre, build;
  if (rest.front() == '-') {
    rest.remove_prefix(1);
    const size_t plus = rest.find('+');
    pre = rest.substr(0, plus);
    if (plus != std::string_view::npos) {
      build = rest.substr(plus + 1);
      // Must be caught here: the loop over build identifiers is skipped for an empty build, and
      // "1.2.3-rc+" would otherwise be accepted.
      if (build.empty()) return Error::New("build meta data is empty");
    }
    if (pre.empty()) return Error::New("prerelease is empty");
  } else {
    build = rest.substr(1);
    if (build.empty()) return Error::New("build meta data is empty");
  }
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      if (id.empty()) return Error::New("prerelease identifier is empty");
      if (!identifierChars(id)) return Errorf("invalid character(s) in prerelease %q", id);
      if (allDigits(id) && id.size() > 1 && id[0] == '0') {
        return Errorf("prerelease number must not have leading zeros %q", id);
      }
      v.pre.emplace_back(id);
    }
  }
  if (!build.empty()) {
    for (std::string_view id : split(build, '.')) {
      if (id.empty()) return Error::New("build meta data identifier is empty");
      if (!identifierChars(id)) return Errorf("invalid character(s) in build meta data %q", id);
      v.build.emplace_back(id);
    }
  }
  return v;
}

Result<Semver> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  text = TrimAsciiSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::string> parts;
  for (std::string_view part : split(text, '.', 3)) {
    std::string p(part);
    if (p.size() > 1) {
      // Drops the leading zeros that the strict parser refuses. "007" becomes "7"; "00" is erased
      // entirely and gets one "0" back; "0-rc" shrinks to "-rc", which starts with no digit, and
      // gets its "0" back as well.
      p.erase(0, p.find_first_not_of('0') == std::string::npos ? p.size() : p.find_first_not_of('0'));
      if (p.empty() || p[0] < '0' || p[0] > '9') p.insert(0, "0");
    }
    parts.push_back(std::move(p));
  }
  if (parts.size() < 3) {
    if (parts.back().find_first_of("+-") != std::string::npos) {
      return Error::New("Short version cannot contain PreRelease/Build meta data");
    }
    while (parts.size() < 3) parts.emplace_back("0");
  }
  return parseStrictVersion(parts[0] + "." + parts[1] + "." + parts[2]);
}

}  // namespace vorlix::update
