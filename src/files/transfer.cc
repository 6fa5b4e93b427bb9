/*
 * Moves one byte range of a file between the local disk and the transfer endpoint, each time with
 * a POST. sendDownloadStream sends the range as the request body; receiveUploadStream asks for a
 * chunk and records the reply's body as it arrives. Both check their arguments and build the URL
 * before taking a stream slot, which SlotHold gives back on return. The request's callbacks store
 * the reply's status, refusal text and errors in locals of the calling function, which turns them
 * into one result after the request ends. An upload is also registered under its ids, so that it
 * can be cancelled from outside while it runs.
 */
#include "files/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/format.h"
#include "common/json_bind.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "files/args.h"
#include "files/paths.h"
#include "files/upload_streams.h"
#include "net/dns/idna.h"
#include "net/http/url_escape.h"

namespace vorlix::files {
namespace {

constexpr std::string_view kTransferPath = "/api/clients/transfer/";

// The endpoint's query as key -> values, in order of appearance per key.
// Pairs that do not decode (or hold a ";") are left out.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  // The map sorts by key, so a query rebuilt from it may change order: "b=1&a=2" comes back as
  // "a=2&b=1".
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != pair.npos) continue;
    const size_t eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    // A key without "=" gets an empty value, so "x" is written back as "x=".
    auto value = http::QueryUnescape(eq == pair.npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

// The parts are stored without their delimiters, except that a path keeps its leading slash. Path,
// query and fragment may each be empty.
struct EndpointParts {
  std::string head;  // scheme "://" authority
  std::string path;
  std::string query;
  std::string fragment;
};

Result<EndpointParts> splitEndpoint(std::string_view endpoint) {
  endpoint = TrimUnicodeSpace(endpoint);
  Result<utils::URLHost> host = utils::parseURLHost(endpoint);
  if (!host.ok() || host->scheme.empty() || !host->has_authority || host->host.empty()) {
    return Error::New("invalid agent endpoint");
  }
  EndpointParts parts;
  const size_t authority = host->scheme.size() + 3;  // after "scheme://"
  const size_t path_at = std::min(endpoint.find_first_of("/?#", authority), endpoint.size());
  parts.head = std::string(endpoint.substr(0, path_at));
  std::string_view rest = endpoint.substr(path_at);
  // The fragment is cut off before the query is looked for, since a "?" after "#" belongs to the
  // fragment.
  if (size_t hash = rest.find('#'); hash != rest.npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != rest.npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  parts.path = std::string(rest);
  return parts;
}

// Common to both directions, each once.
void setCommonHeaders(http::Headers& headers, const std::string& transfer_id,
                      const std::string& transfer_token, int64_t offset, int64_t length) {
  // Offsets and lengths count the file's own bytes, so a compressed reply would not fit the
  // declared length.
  headers.emplace_back("Accept-Encoding", "identity");
  headers.emplace_back("X-Vorlix-Transfer-ID", transfer_id);
  headers.emplace_back("X-Vorlix-Transfer-Token", transfer_token);
  headers.emplace_back("X-Vorlix-Transfer-Offset", std::to_string(offset));
  headers.emplace_back("X-Vorlix-Transfer-Length", std::to_string(length));
}

// The file's modification time and `when` are the same instant, to the nanosecond.
bool sameInstant(const struct timespec& mtime, TimePoint when) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Division rounds toward zero, but tv_nsec is never negative. One nanosecond before the epoch
  // gives 0 and -1 here, which becomes -1 and 999999999.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return mtime.tv_sec == sec && mtime.tv_nsec == nsec;
}

// A declared Content-Length, or nothing when absent or not a number.
std::optional<int64_t> declaredLength(const http::Response& head) {
  const std::string text = head.header("Content-Length");
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one non-negative number that fits 64 bits; "12, 12" counts as no
  // declaration. Callers then skip the length comparison.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Keeps the first kTransferErrorBodyLimit bytes of a refusal's body.
void keepErrorBody(std::string& kept, std::string_view data) {
  if (kept.size() < kTransferErrorBodyLimit) {
    kept.append(data.substr(0, kTransferErrorBodyLimit - kept.size()));
  }
}

// Turns a reply outside 200-299 into an error; a blank body leaves only the status in the message.
Error refusal(std::string_view prefix, const http::Response& head, const std::string& body) {
  std::string_view text = TrimUnicodeSpace(body);
  if (!text.empty()) {
    return Errorf("%s: file transfer endpoint returned %s: %s", prefix, head.status, text);
  }
  return Errorf("%s: file transfer endpoint returned %s", prefix, head.status);
}

bool success(int status) { return status >= 200 && status <= 299; }

// Holds a slot until the handler returns.
class SlotHold {
 public:
  SlotHold() = default;
  // A copy would release the same slot a second time.
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (held_) releaseFileStreamSlot();
  }
  // To be called only after the slot was acquired; until then the destructor releases nothing, so
  // a failed acquire cannot give back a slot it never had.
  void taken() { held_ = true; }

 private:
  bool held_ = false;
};

}  // namespace

// Extends the configured endpoint by the transfer path and id, keeping its other query values and
// its fragment. Both ids are trimmed here, and the callers trim them the same way for the headers,
// so URL and headers agree.
Result<std::string> buildFileTransferURL(const nlohmann::json& args) {
  const std::string id(TrimUnicodeSpace(argString(args, "transfer_id")));
  const std::string token(TrimUnicodeSpace(argString(args, "transfer_token")));
  if (id.empty() || token.empty()) {
    return Error::New("transfer_id and transfer_token are required");
  }
  const Config& config = GlobalConfig();
  Result<EndpointParts> parts = splitEndpoint(config.Endpoint);
  if (!parts.ok()) return parts.error();

  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // kTransferPath brings its own leading slash, which is why trailing ones were removed: "/base/"
  // leads to "/base/api/clients/transfer/" plus the id. Escaping keeps a slash in the id from
  // adding a path segment.
  path.append(kTransferPath).append(http::PathEscape(id));

  auto values = parseQuery(parts->query);
  // Assignment replaces values the endpoint already had under these two keys, so neither is sent
  // twice.
  values["token"] = {config.Token};
  values["transfer_token"] = {token};
  std::string query;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!query.empty()) query.push_back('&');
      query.append(http::QueryEscape(key)).append("=").append(http::QueryEscape(value));
    }
  }
  std::string url = parts->head + path + "?" + query;
  if (!parts->fragment.empty()) url.append("#").append(parts->fragment);
  return url;
}

