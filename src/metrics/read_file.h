// Reading of proc and sys files with a single read() into the caller's
// buffer; larger ones go through ReadFileBounded in common/whole_file.h.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::monitoring {

// One read() of `path` into `buffer`. When the buffer fills, a cut-off last
// line is dropped so that no figure is read half.
Result<std::string_view> readSmallFile(const char* path, std::span<char> buffer);

// Opens a directory for listing (close-on-exec); null when it cannot be opened.
DIR* openDirectory(const std::string& path);

}  // namespace vorlix::monitoring
