// The interface filter shared by everything that adds up traffic: built-in
// exclusions first, then the IncludeNics / ExcludeNics patterns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "metrics/net_counters.h"

namespace vorlix::monitoring {

// Interface name patterns of IncludeNics or ExcludeNics. Absent for an empty
// setting, which is not the same as a set holding one empty pattern.
using InterfaceSet = std::optional<std::unordered_set<std::string>>;

// Splits at ",", trims white space off each piece and keeps every piece,
// empty ones included.
InterfaceSet parseNics(std::string_view setting);

// Shell-style wildcards against the whole name: "*" any run of characters
// other than "/", "?" one such character, "[...]" a class with ranges and
// "^" negation, backslash escapes the next character. A malformed pattern
// (unclosed class, empty class, trailing backslash, a bare "-" or "]" as a
// class bound) matches nothing, whatever the name.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// False for the built-in prefixes (bridges, loopback, container and VM
// links) whatever the sets say; then an include match counts, an exclude
// match does not, and anything else counts only without include patterns.
bool shouldInclude(std::string_view name, const InterfaceSet& include, const InterfaceSet& exclude);

// Where the interface counters come from; IOCounters in production.
using CountersFunc = std::function<Result<std::vector<InterfaceCounters>>()>;

// The names of the interfaces that pass IncludeNics / ExcludeNics and the
// built-in exclusions, in the kernel's order.
Result<std::vector<std::string>> InterfaceList(const Config& config = GlobalConfig());
Result<std::vector<std::string>> InterfaceList(const Config& config, const CountersFunc& counters);

}  // namespace vorlix::monitoring
