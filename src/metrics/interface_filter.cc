/*
 * Decides which network interfaces count, by turning the comma-separated settings into pattern
 * sets and testing each interface name against them. InterfaceList parses both settings, fetches
 * the counters and keeps the names that shouldInclude accepts. Each pattern is compiled into
 * tokens again for every test, then matched against the whole name by wildcardMatch. Nothing is
 * cached between calls, so a changed configuration takes effect on the next one.
 */
#include "metrics/interface_filter.h"

#include <array>
#include "common/text.h"
#include "common/utf8.h"


namespace vorlix::monitoring {
namespace {

// --- Wildcards ------------------------------------------------------------------

// One character of a name or pattern: a Unicode code point, or for a byte
// that is not valid UTF-8 a value above the code point range, so that such
// bytes still compare by identity.
char32_t nextChar(std::string_view text, size_t& i) {
  // `i` must be inside the text. It moves forward in both cases, by the rune's size or by a single
  // byte, so loops over a name or pattern always end. An invalid byte 0xFF becomes 0x1100FF, which
  // no real character can equal.
  const Utf8Rune rune = DecodeUtf8(text, i);
  if (!rune.valid) return 0x110000 + static_cast<unsigned char>(text[i++]);
  i += rune.size;
  return rune.cp;
}

// Both ends are included; a reversed range such as z-a is accepted and contains nothing.
struct CharRange {
  char32_t lo;
  char32_t hi;
};

// `literal` has meaning for kLiteral alone, `negated` and `ranges` for kClass alone. A star can
// span several characters, so wildcardMatch handles it itself and Matches answers false for it.
struct PatternToken {
  enum Kind { kLiteral, kAnyOne, kStar, kClass } kind;
  char32_t literal = 0;
  bool negated = false;
  std::vector<CharRange> ranges;

  bool Matches(char32_t c) const {
    switch (kind) {
      case kLiteral:
        return c == literal;
      case kAnyOne:
        return c != '/';
      case kClass: {
        bool in = false;
        for (const CharRange& r : ranges) in = in || (r.lo <= c && c <= r.hi);
        // A class goes by its ranges alone, without the "/" exception of "?": [^a] accepts a
        // slash.
        return in != negated;
      }
      case kStar:
        break;
    }
    return false;
  }
};

// A bound of a class range: a plain character or an escaped one; a bare "-"
// or "]" is malformed here.
std::optional<char32_t> classBound(std::string_view pattern, size_t& i) {
  if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return std::nullopt;
  // Steps over the backslash, so an escaped "-" or "]" is read as a plain character. A backslash
  // at the very end is malformed.
  if (pattern[i] == '\\' && ++i >= pattern.size()) return std::nullopt;
  return nextChar(pattern, i);
}

// The whole pattern is checked before anything is matched, so that a
// malformed pattern matches nothing rather than whatever its valid head
// happens to match.
std::optional<std::vector<PatternToken>> compilePattern(std::string_view pattern) {
  std::vector<PatternToken> tokens;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      ++i;
      // Neighbouring stars mean the same as one, so a run is stored as a single token and costs
      // one pass when matching.
      if (tokens.empty() || tokens.back().kind != PatternToken::kStar) {
        tokens.push_back({PatternToken::kStar});
      }
    } else if (c == '?') {
      ++i;
      tokens.push_back({PatternToken::kAnyOne});
    } else if (c == '[') {
      PatternToken cls{PatternToken::kClass};
      ++i;
      if (i < pattern.size() && pattern[i] == '^') {
        cls.negated = true;
        ++i;
      }
      for (;;) {
        // "]" closes the class only after at least one range. In "[]" it reaches classBound
        // instead, which rejects it, and so does the end of the pattern in an unclosed class.
        if (i < pattern.size() && pattern[i] == ']' && !cls.ranges.empty()) {
          ++i;
          break;
        }
        std::optional<char32_t> lo = classBound(pattern, i);
        if (!lo) return std::nullopt;
        // A single character is stored as a range of one: "[a-c0]" becomes a to c and 0 to 0. In
        // "[a-]" the upper bound would be "]", which makes the whole pattern malformed.
        std::optional<char32_t> hi = lo;
        if (i < pattern.size() && pattern[i] == '-') {
          ++i;
          hi = classBound(pattern, i);
          if (!hi) return std::nullopt;
        }
        cls.ranges.push_back({*lo, *hi});
      }
      tokens.push_back(std::move(cls));
    } else {
      if (c == '\\' && ++i >= pattern.size()) return std::nullopt;
      tokens.push_back({PatternToken::kLiteral, nextChar(pattern, i)});
    }
  }
  return tokens;
}

