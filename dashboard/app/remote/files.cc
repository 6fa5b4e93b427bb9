// The file manager: single operations relayed as "agent.file", uploads in
// chunks the agent fetches from the transfer endpoint, downloads in ranges
// the agent posts to it.
#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/remote/core.h"

namespace vorlix::dashboard::remote {

// Relays the browser's file work to a host's agent: single operations, chunked uploads and ranged
// downloads. Each route checks the host, and what it wants done goes out through RunFileOp, which
// blocks until the agent's result arrives. File bytes do not travel in that result: a chunk or
// download piece is first registered with server_ under a fresh transfer id and token, and only
// then is the agent told of it. An upload lives in uploads_ from PostUpload until a commit or
// cancel succeeds or it sits idle too long, and the requests working on it hold it by shared_ptr
// and a busy count. mu_ guards that map and the upload's progress, and is released before each
// RunFileOp so that slow agents do not block other requests.
struct Upload {
  // The fields down to chunk_count are set before the upload enters uploads_ and do not change
  // afterwards, so requests read them without the lock.
  std::string id;
  std::string host_uuid;
  std::string path;
  int64_t size = 0;
  // 0 for an empty file, at most 262144 for the largest size accepted (1 TiB in chunks of 4 MiB).
  int64_t chunk_count = 0;
  // Guarded by Core::mu_.
  std::set<int64_t> acked;  // chunk indexes the agent has written
  int64_t received = 0;     // their bytes
  // Raised by FindUpload and lowered by ~UploadUse; housekeeping leaves an upload alone while it
  // is above 0.
  int busy = 0;             // requests working on it now
  // Start of the idle period: creation, then the end of the latest request that used the upload.
  SteadyClock::time_point touched;
};

namespace {

// Counted in bytes, so a path of multi-byte characters reaches it with fewer characters.
constexpr size_t kMaxPath = 4096;
// How long a download piece may lag behind the agent's result: the bytes and the result arrive
// separately, so the result can be first.
constexpr auto kTakeWait = std::chrono::seconds(10);

// Forgets a held transfer when the request that made it ends.
struct ForgetOnExit {
  // Held by reference: the server must outlive the request that owns this guard.
  Server& server;
  std::string transfer_id;
  ~ForgetOnExit() { server.ForgetTransfer(transfer_id); }
};

// The operations the generic route relays; transfers have routes of their own.
const std::set<std::string, std::less<>> kFileOps = {
    "list", "stat", "list_roots", "create", "mkdir", "delete",
    "move", "copy", "chmod",      "chown",  "search"};

// Absent members and members that are not strings both become empty text, so building an audit
// detail cannot fail on odd arguments.
std::string ArgText(const json& args, std::string_view key) {
  return StringMember(args, key).value_or("");
}

// The audit detail of an operation. A move from /a to /b reads "/a -> /b", a search for "log"
// under /var reads "log in /var"; operations without a case of their own record just the path.
std::string FileDetail(const std::string& op, const json& args) {
  if (op == "move" || op == "copy") {
    return ArgText(args, "source") + " -> " + ArgText(args, "destination");
  }
  if (op == "search") return ArgText(args, "query") + " in " + ArgText(args, "path");
  if (op == "chmod") return ArgText(args, "path") + " " + ArgText(args, "mode");
  return ArgText(args, "path");
}

// Returns the message for a 400 reply, or nothing when the path can be sent on. Paths travel to
// the agent inside JSON, which has to be UTF-8, hence the last check.
std::optional<std::string> PathError(const std::string& path) {
  if (path.empty()) return "path is required";
  if (path.size() > kMaxPath) return "path is too long";
  if (path.find('\0') != std::string::npos) return "path holds a NUL byte";
  if (!ValidUtf8(path)) return "path is not valid UTF-8";
  return std::nullopt;
}

// Gives failure replies a text even when the agent sent no error or an empty one.
std::string AgentError(const json& result) {
  std::string error = StringMember(result, "error").value_or("");
  return error.empty() ? "the agent reported a failure" : error;
}

// Only a boolean true counts as success; a missing "ok" or one of another type is a failure.
bool AgentOk(const json& result) {
  const json* ok = Member(result, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

// Returns the transfer id and its token. They are drawn separately, so knowing the id does not
// give the token; the prefix tells uploads and downloads apart.
Result<std::pair<std::string, std::string>> NewTransfer(std::string_view prefix) {
  Result<std::string> id = RandomHex(16);
  if (!id.ok()) return id.error();
  Result<std::string> token = RandomHex(24);
  if (!token.ok()) return token.error();
  return std::make_pair(std::string(prefix) + *id, *token);
}

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Both ends are inclusive, as in the HTTP header: the first 100 bytes are 0 to 99.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};
// kWhole also covers a header that was ignored. ParseRange writes its output only for kPart, so
// the caller sets the whole-file range beforehand.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes. Forms that cannot be read,
// and lists of ranges, are ignored (the whole file is sent), as HTTP allows.
RangeKind ParseRange(std::string_view header, int64_t size, ByteRange* out) {
  header = TrimBlanks(header);
  if (!header.starts_with("bytes=")) return RangeKind::kWhole;
  const std::string_view spec = TrimBlanks(header.substr(6));
  const size_t dash = spec.find('-');
  // The comma test catches lists such as "0-1,5-9" before the first dash could split them wrongly.
  if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) {
    return RangeKind::kWhole;
  }
  const std::string_view a = TrimBlanks(spec.substr(0, dash));
  const std::string_view b = TrimBlanks(spec.substr(dash + 1));
  // No first number means a suffix: "bytes=-200" of a 1000-byte file gives 800 to 999. A suffix
  // longer than the file starts at 0.
  if (a.empty()) {
    std::optional<int64_t> suffix = ParseDecimal(b);
    if (!suffix) return RangeKind::kWhole;
    // The last 0 bytes, or any suffix of an empty file, name no byte at all; going on would yield
    // a range that ends before it starts.
    if (*suffix == 0 || size == 0) return RangeKind::kUnsatisfiable;
    *out = {std::max<int64_t>(0, size - *suffix), size - 1};
    return RangeKind::kPart;
  }
  std::optional<int64_t> first = ParseDecimal(a);
  // An open end runs to the last byte: "bytes=500-" of 1000 bytes gives 500 to 999. The at most 18
  // digits of ParseDecimal keep the numbers within int64_t.
  std::optional<int64_t> last = b.empty() ? std::optional<int64_t>(size - 1) : ParseDecimal(b);
  // The order test is skipped for an open end, because the filled-in end may lie before the start:
  // "bytes=1000-" of 1000 bytes has last 999 and must reach the 416 case below, not be ignored. A
  // written "5-2" is ignored.
  if (!first || !last || (!b.empty() && *last < *first)) return RangeKind::kWhole;
  // Only a start past the end is unsatisfiable. An end past it is cut back: "900-5000" of 1000
  // bytes gives 900 to 999.
  if (*first >= size) return RangeKind::kUnsatisfiable;
  *out = {*first, std::min(*last, size - 1)};
  return RangeKind::kPart;
}

// attachment; filename="plain"; filename*=UTF-8''encoded. The plain form
// has no quote, backslash or control byte, so the header cannot be broken.
std::string ContentDisposition(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/") name = "download";
  std::string plain, encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : name) {
    // Where char is signed, bytes from 0x80 up are negative: isalnum must not be given such
    // values, and the shift below would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    // Replaced byte by byte, so a two-byte "é" becomes two underscores here and "%C3%A9" in the
    // encoded form.
    plain += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? ch : '_';
    // These characters may stand unescaped in the extended form. '%' is not among them, so a
    // percent sign in a name becomes %25 and cannot be read as an escape.
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

// --- single operations ---

web::Response Core::PostFileOp(const web::Request& request, const web::Context& context) {
  // A reference into the context, which outlives this call.
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  Result<json> body = BodyObject(request);
  if (!body.ok()) return web::Response::Fail(400, body.error().message());
  std::optional<std::string> op = StringMember(*body, "op");
  // The op is checked against the list before it is used in the audit action and sent to the
  // agent, so a caller cannot reach the transfer operations through this route.
  if (!op || kFileOps.count(*op) == 0) return web::Response::Fail(400, "unsupported file operation");
  json args = json::object();
  // Absent and null args both mean an empty object; list_roots, for example, can be asked without
  // any.
  if (const json* given = Member(*body, "args"); given != nullptr && !given->is_null()) {
    if (!given->is_object()) return web::Response::Fail(400, "args must be an object");
    args = *given;
  }
  // Has to come before RunFileOp: the entry must exist before the action, and args is moved away
  // there.
  if (Error err = Audit(request, context, host, "file." + *op, FileDetail(*op, args))) {
    return Failure(err, "failed to write audit entry");
  }
  Result<json> result = RunFileOp(host, *op, std::move(args), kFileWait);
  if (!result.ok()) return Failure(result.error(), "file operation failed");
  // A refusal by the agent is still a 200, with ok and error inside the body. Error statuses are
  // for operations that brought back no result.
  return web::Response::Json(200, BrowserFileResult(*result, *op));
}

// --- uploads ---

namespace {

// Marks an upload busy for one request, so that it does not expire under it.
class UploadUse {
 public:
  // Does not raise busy itself: it takes over the count that FindUpload raised, so each successful
  // find needs exactly one UploadUse.
  UploadUse(Core& core, std::shared_ptr<Upload> upload) : core_(core), upload_(std::move(upload)) {}
  // Locks mu_, so it must not run while the same thread holds that mutex. The idle period restarts
  // even when the request failed.
  ~UploadUse() {
    std::lock_guard<std::mutex> lock(core_.mu_);
    --upload_->busy;
    upload_->touched = SteadyClock::now();
  }
  // A copy would lower busy a second time for one find.
  UploadUse(const UploadUse&) = delete;
  UploadUse& operator=(const UploadUse&) = delete;

 private:
  Core& core_;
  std::shared_ptr<Upload> upload_;
};

// Returns null for an unknown id. Otherwise busy is already raised, under the same lock as the
// lookup, so housekeeping cannot expire the upload in between; the caller must hand it to an
// UploadUse before it can return.
std::shared_ptr<Upload> FindUpload(Core& core, const std::string& id) {
  std::lock_guard<std::mutex> lock(core.mu_);
  auto it = core.uploads_.find(id);
  if (it == core.uploads_.end()) return nullptr;
  ++it->second->busy;
  return it->second;
}

// Does nothing when the entry is already gone, as when a commit and a cancel overlap. Requests
// that still hold the shared_ptr keep a valid object.
void ForgetUpload(Core& core, const std::shared_ptr<Upload>& upload) {
  std::lock_guard<std::mutex> lock(core.mu_);
  auto it = core.uploads_.find(upload->id);
  if (it != core.uploads_.end() && it->second == upload) core.uploads_.erase(it);
}

}  // namespace

// Only registers the upload and returns its id and the chunk size the browser has to cut by. Apart
// from the optional stat, the agent hears nothing until the first chunk.
web::Response Core::PostUpload(const web::Request& request, const web::Context& context) {
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  Result<json> body = BodyObject(request);
  if (!body.ok()) return web::Response::Fail(400, body.error().message());
  const std::string path = StringMember(*body, "path").value_or("");
  if (std::optional<std::string> bad = PathError(path)) return web::Response::Fail(400, *bad);
  std::optional<int64_t> size = IntMember(*body, "size");
  // Zero is allowed: an empty file skips the chunks and goes straight to the commit.
  if (!size || *size < 0 || *size > kMaxUploadSize) {
    return web::Response::Fail(400, "size must be a number of bytes up to 1 TiB");
  }
  bool overwrite = false;
  if (const json* given = Member(*body, "overwrite"); given != nullptr && !given->is_null()) {
    if (!given->is_boolean()) return web::Response::Fail(400, "overwrite must be true or false");
    overwrite = given->get<bool>();
  }
  // Without overwrite the agent is asked first. A successful stat means the target exists (409);
  // an answer that is not ok lets the upload go on, while no answer at all ends the request.
  if (!overwrite) {
    Result<json> stat = RunFileOp(host, "stat", {{"path", path}}, kFileWait);
    if (!stat.ok()) return Failure(stat.error(), "failed to look at the target");
    if (AgentOk(*stat)) return web::Response::Fail(409, "the file exists");
  }
  if (Error err = Audit(request, context, host, "upload",
                        Format("%s (%d bytes)", path, *size))) {
    return Failure(err, "failed to write audit entry");
  }
  Result<std::string> id = RandomHex(16);
  if (!id.ok()) return Failure(id.error(), "failed to start upload");
  auto upload = std::make_shared<Upload>();
  upload->id = *id;
  upload->host_uuid = host;
  upload->path = path;
  upload->size = *size;
  // Rounds up: 10 MiB gives 3 chunks, two of 4 MiB and one of 2 MiB, and 0 bytes give 0.
  upload->chunk_count = (*size + kChunkSize - 1) / kChunkSize;
  upload->touched = SteadyClock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted under the same lock as the insert, so requests side by side cannot push the map past
    // its limit.
    if (uploads_.size() >= kMaxUploads) return web::Response::Fail(503, "too many uploads");
    uploads_[*id] = upload;
  }
  return web::Response::Json(200, {{"upload_id", *id}, {"chunk_size", kChunkSize}});
}

// Takes one chunk as the request body and returns once the agent has reported it written, or the
// attempt has failed. Chunks may come in any order and may be repeated.
web::Response Core::PutChunk(const web::Request& request, const web::Context& context) {
  std::shared_ptr<Upload> upload = FindUpload(*this, context.params.at("upload_id"));
  if (!upload) return web::Response::Fail(404, "unknown upload");
  UploadUse use(*this, upload);
  if (auto missing = CheckHost(upload->host_uuid)) return *missing;
  std::optional<int64_t> offset = ParseDecimal(request.parsed.Param("offset"));
  if (!offset) return web::Response::Fail(400, "offset must be a number of bytes");
  // Chunks start at multiples of 4 MiB: for 10 MiB the valid offsets are 0, 4194304 and 8388608.
  // An empty upload accepts none, since even offset 0 is not below its size.
  if (*offset % kChunkSize != 0 || *offset >= upload->size) {
    return web::Response::Fail(400, "offset does not start a chunk of this upload");
  }
  const int64_t index = *offset / kChunkSize;
  // Full size except for the last chunk: at offset 8388608 of 10 MiB, 2097152 bytes remain.
  // Requiring exactly this length lets received be summed from lengths and reach size once each
  // index is in.
  const int64_t length = std::min(kChunkSize, upload->size - *offset);
  if (static_cast<int64_t>(request.body.size()) != length) {
    return web::Response::Fail(400, Format("the chunk at offset %d must be %d bytes", *offset,
                                           length));
  }
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Until the agent has written a chunk, each one may be the one that
    // starts its session (the browser may send them side by side).
    first = upload->acked.empty();
  }
  Result<std::pair<std::string, std::string>> transfer = NewTransfer("up-");
  if (!transfer.ok()) return Failure(transfer.error(), "failed to start transfer");
  // Offered before the operation is queued, because the agent may come for the bytes as soon as it
  // learns the id and token.
  if (Error err = server_.OfferHostUpload(upload->host_uuid, transfer->first, transfer->second,
                                          request.body)) {
    return Failure(err, "failed to offer the chunk");
  }
  // A chunk the agent did not fetch must not stay held once this request ends.
  const ForgetOnExit forget{server_, transfer->first};
  json args = {{"path", upload->path},
               {"upload_id", upload->id},
               {"transfer_id", transfer->first},
               {"transfer_token", transfer->second},
               {"offset", *offset},
               {"chunk_index", index},
               {"chunk_count", upload->chunk_count},
               {"total_size", upload->size},
               {"chunk_size", kChunkSize},
               {"first", first}};
  Result<json> result = RunFileOp(upload->host_uuid, "upload_stream", std::move(args),
                                  kTransferWait);
  if (!result.ok()) return Failure(result.error(), "upload failed");
  if (!AgentOk(*result)) return web::Response::Fail(502, AgentError(*result));
  // Declared after use, so it is released first on return; ~UploadUse then takes the same mutex
  // without deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated chunk is already in the set, so its bytes are not counted twice.
  if (upload->acked.insert(index).second) upload->received += length;
  return web::Response::Json(200, {{"received", upload->received}});
}

// Asks the agent to finish the file. The upload is forgotten only when the agent says ok; after a
// failure it stays registered, so the browser can send the commit again.
web::Response Core::CommitUpload(const web::Request& request, const web::Context& context) {
  std::shared_ptr<Upload> upload = FindUpload(*this, context.params.at("upload_id"));
  if (!upload) return web::Response::Fail(404, "unknown upload");
  UploadUse use(*this, upload);
  if (auto missing = CheckHost(upload->host_uuid)) return *missing;
  if (Error err = Audit(request, context, upload->host_uuid, "upload.commit", upload->path)) {
    return Failure(err, "failed to write audit entry");
  }
  // An empty file has no chunks: the agent makes it in place.
  Result<json> result =
      upload->size == 0
          ? RunFileOp(upload->host_uuid, "create", {{"path", upload->path}}, kFileWait)
          : RunFileOp(upload->host_uuid, "upload_commit",
                      {{"upload_id", upload->id},
                       {"path", upload->path},
                       {"total_size", upload->size},
                       {"chunk_size", kChunkSize},
                       {"chunk_count", upload->chunk_count}},
                      kTransferWait);
  // The create answer is given the result members of a finished upload, so the browser reads both
  // kinds of commit alike. AgentOk being true also means the answer is an object, which the
  // assignment needs.
  if (upload->size == 0 && result.ok() && AgentOk(*result)) {
    (*result)["result"] = {{"final", true}, {"offset", 0}, {"received", 0}};
  }
  if (!result.ok()) return Failure(result.error(), "commit failed");
  if (AgentOk(*result)) ForgetUpload(*this, upload);
  return web::Response::Json(200, BrowserFileResult(*result, "upload_commit"));
}

web::Response Core::CancelUpload(const web::Request& request, const web::Context& context) {
  std::shared_ptr<Upload> upload = FindUpload(*this, context.params.at("upload_id"));
  if (!upload) return web::Response::Fail(404, "unknown upload");
  UploadUse use(*this, upload);
  if (auto missing = CheckHost(upload->host_uuid)) return *missing;
  if (Error err = Audit(request, context, upload->host_uuid, "upload.cancel", upload->path)) {
    return Failure(err, "failed to write audit entry");
  }
  // For an empty file no chunk was ever sent, so the agent has nothing to drop.
  if (upload->size > 0) {
    Result<json> result = RunFileOp(upload->host_uuid, "upload_cancel",
                                    {{"upload_id", upload->id}, {"path", upload->path}},
                                    kTransferWait);
    // Both failures return before ForgetUpload: the upload stays known and can be cancelled again,
    // or expires later.
    if (!result.ok()) return Failure(result.error(), "cancel failed");
    if (!AgentOk(*result)) return web::Response::Fail(502, AgentError(*result));
  }
  ForgetUpload(*this, upload);
  web::Response response;
  response.status = 204;
  // A 204 has no body, so it carries no content type either.
  response.content_type.clear();
  return response;
}

// Drops uploads that no request has used for kUploadIdle. The map is changed under mu_, but the
// agents are told after its release, since queueing an event does not need it.
void Core::UploadHousekeeping(SteadyClock::time_point now) {
  std::vector<std::shared_ptr<Upload>> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      // The busy test matters because touched is not renewed during a request, only at its end.
      if (it->second->busy == 0 && now - it->second->touched >= kUploadIdle) {
        expired.push_back(it->second);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& upload : expired) {
    if (upload->size == 0) continue;
    // The agent would keep the part file for ever; its answer is not awaited.
    Result<std::string> suffix = RandomHex(12);
    if (!suffix.ok()) continue;
    const json params = {{"uuid", upload->host_uuid},
                         {"request_id", "fr-" + *suffix},
                         {"op", "upload_cancel"},
                         {"args", {{"upload_id", upload->id}, {"path", upload->path}}}};
    Result<std::string> queued =
        server_.QueueHostEvent(upload->host_uuid, "agent.file", Dump(params));
    if (!queued.ok()) log::Println("dashboard: failed to cancel an idle upload:", queued.error());
  }
}

// --- downloads ---

web::Response Core::GetDownload(const web::Request& request, const web::Context& context) {
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  const std::string path = request.parsed.Param("path");
  if (std::optional<std::string> bad = PathError(path)) return web::Response::Fail(400, *bad);
  const std::string range_header = request.Header("range");
  std::string detail = path;
  // The header comes from the client, so only its first 64 characters go into the audit entry.
  if (!range_header.empty()) detail += " (" + range_header.substr(0, 64) + ")";
  if (Error err = Audit(request, context, host, "download", detail)) {
    return Failure(err, "failed to write audit entry");
  }

  Result<json> stat = RunFileOp(host, "stat", {{"path", path}}, kFileWait);
  if (!stat.ok()) return Failure(stat.error(), "failed to look at the file");
  if (!AgentOk(*stat)) return web::Response::Fail(404, AgentError(*stat));
  const json* info = Member(*stat, "result");
  if (info == nullptr || !info->is_object()) {
    return web::Response::Fail(502, "the agent described no file");
  }
  const json* is_dir = Member(*info, "is_dir");
  if (is_dir != nullptr && is_dir->is_boolean() && is_dir->get<bool>()) {
    return web::Response::Fail(400, "cannot download a directory");
  }
  // -1 marks a missing size, which must not be taken for an empty file.
  const int64_t size = IntMember(*info, "size").value_or(-1);
  if (size < 0) return web::Response::Fail(502, "the agent gave no file size");
  const std::string modified_at = StringMember(*info, "modified_at").value_or("");

  // The range used when no usable header is given. For an empty file it is 0 to -1, and length
  // below becomes 0.
  ByteRange range{0, size - 1};
  const RangeKind kind = ParseRange(range_header, size, &range);
  if (kind == RangeKind::kUnsatisfiable) {
    web::Response response = web::Response::Fail(416, "range not satisfiable");
    // Tells the client the real size, so that it can ask again with a range that fits.
    response.headers.emplace_back("Content-Range", Format("bytes */%d", size));
    return response;
  }
  const int64_t length = size == 0 ? 0 : range.last - range.first + 1;
  // The limit applies to the part asked for, not the file: 100 MiB out of a 1 GiB file passes,
  // while "bytes=0-" on that file does not.
  if (length > kMaxDownloadReply) {
    return web::Response::Fail(413, "the file is larger than 256 MiB: fetch it in ranges");
  }

  std::string bytes;
  bytes.reserve(static_cast<size_t>(length));
  // 70 MiB goes as pieces of 32, 32 and 6 MiB. An empty file skips the loop and yields an empty
  // 200 reply.
  for (int64_t offset = range.first; offset < range.first + length;) {
    const int64_t piece = std::min(kDownloadPiece, range.first + length - offset);
    Result<std::pair<std::string, std::string>> transfer = NewTransfer("down-");
    if (!transfer.ok()) return Failure(transfer.error(), "failed to start transfer");
    // Announced before the agent is asked, so that the server already knows the transfer when the
    // bytes are posted.
    if (Error err = server_.ExpectHostDownload(host, transfer->first, transfer->second)) {
      return Failure(err, "failed to expect the download");
    }
    // Scoped to one turn of the loop: each piece's transfer is dropped before the next is made.
    const ForgetOnExit forget{server_, transfer->first};
    // Size and time as seen: a file that changes between pieces fails
    // rather than arriving mixed.
    json args = {{"path", path},
                 {"offset", offset},
                 {"length", piece},
                 {"file_size", size},
                 {"modified_at", modified_at},
                 {"transfer_id", transfer->first},
                 {"transfer_token", transfer->second}};
    Result<json> result = RunFileOp(host, "download_stream", std::move(args), kTransferWait);
    if (!result.ok()) return Failure(result.error(), "download failed");
    if (!AgentOk(*result)) return web::Response::Fail(502, AgentError(*result));
    std::optional<TransferRange> got = server_.TakeDownload(transfer->first, kTakeWait);
    if (!got) return web::Response::Fail(502, "the agent's bytes did not arrive");
    // Pieces are simply appended, so one with another offset or length would shift everything
    // after it.
    if (got->offset != offset || static_cast<int64_t>(got->body.size()) != piece) {
      return web::Response::Fail(502, "the agent sent another range than asked for");
    }
    bytes += got->body;
    offset += piece;
  }

  web::Response response;
  // An ignored range header ends as kWhole and so gets 200 with the full file; 206 needs the
  // Content-Range added below.
  response.status = kind == RangeKind::kPart ? 206 : 200;
  response.content_type = "application/octet-stream";
  response.body = std::move(bytes);
  response.headers.emplace_back("Content-Disposition", ContentDisposition(path));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (kind == RangeKind::kPart) {
    response.headers.emplace_back("Content-Range",
                                  Format("bytes %d-%d/%d", range.first, range.last, size));
  }
  return response;
}

}  // namespace vorlix::dashboard::remote
