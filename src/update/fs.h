// Where the agent's own executable is; replacing it goes through
// common/whole_file.h.
#pragma once

#include <string>

#include "common/error.h"
#include "common/whole_file.h"

namespace vorlix::update {

// The path of the running executable as the kernel reports it, without the
// " (deleted)" mark of a file that was replaced or removed.
Result<std::string> OsExecutable();

}  // namespace vorlix::update
