// Directories for the traffic history's file; reading and replacing it go
// through common/whole_file.h.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace vorlix::netstatic {

// Creates `dir` and its missing parents with `mode`.
Error makeDirectories(const std::string& dir, mode_t mode);

}  // namespace vorlix::netstatic
