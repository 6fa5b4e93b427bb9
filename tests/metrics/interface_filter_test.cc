#include "metrics/interface_filter.h"

#include <gtest/gtest.h>

#include "common/format.h"

namespace vorlix::monitoring {
namespace {

using Set = std::unordered_set<std::string>;

TEST(ParseNicsTest, SplitsAndTrimsKeepingEmptyPieces) {
  EXPECT_EQ(parseNics(""), std::nullopt);
  EXPECT_EQ(parseNics("eth0"), InterfaceSet(Set{"eth0"}));
  EXPECT_EQ(parseNics(" eth0 ,\twlan* "), InterfaceSet(Set{"eth0", "wlan*"}));
  EXPECT_EQ(parseNics(", ,eth0"), InterfaceSet(Set{"", "eth0"}));
  EXPECT_EQ(parseNics(" "), InterfaceSet(Set{""}));
  // Unicode white space goes too (no-break space, ideographic space).
  EXPECT_EQ(parseNics("\xC2\xA0"
                      "eth1\xE3\x80\x80"),
            InterfaceSet(Set{"eth1"}));
}

TEST(WildcardMatchTest, Table) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"eth0", "eth0", true},
      {"eth0", "eth01", false},
      {"eth*", "eth0", true},
      {"eth*", "eth", true},
      {"eth*", "xeth0", false},
      {"*0", "eth0", true},
      {"e*h*0", "eth0", true},
      {"*ab", "aab", true},
      {"*", "", true},
      {"", "", true},
      {"", "eth0", false},
      {"e?h0", "eth0", true},
      {"e?h0", "eh0", false},
      {"eth[01]", "eth1", true},
      {"eth[01]", "eth2", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[z-a]", "m", false},  // an empty range is valid and matches nothing
      {"[!a]", "!", true},    // "!" is no negation, just a member
      {"[!a]", "b", false},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\e\\t\\h0", "eth0", true},
      // "/" is not matched by "*" or "?", only by itself or a class.
      {"?", "/", false},
      {"*", "a/b", false},
      {"a*b", "a/b", false},
      {"a/*", "a/b", true},
      {"*a*b", "xa/ab", false},
      {"*[/]*c", "x/c", true},
      // Characters, not bytes.
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", true},
      // Malformed patterns match nothing, even where their head would.
      {"[]", "]", false},
      {"[]a]", "]", false},
      {"[^]", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a-c-e]", "d", false},
      {"eth[0", "eth0", false},
      {"eth0[", "eth0", false},
      {"*[", "x", false},
      {"eth\\", "eth\\", false},
      {"[\\", "\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.want)
        << "pattern " << Quote(c.pattern) << " name " << Quote(c.name);
  }
}

TEST(ShouldIncludeTest, BuiltInPrefixesThenIncludeThenExclude) {
  const InterfaceSet none;
  const InterfaceSet include_eth = parseNics("eth*");
  const InterfaceSet exclude_eth1 = parseNics("eth1");
  const struct {
    const char* name;
    InterfaceSet include;
    InterfaceSet exclude;
    bool want;
  } cases[] = {
      {"eth0", none, none, true},
      {"lo", none, none, false},
      {"docker0", none, none, false},
      {"veth1234", none, none, false},
      // Plain prefixes, so these go too.
      {"bridge0", none, none, false},
      {"tapx", none, none, false},
      {"local0", none, none, false},
      {"cni0", none, none, false},
      {"podman1", none, none, false},
      {"flannel.1", none, none, false},
      {"virbr0", none, none, false},
      {"vmbr0", none, none, false},
      {"fwbr100i0", none, none, false},
      {"fwpr100p0", none, none, false},
      // The built-in list wins over an include match.
      {"lo", parseNics("lo"), none, false},
      {"br0", parseNics("br*"), none, false},
      // The include match wins over the exclude one.
      {"eth0", include_eth, exclude_eth1, true},
      {"eth1", include_eth, exclude_eth1, true},
      {"wlan0", include_eth, exclude_eth1, false},
      {"wlan0", include_eth, none, false},
      // Exclude alone.
      {"eth1", none, exclude_eth1, false},
      {"eth0", none, exclude_eth1, true},
      {"wlan0", none, exclude_eth1, true},
      {"docker0", none, exclude_eth1, false},
      // An empty pattern matches only an empty name.
      {"eth0", parseNics(", ,eth0"), none, true},
      {"eth1", parseNics(", ,eth0"), none, false},
      // A present but empty include set behaves like none.
      {"eth0", InterfaceSet(Set{}), none, true},
      // A malformed pattern excludes nothing.
      {"eth0", none, parseNics("eth["), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldInclude(c.name, c.include, c.exclude), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::monitoring
