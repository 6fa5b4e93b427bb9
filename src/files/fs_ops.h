// The browsing and single-object editing operations of the file manager.
// Each resolves its paths with resolveFilePath, acts with the rights of the
// agent's process and returns the JSON text of its result, or an error.
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::files {

// A JSON array of fileInfo: directories (links to them included) first, then
// by lower-cased name, ties in byte order of the names.
Result<std::string> listFiles(std::string_view path);
// One fileInfo; a link is described as a link (with its target's details).
Result<std::string> statFile(std::string_view path);
// [fileInfo of "/"].
Result<std::string> listFilesystemRoots();

// An empty file in place of `path` (which keeps its permission bits if it
// existed): {"created":true,"size":0}. Errors: "file path is required",
// "cannot replace a directory with a file", system-call errors.
Result<std::string> createFile(std::string_view path);
// The directory and missing ancestors with the permission bits of `mode`
// (0755 when blank): {"created":true}.
Result<std::string> mkdir(std::string_view path, std::string_view mode);
// Removes a file, a link (not its target) or a whole tree: {"deleted":true}.
// "/" fails with "refusing to delete a filesystem root".
Result<std::string> deletePath(std::string_view path);
// Applies the permission bits of `mode`, following links; reports the mode
// as parsed: {"mode":"4755"}.
Result<std::string> chmodPath(std::string_view path, std::string_view mode);
// Changes owner and group from "uid"/"owner" and "gid"/"group" (-1 leaves
// one unchanged): {"gid":G,"uid":U}.
Result<std::string> chownPath(const nlohmann::json& args);
// The chown(2) step, repeated while interrupted.
Error changeOwnership(const std::string& path, int64_t uid, int64_t gid);

// Puts the finished file `temp_path`, open at `temp_fd`, in place of
// `target`: the target's directory is created (0755), the file takes the
// target's nine permission bits (0644 for a new target) through the
// descriptor, is renamed over it, and the directory is flushed. A directory
// target fails with "cannot replace a directory with a file".
Error replaceFile(int temp_fd, const std::string& temp_path, const std::string& target);

// Nine permission bits the replacement of `target` gets: those of the
// existing object, 0644 when it does not exist. Errors as for replaceFile.
Result<mode_t> replacementPermissions(const std::string& target);

}  // namespace vorlix::files