std::shared_ptr<http::Client> fileStreamHTTPClient() {
  const std::string& pref = GlobalConfig().PreferIPVersion;
  // A preference other than "4" or "6" is passed on as an empty string.
  return http::GetHTTPClientWithoutHTTP2(kFileStreamTimeout,
                                         pref == "4" || pref == "6" ? pref : std::string());
}

// Arguments, size and modification time are checked before a slot is requested, so a request that
// fails these checks does not occupy one.
Result<std::string> sendDownloadStream(const nlohmann::json& args) {
  const std::string path = resolveFilePath(argString(args, "path"));
  const int64_t offset = argInt64(args, "offset");
  const int64_t length = argInt64(args, "length");
  if (offset < 0 || length < 1 || length > kMaxUploadChunkSize) {
    return Errorf("download_stream: invalid range offset=%d length=%d", offset, length);
  }
  Result<std::string> url = buildFileTransferURL(args);
  if (!url.ok()) return Errorf("download_stream: build transfer URL: %w", url.error());

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Errorf("download_stream: stat %q: %w", path, pathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return Error::New("download_stream: cannot download a directory");
  // Subtracting avoids the overflow that offset + length could have, and the first test keeps the
  // difference from going negative. For a size of 100, offset 90 and length 20, only 10 bytes
  // remain and the range is refused.
  if (st.st_size < offset || st.st_size - offset < length) {
    return Errorf("download_stream: range offset=%d length=%d exceeds file size=%d", offset, length,
                  st.st_size);
  }
  const int64_t file_size = argInt64(args, "file_size");
  // The caller's earlier view of the file must still hold. A size of zero or less skips this test,
  // as a blank or unparsable "modified_at" skips the next one.
  if (file_size > 0 && file_size != st.st_size) {
    return Error::New("download_stream: file changed while opening stream");
  }
  if (const std::string sent(TrimUnicodeSpace(argString(args, "modified_at"))); !sent.empty()) {
    if (std::optional<TimePoint> when = parseRFC3339(sent);
        when && !sameInstant(st.st_mtim, *when)) {
      return Error::New("download_stream: file changed while opening stream");
    }
  }

  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("download_stream: open %q: %w", path, pathError("open", path, errno));
  }

  // One deadline covers both the wait for a slot and the request, so time spent waiting shortens
  // the transfer.
  StreamContext context(SteadyClock::now() + kFileStreamTimeout);
  SlotHold slot;
  if (Error err = acquireFileStreamSlot(context); !err.ok()) {
    return Errorf("download_stream: acquire stream slot: %w", err);
  }
  slot.taken();

  const std::string transfer_id(TrimUnicodeSpace(argString(args, "transfer_id")));
  const std::string transfer_token(TrimUnicodeSpace(argString(args, "transfer_token")));
  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/octet-stream"}, {"Accept", "application/json"}};
  setCommonHeaders(request.headers, transfer_id, transfer_token, offset, length);
  // The URL's query and the headers carry tokens, which a followed redirect could hand to another
  // address.
  request.check_redirect =
      http::RefuseRedirects(request.url, GlobalConfig().Token, "the transfer endpoint");
  if (file_size > 0) {
    // The end of the range is inclusive: offset 100 and length 50 of 1000 give "bytes
    // 100-149/1000".
    request.headers.emplace_back("Content-Range",
                                 Format("bytes %d-%d/%d", offset, offset + length - 1, file_size));
  }
  const int file = fd.get();
  request.body_length = length;
  // `at` counts from the start of the body, so the file position is offset + at. pread does not
  // use the descriptor's own position, and each call stands by itself. The captured descriptor and
  // path must outlive the request, which they do as locals of this function.
  request.body_reader = [file, offset, &path](int64_t at, char* buffer,
                                              size_t capacity) -> Result<size_t> {
    for (;;) {
      const ssize_t n = pread(file, buffer, capacity, offset + at);
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again; other errors go back to the HTTP client.
      if (errno != EINTR) return pathError("read", path, errno);
    }
  };
  request.deadline = context.deadline();
  http::Response head;
  std::string refused_body;
  request.on_head = [&](const http::Response& h) {
    // Saved because on_body needs the status to tell a refusal's text from the body of a good
    // reply, which is dropped.
    head = h;
    return Error();
  };
  request.on_body = [&](std::string_view data) {
    if (!success(head.status_code)) keepErrorBody(refused_body, data);
    return Error();
  };
  Result<http::Response> response = fileStreamHTTPClient()->Do(request, &context.cancelled());
  if (!response.ok()) return Errorf("download_stream: HTTP request: %w", response.error());
  if (!success(response->status_code)) return refusal("download_stream", *response, refused_body);
  return resultJSON({{"sent", length}});
}

