// File operations sent by the server ("agent.file"): the request and result
// records, the table from operation name to handler, and the run of one
// operation from request to delivered result.
//
// Adding an operation: write its handler with the FileHandler signature
// (arguments read only through the readers of files/args.h, paths through
// resolveFilePath) and add one row to the table in file_ops.cc.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "link/events/params.h"
#include "link/reply/channel.h"

namespace vorlix::files {

// The request: "uuid", "request_id", "op", "args" (an object, or absent).
using FileOperation = server::FileOperationParams;

// The reply. JSON members in this order: "uuid", "request_id", "ok",
// "result" (the handler's JSON embedded as a value; left out when empty),
// "error" (left out when empty).
struct FileResult {
  std::string UUID;
  std::string RequestID;
  bool OK = false;
  std::string Result;
  std::string Error;
};

std::string fileResultJSON(const FileResult& result);
// The request's JSON form (what the server sends); "args" with sorted members.
std::string fileOperationJSON(const FileOperation& op);

// A handler gets the "args" object (null when absent) and returns its JSON.
using FileHandler = Result<std::string> (*)(const nlohmann::json& args);
struct FileOperationEntry {
  std::string_view op;
  FileHandler handler;
};
std::span<const FileOperationEntry> fileOperationTable();

// Refused with "web control is disabled" while DisableWebSsh is set (any
// name); otherwise the handler of exactly `op`, or "unsupported file
// operation: <op>".
Result<std::string> executeFileOperation(std::string_view op, const nlohmann::json& args);
FileResult runFileOperation(const FileOperation& op);

// The logged line for a failed operation.
std::string fileFailureLogLine(const FileOperation& op, const FileResult& result);

// Runs one operation, logs a failure, and sends the result by `reply`.
// Called once per "agent.file" event, on a task of its own.
void handleFileOperation(FileOperation op,
                         const server::ReplyChannel& reply = server::ReplyChannel());

}  // namespace vorlix::files