// --- Filter -------------------------------------------------------------------

// Bridges, loopback, container and VM links: never the host's own traffic.
constexpr std::array<std::string_view, 12> kExcludedPrefixes = {
    "br",   "cni",   "docker", "podman", "flannel", "lo",
    "veth", "virbr", "vmbr",   "tap",    "fwbr",    "fwpr"};

bool anyMatches(const InterfaceSet& patterns, std::string_view name) {
  // An absent set matches nothing; what absence means for the result is settled in shouldInclude.
  if (!patterns) return false;
  for (const std::string& pattern : *patterns) {
    if (wildcardMatch(pattern, name)) return true;
  }
  return false;
}

}  // namespace

InterfaceSet parseNics(std::string_view setting) {
  if (setting.empty()) return std::nullopt;
  std::unordered_set<std::string> set;
  for (;;) {
    size_t comma = setting.find(',');
    // The last piece has no comma, so substr runs to the end. "eth0, wg*," gives "eth0", "wg*" and
    // an empty pattern, which matches only an empty name; repeated pieces merge.
    set.emplace(TrimUnicodeSpace(setting.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return set;
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  std::optional<std::vector<PatternToken>> tokens = compilePattern(pattern);
  if (!tokens) return false;
  std::vector<char32_t> chars;
  for (size_t i = 0; i < name.size();) chars.push_back(nextChar(name, i));

  // matched[j]: the tokens so far match the first j characters.
  std::vector<bool> matched(chars.size() + 1, false);
  std::vector<bool> next(chars.size() + 1);
  matched[0] = true;
  // Advances all possible match lengths together, one token at a time, so the work is bounded by
  // tokens times characters and there is no backtracking. For "e*0" against "eth0", the reachable
  // lengths are 1 after "e", 1 to 4 after the star, and 4 after "0", which is the full name.
  for (const PatternToken& token : *tokens) {
    if (token.kind == PatternToken::kStar) {
      next[0] = matched[0];
      for (size_t j = 1; j <= chars.size(); ++j) {
        // Either the star takes nothing more, or it extends a match one character shorter, unless
        // that character is "/".
        next[j] = matched[j] || (next[j - 1] && chars[j - 1] != '/');
      }
    } else {
      // After the swap `next` still holds an older row, so both branches must write every element,
      // index 0 included.
      next[0] = false;
      for (size_t j = 1; j <= chars.size(); ++j) {
        next[j] = matched[j - 1] && token.Matches(chars[j - 1]);
      }
    }
    matched.swap(next);
  }
  return matched[chars.size()];
}

bool shouldInclude(std::string_view name, const InterfaceSet& include,
                   const InterfaceSet& exclude) {
  for (std::string_view prefix : kExcludedPrefixes) {
    // A plain prefix test that runs before the sets, so no include pattern can bring back a name
    // such as "br0".
    if (name.starts_with(prefix)) return false;
  }
  // Include is asked before exclude and wins: with include "eth*" and exclude "eth1", eth1 still
  // counts.
  if (anyMatches(include, name)) return true;
  if (anyMatches(exclude, name)) return false;
  return !include || include->empty();
}

Result<std::vector<std::string>> InterfaceList(const Config& config) {
  return InterfaceList(config, [] { return IOCounters(); });
}

Result<std::vector<std::string>> InterfaceList(const Config& config, const CountersFunc& counters) {
  InterfaceSet include = parseNics(config.IncludeNics);
  InterfaceSet exclude = parseNics(config.ExcludeNics);
  Result<std::vector<InterfaceCounters>> list = counters();
  if (!list.ok()) return list.error();
  std::vector<std::string> names;
  for (const InterfaceCounters& nic : *list) {
    if (shouldInclude(nic.name, include, exclude)) names.push_back(nic.name);
  }
  return names;
}

}  // namespace vorlix::monitoring