// Checks that the numbers describing a chunk agree with each other, so that later code can rely on
// `offset` and `length` lying within `total_size`.
Result<uploadStreamSpec> parseUploadStreamSpec(const nlohmann::json& args) {
  uploadStreamSpec spec;
  spec.path = resolveFilePath(argString(args, "path"));
  spec.upload_id = std::string(TrimUnicodeSpace(argString(args, "upload_id")));
  spec.offset = argInt64(args, "offset");
  spec.chunk_index = argInt64(args, "chunk_index");
  spec.chunk_count = argInt64(args, "chunk_count");
  spec.total_size = argInt64(args, "total_size");
  spec.chunk_size = argInt64(args, "chunk_size");
  spec.first = argBool(args, "first");
  // Zero selects the default size, and has to be replaced before the divisions below.
  if (spec.chunk_size == 0) spec.chunk_size = kDefaultUploadChunkSize;
  if (spec.upload_id.empty()) return Error::New("upload_id is required");
  VORLIX_RETURN_IF_ERROR(checkUploadId(spec.upload_id));
  if (spec.path == "/" || spec.path == ".") return Error::New("upload path must be a file");
  if (spec.offset < 0 || spec.chunk_count < 1 || spec.total_size <= 0) {
    return Error::New("invalid upload stream metadata");
  }
  VORLIX_RETURN_IF_ERROR(checkUploadChunkSize(spec.chunk_size));
  if (spec.chunk_count != uploadChunkCount(spec.total_size, spec.chunk_size)) {
    return Error::New("chunk_count does not match total_size");
  }
  // Offset and index must name the same chunk: with a chunk size of 4, offset 8 is valid only with
  // index 2, and offset 6 with none.
  if (spec.chunk_index < 0 || spec.chunk_index >= spec.chunk_count ||
      spec.offset % spec.chunk_size != 0 || spec.offset / spec.chunk_size != spec.chunk_index) {
    return Error::New("invalid upload chunk offset");
  }
  // The last chunk may be shorter: a total of 10 in chunks of 4 leaves 2 bytes at offset 8.
  spec.length = std::min(spec.chunk_size, spec.total_size - spec.offset);
  if (spec.length <= 0) return Error::New("invalid upload chunk size");
  return spec;
}

