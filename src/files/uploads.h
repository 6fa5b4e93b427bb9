// Chunked uploads: one session per upload id, whose chunks are written at
// their offsets into a hidden part file beside the target, and the commit
// that puts the part file in place of the target, or the cancel that throws
// it away. Sessions live in memory only; the part file is the only thing on
// disk until the commit.
//
// Locks: the session table's (short sections, no file I/O but the part
// file's creation), and one per upload id held by commit and cancel for
// their whole work (taken after waiting for running streams; the session
// lock may be taken inside it, never the other way round).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vorlix::files {

inline constexpr int64_t kDefaultUploadChunkSize = 26214400;  // 25 MiB
inline constexpr int64_t kMaxUploadChunkSize = 134217728;     // 128 MiB, also the largest stream
inline constexpr size_t kUploadBufferSize = 524288;           // 512 KiB

struct uploadChunkState {
  int64_t Size = 0;  // largest end offset recorded
  int64_t ExpectedSize = 0;
  int64_t ChunkSize = 0;
  std::string TargetPath;
  std::set<int64_t> Parts;
  int64_t PartCount = 0;
  std::string TempPath;
  std::chrono::system_clock::time_point CreatedAt;
};

// The validated metadata of one chunk (of one "upload_stream" operation).
struct uploadStreamSpec {
  std::string path;  // resolved target
  std::string upload_id;
  int64_t offset = 0;
  int64_t chunk_index = 0;
  int64_t chunk_count = 0;
  int64_t total_size = 0;
  int64_t chunk_size = 0;
  int64_t length = 0;  // bytes of this chunk
  bool first = false;
};

// The target's directory joined with "." + the target's last element (or
// "upload") + ".vorlix-upload-" + id + ".part".
std::string uploadPartPathFor(std::string_view target, std::string_view upload_id);
// The id becomes part of a file name, so it must be one name element: no
// "/", no "..", no NUL. Otherwise "upload_id must be a single file name: %q".
Error checkUploadId(std::string_view upload_id);
// Total size divided by chunk size, rounded up.
int64_t uploadChunkCount(int64_t total_size, int64_t chunk_size);
// "chunk_size must be between 1 and 134217728 bytes" outside that range.
Error checkUploadChunkSize(int64_t chunk_size);

// Writes at a moving offset with positioned writes.
class offsetFileWriter {
 public:
  offsetFileWriter(int fd, std::string path, int64_t offset)
      : fd_(fd), path_(std::move(path)), offset_(offset) {}
  // All of `data`, or "write <path>: <reason>".
  Error Write(const char* data, size_t size);
  int64_t offset() const { return offset_; }

 private:
  int fd_;
  std::string path_;
  int64_t offset_;
};

// Reusable 512 KiB buffers, one per chunk copy in progress.
class uploadBufferPool {
 public:
  class Buffer {
   public:
    Buffer(uploadBufferPool* pool, std::unique_ptr<char[]> data)
        : pool_(pool), data_(std::move(data)) {}
    Buffer(Buffer&&) = default;
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer();
    char* data() { return data_.get(); }

   private:
    uploadBufferPool* pool_;
    std::unique_ptr<char[]> data_;
  };
  Buffer take();
  size_t idle() const;

 private:
  void give(std::unique_ptr<char[]> data);
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> idle_;  // guarded by mu_
};
uploadBufferPool& uploadBuffers();

// Reads up to `capacity` bytes into `buffer`: the count, 0 at the end, or an error.
using ByteSource = std::function<Result<size_t>(char* buffer, size_t capacity)>;

// Records one chunk whose bytes arrive while it is recorded (the
// writeUploadStreamChunk steps, split where the bytes come in).
class UploadChunkRecorder {
 public:
  // Finds or starts the session and checks the chunk against it, then opens
  // the part file. Errors: "unknown upload session", the "... does not
  // match session" texts, file errors.
  static Result<std::unique_ptr<UploadChunkRecorder>> Begin(const uploadStreamSpec& spec);
  ~UploadChunkRecorder();

  // Bytes of the chunk as they arrive; any beyond its length are ignored.
  Error Write(std::string_view data);
  // Reads from `source` until it ends or the chunk is complete.
  Error ReadFrom(const ByteSource& source);
  // Checks that the whole chunk arrived ("upload stream ended after %d of
  // %d bytes"), flushes and closes the part file, records the chunk:
  // {"offset": offset + bytes, "received": bytes}.
  Result<std::string> Finish();

 private:
  UploadChunkRecorder(const uploadStreamSpec& spec, std::string part, UniqueFd fd);
  Error flush();

  const uploadStreamSpec spec_;
  const std::string part_;
  UniqueFd fd_;
  offsetFileWriter writer_;
  std::optional<uploadBufferPool::Buffer> buffer_;  // until the copy is done
  size_t buffered_ = 0;
  int64_t accepted_ = 0;  // bytes taken from the source, at most the length
};

// The whole recording of one chunk read from `source`.
Result<std::string> writeUploadStreamChunk(const ByteSource& source, const uploadStreamSpec& spec);

// "upload_commit": {"final":true,"offset":T,"received":T}.
Result<std::string> commitFileUpload(const nlohmann::json& args);
// "upload_cancel": {"cancelled":true}.
Result<std::string> cancelFileUpload(const nlohmann::json& args);

// For tests: a copy of the session of `upload_id`, if there is one.
std::optional<uploadChunkState> uploadSessionForTest(std::string_view upload_id);

}  // namespace vorlix::files
