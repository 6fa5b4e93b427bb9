// File operations as the server sends them ("agent.file" parameters, parts
// separated by 0x1E), through the event dispatch's binding and the whole
// operation, for real, inside a fresh scratch directory per input. Results
// are encoded as for posting, never posted.
//
// Safety: every path argument an operation reads is resolved as the agent
// resolves it and the operation is refused unless it lies inside the scratch
// directory (HOME and the working directory point there too). Run as root,
// the target first drops to the unprivileged "nobody" ids, so even a hole in
// that check cannot reach the machine's files.
//
// One more operation exists only here: "upload_chunk" takes the
// "upload_stream" arguments and records args.data as the chunk's bytes, the
// part of an upload that otherwise arrives over the transfer endpoint.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json_bind.h"
#include "common/log.h"
#include "common/text.h"
#include "common/whole_file.h"
#include "config/config.h"
#include "files/args.h"
#include "files/file_ops.h"
#include "files/paths.h"
#include "files/result_post.h"
#include "files/transfer.h"
#include "files/uploads.h"
#include "fuzz_support.h"
#include "link/events/dispatch.h"
#include "link/rpc/jsonrpc.h"

namespace {

using namespace vorlix;
using nlohmann::json;

constexpr size_t kMaxOperations = 16;
constexpr uid_t kNobody = 65534;
constexpr rlim_t kMaxFileSize = rlim_t{16} << 20;

// The scratch directory of one input, also HOME and the working directory;
// and the fuzzer's own working directory, restored after each input.
std::string g_run;
int g_home_dir = -1;

std::mutex g_mu;
std::vector<files::FileOperation> g_bound;  // guarded by g_mu

// Where the kernel will look for `text` as an operation resolves it.
bool insideScratch(std::string_view text) {
  std::string path = files::resolveFilePath(text);
  if (path.empty() || path[0] != '/') path = files::joinPath(g_run, path);
  return path == g_run || path.starts_with(g_run + "/");
}

// The path arguments each operation reads; an absent one counts as "",
// which the operations take for "/".
bool allowed(const files::FileOperation& op) {
  const json& args = op.Args ? *op.Args : json(nullptr);
  const auto path = [&](const char* key) { return insideScratch(files::argString(args, key)); };
  if (op.Op == "move" || op.Op == "copy") return path("source") && path("destination");
  if (op.Op == "upload_cancel") {
    // An empty path there means "the session's own target".
    return std::string_view(TrimUnicodeSpace(files::argString(args, "path"))).empty() ||
           path("path");
  }
  if (op.Op == "list_roots") return true;  // describes "/" without touching it
  for (const files::FileOperationEntry& entry : files::fileOperationTable()) {
    if (entry.op == op.Op) return path("path");
  }
  return op.Op == "upload_chunk" ? path("path") : true;  // unknown: refused by the dispatch
}

// The content of a regular file of at most 1 MiB that `text` names.
std::optional<std::string> smallFileContent(std::string_view text) {
  const std::string path = files::resolveFilePath(text);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    return std::nullopt;
  }
  Result<std::optional<std::string>> content = ReadRegularFile(path, 1 << 20);
  if (!content.ok()) return std::nullopt;
  return *content;
}

void recordChunk(const json& args) {
  Result<files::uploadStreamSpec> spec = files::parseUploadStreamSpec(args);
  if (!spec.ok()) return;
  std::string data = files::argString(args, "data");
  size_t at = 0;
  files::ByteSource source = [&](char* buffer, size_t capacity) -> Result<size_t> {
    const size_t n = std::min(capacity, data.size() - at);
    std::copy_n(data.data() + at, n, buffer);
    at += n;
    return n;
  };
  Result<std::string> out = files::writeUploadStreamChunk(source, *spec);
  if (out.ok()) fuzz::checkValidJSON(*out, "upload chunk result");
  log::Write("upload_chunk: " + (out.ok() ? *out : out.error().message()));
}

void runOne(const files::FileOperation& op, std::set<std::string>& uploads) {
  const json& args = op.Args ? *op.Args : json(nullptr);
  if (std::string id(TrimUnicodeSpace(files::argString(args, "upload_id"))); !id.empty()) {
    uploads.insert(std::move(id));
  }
  if (!allowed(op)) return;
  if (op.Op == "upload_chunk") return recordChunk(args);

  // A copy reads its source and must leave it as it was.
  std::optional<std::string> source_before;
  if (op.Op == "copy") source_before = smallFileContent(files::argString(args, "source"));

  files::FileResult result = files::runFileOperation(op);
  if (source_before) {
    VORLIX_FUZZ_CHECK(smallFileContent(files::argString(args, "source")) == source_before,
                      files::fileResultJSON(result));
  }
  fuzz::checkValidJSON(files::fileResultJSON(result), "file result");
  Result<std::string> payload = files::fileResultPayload(result);
  VORLIX_FUZZ_CHECK(payload.ok(), payload.error().message());
  fuzz::checkValidJSON(*payload, "file result notification");
  log::Write(result.OK ? op.Op + ": " + result.Result : files::fileFailureLogLine(op, result));
}

void dropPrivileges() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0) {
    std::perror("dropping to nobody");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  dropPrivileges();
  // Sparse uploads and copies of them must not fill the scratch file system:
  // past this size a write fails with EFBIG instead of raising SIGXFSZ.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit fsize{kMaxFileSize, kMaxFileSize};
  setrlimit(RLIMIT_FSIZE, &fsize);
  // The transfer operations would reach the server: give them a closed
  // loopback port and no proxy to go through instead.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  Config& config = GlobalConfig();
  config.Endpoint = "http://127.0.0.1:9";
  config.Token = "fuzz-token";
  config.DisableWebSsh = false;
  config.CustomDNS.clear();

  g_home_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_run = fuzz::makeScratchBase("files") + "/run";
  setenv("HOME", g_run.c_str(), 1);

  server::SetEventRoutes({server::Route<server::FileOperationParams>(
      rpc::kMethodFile, "file", "file operations", server::decodeFileOperationParams,
      [](server::FileOperationParams op, const server::ReplyChannel&) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_bound.push_back(std::move(op));
      })});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::removeTree(g_run);
  if (mkdir(g_run.c_str(), 0755) != 0 || chdir(g_run.c_str()) != 0) {
    std::perror(g_run.c_str());
    std::abort();
  }
  // A little to work on: a file, a directory with content.
  fuzz::writeFile(g_run + "/a.txt", "alpha\nbeta gamma\n");
  fuzz::makeDirs(g_run + "/d/e");
  fuzz::writeFile(g_run + "/d/e/f.log", "needle in a haystack\n");

  std::set<std::string> uploads;
  std::vector<std::string_view> parts = fuzz::splitAll(fuzz::asText(data, size));
  if (parts.size() > kMaxOperations) parts.resize(kMaxOperations);
  for (std::string_view part : parts) {
    Result<json> params = ParseJSON(part);
    if (!params.ok()) continue;
    (void)server::processV2Event(nullptr, "agent.file", *params, "");
    server::waitForEventTasksForTest();
    std::vector<files::FileOperation> bound;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      bound.swap(g_bound);
    }
    for (const files::FileOperation& op : bound) runOne(op, uploads);
  }
  // Sessions live in memory: end this input's, so none outlives its scratch
  // directory.
  for (const std::string& id : uploads) (void)files::cancelFileUpload(json{{"upload_id", id}});
  // The fuzzer reads and writes its files relative to where it was started.
  if (fchdir(g_home_dir) != 0) std::abort();
  return 0;
}
