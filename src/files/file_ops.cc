/*
 * Maps operation names to handlers and carries one request through to its reply.
 * handleFileOperation runs the request, logs a failure and posts the outcome; below it,
 * runFileOperation copies the two ids and turns the handler's value or error into result fields,
 * and executeFileOperation tests the global switch and searches the table. Handlers return
 * finished JSON text, which the reply embeds.
 */
#include "files/file_ops.h"

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "config/config.h"
#include "files/args.h"
#include "files/fs_ops.h"
#include "files/move_copy.h"
#include "files/result_post.h"
#include "files/search.h"
#include "files/transfer.h"
#include "files/uploads.h"

namespace vorlix::files {
namespace {

using nlohmann::json;

// The lambdas capture nothing, so they convert to the plain function pointer FileHandler and the
// table can be a constant. It is searched from the top, so the first of two rows with one name
// would win. Where a row picks out its arguments with argString, a missing or non-text one reaches
// the operation as "".
constexpr FileOperationEntry kFileOperations[] = {
    {"list", [](const json& a) { return listFiles(argString(a, "path")); }},
    {"stat", [](const json& a) { return statFile(argString(a, "path")); }},
    {"create", [](const json& a) { return createFile(argString(a, "path")); }},
    {"mkdir", [](const json& a) { return mkdir(argString(a, "path"), argString(a, "mode")); }},
    {"delete", [](const json& a) { return deletePath(argString(a, "path")); }},
    {"chmod",
     [](const json& a) { return chmodPath(argString(a, "path"), argString(a, "mode")); }},
    {"chown", [](const json& a) { return chownPath(a); }},
    {"search", [](const json& a) { return searchFiles(a); }},
    {"list_roots", [](const json&) { return listFilesystemRoots(); }},
    {"move",
     [](const json& a) { return movePath(argString(a, "source"), argString(a, "destination")); }},
    {"copy",
     [](const json& a) { return copyPath(argString(a, "source"), argString(a, "destination")); }},
    {"upload_stream", [](const json& a) { return receiveUploadStream(a); }},
    {"upload_commit", [](const json& a) { return commitFileUpload(a); }},
    {"upload_cancel", [](const json& a) { return cancelFileUpload(a); }},
    {"download_stream", [](const json& a) { return sendDownloadStream(a); }},
};

// Stands in for absent args, so a handler gets a valid reference either way. The object is never
// destroyed and so stays usable by a task still running while statics are torn down at exit.
const json& nullArgs() {
  static const json* const kNull = new json(nullptr);
  return *kNull;
}

}  // namespace

std::string fileResultJSON(const FileResult& result) {
  JsonWriter w;
  w.BeginObject();
  w.Key("uuid").String(result.UUID);
  w.Key("request_id").String(result.RequestID);
  w.Key("ok").Bool(result.OK);
  // The text is JSON already; String would quote it and the receiver would get text in place of an
  // object or array.
  if (!result.Result.empty()) w.Key("result").Raw(result.Result);
  if (!result.Error.empty()) w.Key("error").String(result.Error);
  w.EndObject();
  return w.take();
}

std::string fileOperationJSON(const FileOperation& op) {
  JsonWriter w;
  w.BeginObject();
  w.Key("uuid").String(op.UUID);
  w.Key("request_id").String(op.RequestID);
  w.Key("op").String(op.Op);
  if (op.Args) w.Key("args").Value(*op.Args);
  w.EndObject();
  return w.take();
}

std::span<const FileOperationEntry> fileOperationTable() { return kFileOperations; }

Result<std::string> executeFileOperation(std::string_view op, const json& args) {
  if (GlobalConfig().DisableWebSsh) return Error::New("web control is disabled");
  for (const FileOperationEntry& entry : kFileOperations) {
    if (entry.op == op) return entry.handler(args);
  }
  return Errorf("unsupported file operation: %s", op);
}

FileResult runFileOperation(const FileOperation& op) {
  FileResult result;
  result.UUID = op.UUID;
  result.RequestID = op.RequestID;
  Result<std::string> out = executeFileOperation(op.Op, op.Args ? *op.Args : nullArgs());
  // Just one branch fills its field, so a reply does not carry both "result" and "error".
  if (out.ok()) {
    result.OK = true;
    result.Result = std::move(*out);
  } else {
    result.Error = out.error().message();
  }
  return result;
}

std::string fileFailureLogLine(const FileOperation& op, const FileResult& result) {
  const json& args = op.Args ? *op.Args : nullArgs();
  // The two transfer ids are looked up whatever the operation; when args lack them, they are
  // logged as empty.
  return Format("[file-transfer] operation failed op=%s request_id=%s upload_id=%s transfer_id=%s: %s",
                op.Op, op.RequestID, argString(args, "upload_id"), argString(args, "transfer_id"),
                result.Error);
}

void handleFileOperation(FileOperation op, const server::ReplyChannel& reply) {
  FileResult result = runFileOperation(op);
  // Logged before the result is posted, so the failure is on record even if delivery does not
  // succeed.
  if (!result.OK) log::Write(fileFailureLogLine(op, result));
  postFileResult(result, reply);
}

}  // namespace vorlix::files