Result<std::string> receiveUploadStream(const nlohmann::json& args) {
  Result<uploadStreamSpec> parsed = parseUploadStreamSpec(args);
  if (!parsed.ok()) return Errorf("upload_stream: invalid metadata: %w", parsed.error());
  const uploadStreamSpec& spec = *parsed;
  Result<std::string> url = buildFileTransferURL(args);
  if (!url.ok()) return Errorf("upload_stream: build transfer URL: %w", url.error());

  const std::string transfer_id(TrimUnicodeSpace(argString(args, "transfer_id")));
  const std::string transfer_token(TrimUnicodeSpace(argString(args, "transfer_token")));
  // Shared with the cancel callback, which may be kept beyond this function's locals.
  auto context = std::make_shared<StreamContext>();
  Result<UploadLifecycles::EndAction> end =
      beginUploadStream(spec.upload_id, transfer_id, [context] { context->Cancel(); });
  if (!end.ok()) return end.error();
  // Ends the registration on every return from here on, a failed slot request included. Locals are
  // destroyed in reverse order, so the recorder goes first, then the slot is released, and only
  // then is the upload ended. Moving this below them would change that order.
  struct EndOnExit {
    UploadLifecycles::EndAction& end;
    ~EndOnExit() { end(); }
  } end_on_exit{*end};

  SlotHold slot;
  if (Error err = acquireFileStreamSlot(*context); !err.ok()) {
    return Errorf("upload_stream: acquire stream slot: %w", err);
  }
  slot.taken();

  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Accept", "application/octet-stream"}};
  setCommonHeaders(request.headers, transfer_id, transfer_token, spec.offset, spec.length);
  request.check_redirect =
      http::RefuseRedirects(request.url, GlobalConfig().Token, "the transfer endpoint");

  // The chunk is recorded while its bytes arrive: the recorder starts once a
  // good status and length are in, so a refusal writes nothing.
  http::Response head;
  // The callbacks leave their specific errors in these variables, because what the client returns
  // after a failed callback need not show the cause.
  std::optional<int64_t> wrong_length;
  std::unique_ptr<UploadChunkRecorder> recorder;
  Error write_error;
  std::string refused_body;
  request.on_head = [&](const http::Response& h) -> Error {
    head = h;
    // Returning no error lets a refusal's body arrive, so that its text can be quoted.
    if (!success(h.status_code)) return Error();
    // A reply without a usable Content-Length passes here. A wrong one stops the request before
    // the recorder exists.
    if (std::optional<int64_t> declared = declaredLength(h); declared && *declared != spec.length) {
      wrong_length = declared;
      return Error::New("response content length");
    }
    auto begun = UploadChunkRecorder::Begin(spec);
    if (!begun.ok()) {
      write_error = begun.error();
      return write_error;
    }
    recorder = std::move(*begun);
    return Error();
  };
  request.on_body = [&](std::string_view data) -> Error {
    // No recorder at this point means the reply was a refusal, since on_head has already run.
    if (!recorder) {
      keepErrorBody(refused_body, data);
      return Error();
    }
    if (Error err = recorder->Write(data); !err.ok()) {
      write_error = err;
      return err;
    }
    return Error();
  };
  Result<http::Response> response = fileStreamHTTPClient()->Do(request, &context->cancelled());
  auto writeFailed = [&](const Error& err) {
    return Errorf("upload_stream: write chunk offset=%d length=%d: %w", spec.offset, spec.length,
                  err);
  };
  // The callbacks' own errors are examined before `response`, since a callback that fails also
  // ends the request and would otherwise be reported as an HTTP failure.
  if (wrong_length) {
    return Errorf("upload_stream: response content length %d, want %d", *wrong_length, spec.length);
  }
  if (!write_error.ok()) return writeFailed(write_error);
  if (!response.ok()) {
    // Once the chunk has begun, a broken body is a failed copy of the chunk.
    if (recorder) return writeFailed(response.error());
    return Errorf("upload_stream: HTTP request: %w", response.error());
  }
  if (!success(response->status_code)) return refusal("upload_stream", *response, refused_body);
  if (!recorder) {
    // Every reply passes on_head; this only guards against one that did not.
    auto begun = UploadChunkRecorder::Begin(spec);
    if (!begun.ok()) return writeFailed(begun.error());
    recorder = std::move(*begun);
  }
  // Reached only after the request ended without error and with a good status. Finish can still
  // fail, and that is reported like a failed write.
  Result<std::string> recorded = recorder->Finish();
  if (!recorded.ok()) return writeFailed(recorded.error());
  return recorded;
}

}  // namespace vorlix::files
