// Finding programs the way a shell would, without a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// What makes a file count as runnable.
enum class ExecCheck {
  kEffectiveAccess,  // the agent's effective ids may execute it (faccessat)
  kAnyExecuteBit,    // some execute permission bit is set
};

// A regular (non-directory) file that passes `check`.
bool IsExecutableFile(const std::string& path, ExecCheck check);

// Where `name` runs from: a name with a slash is checked as it is, a bare
// name in the absolute PATH entries in order. Relative entries are skipped so
// that the program found does not depend on the working directory. Nothing
// when `name` is empty or nothing runnable is found.
std::optional<std::string> LookPath(std::string_view name,
                                    ExecCheck check = ExecCheck::kEffectiveAccess);

}  // namespace vorlix
