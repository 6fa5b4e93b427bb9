/*
 * Receives a file in chunks into a hidden part file beside its target, then either puts it in
 * place or throws it away. Begin creates or finds the session, Write or ReadFrom moves bytes
 * through a pooled buffer to the chunk's offset, and Finish records the chunk. Commit demands that
 * the recorded chunks are complete before replacing the target; cancel aborts the streams and
 * removes the part file. Both first wait for the id's streams, then take its write lock, and only
 * then the session mutex, which guards the table shared by all uploads.
 */
#include "files/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "files/args.h"
#include "files/fs_ops.h"
#include "files/paths.h"
#include "files/upload_streams.h"

namespace vorlix::files {
namespace {

// The part file's name comes from the server; a link planted under that
// name by someone else must not redirect the writes (or the truncation).
constexpr int kPartFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

// Allocated once and never freed, so that threads still running at exit do not meet a destroyed
// mutex.
std::mutex& sessionsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// guarded by sessionsMu()
std::map<std::string, uploadChunkState>& uploadSessions() {
  static auto* table = new std::map<std::string, uploadChunkState>();
  return *table;
}

// Commit and cancel of one upload id exclude each other. An entry is
// counted by its users so that one forgetting it cannot let a third caller
// in beside a second still waiting for the lock.
class UploadWriteLocks {
 public:
  // Returns the mutex unlocked. The caller locks it after mu_ is released, so waiting for one
  // upload id does not hold up the others.
  std::shared_ptr<std::mutex> uploadWriteLock(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& entry = locks_[id];
    if (!entry.mu) entry.mu = std::make_shared<std::mutex>();
    ++entry.users;
    return entry.mu;
  }
  void forgetUploadWriteLock(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = locks_.find(id);
    if (it != locks_.end() && --it->second.users <= 0) locks_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mu;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> locks_;  // guarded by mu_
};

UploadWriteLocks& uploadWriteLocks() {
  static auto* locks = new UploadWriteLocks();
  return *locks;
}

// Holds the upload id's lock for one commit or cancel, and forgets the
// entry when done.
class UploadWriteGuard {
 public:
  // Member order matters: id_ is needed to look up mu_, and mu_ must be set before lock_ locks it.
  // The shared pointer keeps the mutex alive after its table entry is gone.
  explicit UploadWriteGuard(std::string id)
      : id_(std::move(id)), mu_(uploadWriteLocks().uploadWriteLock(id_)), lock_(*mu_) {}
  ~UploadWriteGuard() {
    // Unlocked before the entry is forgotten; the other way round, a newcomer could be given a
    // fresh mutex while this one is still held.
    lock_.unlock();
    uploadWriteLocks().forgetUploadWriteLock(id_);
  }

 private:
  std::string id_;
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> lock_;
};

// The session's record of the chunk geometry against a request's, in the
// order the messages are checked.
Error compareSession(const uploadChunkState& s, const std::string& target, int64_t total,
                     int64_t chunk_size, int64_t chunk_count) {
  // An empty or zero field in the session means not yet known and matches any request. Paths are
  // compared in cleaned form, so two spellings of one path can agree.
  if (!s.TargetPath.empty() && cleanPath(s.TargetPath) != cleanPath(target)) {
    return Error::New("upload target path does not match session");
  }
  if (s.ExpectedSize != 0 && s.ExpectedSize != total) {
    return Error::New("upload total size does not match session");
  }
  if (s.ChunkSize != 0 && s.ChunkSize != chunk_size) {
    return Error::New("upload chunk size does not match session");
  }
  if (s.PartCount != 0 && s.PartCount != chunk_count) {
    return Error::New("upload chunk count does not match session");
  }
  return Error();
}

Error removeIfPresent(const std::string& path) {
  // A file that is already gone counts as removed, which lets a cancel be repeated.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return pathError("remove", path, errno);
}

// The caller holds sessionsMu(). Removes the session's part file (already
// gone is fine), then the session; on a removal failure the session stays.
Error removeUploadFileLocked(const std::string& id) {
  auto& sessions = uploadSessions();
  auto it = sessions.find(id);
  if (it == sessions.end()) return Error();
  if (!it->second.TempPath.empty()) VORLIX_RETURN_IF_ERROR(removeIfPresent(it->second.TempPath));
  sessions.erase(it);
  return Error();
}

}  // namespace

// Target "/srv/a.bin" with upload id "u1" gives "/srv/.a.bin.vorlix-upload-u1.part". A target
// without a usable base name falls back to "upload".
std::string uploadPartPathFor(std::string_view target, std::string_view upload_id) {
  std::string base = baseName(target);
  if (base.empty() || base == "." || base == "/") base = "upload";
  std::string name = ".";
  name.append(base).append(".vorlix-upload-").append(upload_id).append(".part");
  return joinPath(dirName(target), name);
}

// The id becomes part of a file name: a slash or ".." could lead out of the target's folder, and a
// NUL would cut the path short at c_str(). An empty id passes here, so commit and cancel reject it
// beforehand.
Error checkUploadId(std::string_view upload_id) {
  if (upload_id.find('/') != std::string_view::npos ||
      upload_id.find('\0') != std::string_view::npos ||
      upload_id.find("..") != std::string_view::npos) {
    return Errorf("upload_id must be a single file name: %q", upload_id);
  }
  return Error();
}

int64_t uploadChunkCount(int64_t total_size, int64_t chunk_size) {
  if (chunk_size <= 0 || total_size <= 0) return 0;
  // Rounds up: 10 bytes in chunks of 4 make 3, 8 bytes make 2. Adding chunk_size - 1 before
  // dividing could overflow for a total near the int64 limit.
  return total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
}

Error checkUploadChunkSize(int64_t chunk_size) {
  if (chunk_size < 1 || chunk_size > kMaxUploadChunkSize) {
    return Errorf("chunk_size must be between 1 and %d bytes", kMaxUploadChunkSize);
  }
  return Error();
}

// Repeats pwrite until all bytes are out, since it may take fewer than asked. offset_ moves only
// by what was really written, and Finish relies on that to count the chunk.
Error offsetFileWriter::Write(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = pwrite(fd_, data, size, offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path_, errno);
    }
    // A zero return makes no progress and would loop forever, so it is reported as an I/O error.
    if (n == 0) return pathError("write", path_, EIO);
    data += n;
    size -= static_cast<size_t>(n);
    offset_ += n;
  }
  return Error();
}

uploadBufferPool::Buffer::~Buffer() {
  if (data_) pool_->give(std::move(data_));
}

// Reuses an idle block if there is one and otherwise allocates outside the lock. The contents are
// not cleared, so only bytes written since may be read.
uploadBufferPool::Buffer uploadBufferPool::take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<char[]> data = std::move(idle_.back());
      idle_.pop_back();
      return Buffer(this, std::move(data));
    }
  }
  return Buffer(this, std::unique_ptr<char[]>(new char[kUploadBufferSize]));
}

void uploadBufferPool::give(std::unique_ptr<char[]> data) {
  std::lock_guard<std::mutex> lock(mu_);
  // As many as can be in use at once (one per stream slot); more would only hold memory.
  if (idle_.size() < static_cast<size_t>(kFileStreamSlots)) idle_.push_back(std::move(data));
}

size_t uploadBufferPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

uploadBufferPool& uploadBuffers() {
  static auto* pool = new uploadBufferPool();
  return *pool;
}

// Members are initialised in the order the class declares them, so part_ and fd_ must be declared
// ahead of writer_, which reads both.
UploadChunkRecorder::UploadChunkRecorder(const uploadStreamSpec& spec, std::string part,
                                         UniqueFd fd)
    : spec_(spec),
      part_(std::move(part)),
      fd_(std::move(fd)),
      writer_(fd_.get(), part_, spec.offset),
      buffer_(uploadBuffers().take()) {}

UploadChunkRecorder::~UploadChunkRecorder() = default;

Result<std::unique_ptr<UploadChunkRecorder>> UploadChunkRecorder::Begin(
    const uploadStreamSpec& spec) {
  VORLIX_RETURN_IF_ERROR(checkUploadId(spec.upload_id));
  std::string part;
  {
    // Held across the file's creation, so that of two chunks arriving together only one creates
    // and truncates the part file; the other finds the session.
    std::lock_guard<std::mutex> lock(sessionsMu());
    auto& sessions = uploadSessions();
    auto it = sessions.find(spec.upload_id);
    if (it == sessions.end()) {
      if (!spec.first) return Error::New("unknown upload session");
      uploadChunkState state;
      state.ExpectedSize = spec.total_size;
      state.ChunkSize = spec.chunk_size;
      state.TargetPath = spec.path;
      state.PartCount = spec.chunk_count;
      state.TempPath = uploadPartPathFor(spec.path, spec.upload_id);
      // O_TRUNC clears what an earlier attempt may have left under the same name. The session is
      // stored only after this succeeds, so a failed open leaves none behind.
      UniqueFd created(open(state.TempPath.c_str(), kPartFlags | O_TRUNC, 0600));
      if (!created.valid()) return pathError("open", state.TempPath, errno);
      if (::close(created.release()) != 0) return pathError("close", state.TempPath, errno);
      it = sessions.emplace(spec.upload_id, std::move(state)).first;
    }
    VORLIX_RETURN_IF_ERROR(
        compareSession(it->second, spec.path, spec.total_size, spec.chunk_size, spec.chunk_count));
    part = it->second.TempPath.empty() ? uploadPartPathFor(spec.path, spec.upload_id)
                                       : it->second.TempPath;
  }
  // Opened without O_TRUNC, because other chunks may already be in the file. Each recorder has its
  // own descriptor and offset.
  UniqueFd fd(open(part.c_str(), kPartFlags, 0600));
  if (!fd.valid()) return pathError("open", part, errno);
  return std::unique_ptr<UploadChunkRecorder>(
      new UploadChunkRecorder(spec, std::move(part), std::move(fd)));
}

Error UploadChunkRecorder::flush() {
  if (buffered_ == 0) return Error();
  Error err = writer_.Write(buffer_->data(), buffered_);
  // Reset on failure too, so the unwritten bytes are dropped, not retried. Finish still notices,
  // as writer_.offset() then falls short.
  buffered_ = 0;
  return err;
}

// Takes at most what is left of the chunk and ignores the rest without an error: with length 10
// and 8 bytes accepted, a piece of 5 adds 2.
Error UploadChunkRecorder::Write(std::string_view data) {
  const int64_t left = spec_.length - accepted_;
  if (left <= 0) return Error();
  if (data.size() > static_cast<uint64_t>(left)) data = data.substr(0, static_cast<size_t>(left));
  accepted_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kUploadBufferSize - buffered_);
    std::copy_n(data.data(), n, buffer_->data() + buffered_);
    buffered_ += n;
    data.remove_prefix(n);
    if (buffered_ == kUploadBufferSize) VORLIX_RETURN_IF_ERROR(flush());
  }
  return Error();
}

// Lets the source fill the buffer directly, without the extra copy Write makes. An early end
// returns success here; Finish is what reports the missing bytes.
Error UploadChunkRecorder::ReadFrom(const ByteSource& source) {
  while (accepted_ < spec_.length) {
    // Never zero: a full buffer is flushed at once and the loop ends at the chunk's length. A read
    // of 0 can therefore only mean the end of the source.
    const size_t room = std::min<uint64_t>(kUploadBufferSize - buffered_,
                                           static_cast<uint64_t>(spec_.length - accepted_));
    Result<size_t> n = source(buffer_->data() + buffered_, room);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    const size_t got = std::min(*n, room);
    buffered_ += got;
    accepted_ += static_cast<int64_t>(got);
    if (buffered_ == kUploadBufferSize) VORLIX_RETURN_IF_ERROR(flush());
  }
  return Error();
}

Result<std::string> UploadChunkRecorder::Finish() {
  VORLIX_RETURN_IF_ERROR(flush());
  // Gives the buffer back to the pool before the slow sync, so another stream can use it.
  buffer_.reset();
  const int64_t written = writer_.offset() - spec_.offset;
  if (written < spec_.length) {
    return Errorf("upload stream ended after %d of %d bytes", written, spec_.length);
  }
  // Synced and closed before the chunk is recorded, so a chunk that commit counts has had its data
  // flushed without error.
  if (fsync(fd_.get()) != 0) return pathError("sync", part_, errno);
  // release() gives up ownership first, so the descriptor is not closed a second time, and a close
  // error can still be reported.
  if (::close(fd_.release()) != 0) return pathError("close", part_, errno);

  std::lock_guard<std::mutex> lock(sessionsMu());
  auto& sessions = uploadSessions();
  // Looked up again because the mutex was not held during the transfer and the session may have
  // been removed since.
  auto it = sessions.find(spec_.upload_id);
  if (it == sessions.end()) {
    return Error::New("upload session was cancelled while receiving the stream");
  }
  uploadChunkState& s = it->second;
  s.ExpectedSize = spec_.total_size;
  s.ChunkSize = spec_.chunk_size;
  s.PartCount = spec_.chunk_count;
  // Chunks may finish in any order: one ending at 12 followed by one ending at 4 leaves Size at
  // 12.
  s.Size = std::max(s.Size, spec_.offset + written);
  if (s.TargetPath.empty()) s.TargetPath = spec_.path;
  s.Parts.insert(spec_.chunk_index);
  s.TempPath = part_;
  // Set anew by every finished chunk, so it holds the time of the latest one.
  s.CreatedAt = std::chrono::system_clock::now();
  return resultJSON({{"offset", spec_.offset + written}, {"received", written}});
}

Result<std::string> writeUploadStreamChunk(const ByteSource& source, const uploadStreamSpec& spec) {
  auto recorder = UploadChunkRecorder::Begin(spec);
  if (!recorder.ok()) return recorder.error();
  // A source or write error returns before Finish, so the chunk is not recorded. Bytes already
  // flushed stay in the part file, and a retry at the same offset overwrites them.
  VORLIX_RETURN_IF_ERROR((*recorder)->ReadFrom(source));
  return (*recorder)->Finish();
}

Result<std::string> commitFileUpload(const nlohmann::json& args) {
  const std::string id(TrimUnicodeSpace(argString(args, "upload_id")));
  if (id.empty()) return Error::New("upload_id is required");
  VORLIX_RETURN_IF_ERROR(checkUploadId(id));
  const std::string target = resolveFilePath(argString(args, "path"));
  if (target == "/" || target == ".") return Error::New("upload path must be a file");
  const int64_t total = argInt64(args, "total_size");
  const int64_t chunk_count = argInt64(args, "chunk_count");
  if (total <= 0 || chunk_count <= 0) return Error::New("chunk_count and total_size are required");
  int64_t chunk_size = argInt64(args, "chunk_size");
  if (chunk_size == 0) chunk_size = kDefaultUploadChunkSize;
  VORLIX_RETURN_IF_ERROR(checkUploadChunkSize(chunk_size));
  // For a total of 10 and a chunk size of 4 only a count of 3 passes. The count is later compared
  // with the number of recorded parts, so it has to fit the size.
  if (chunk_count != uploadChunkCount(total, chunk_size)) {
    return Errorf("chunk_count %d does not match total_size %d", chunk_count, total);
  }

  // Running streams must finish first, as their chunks are recorded only at the end and would
  // otherwise be missing from the count below.
  waitUploadStreams(id);
  UploadWriteGuard guard(id);
  std::string part;
  {
    std::lock_guard<std::mutex> lock(sessionsMu());
    auto& sessions = uploadSessions();
    auto it = sessions.find(id);
    if (it == sessions.end()) return Error::New("unknown upload session");
    VORLIX_RETURN_IF_ERROR(compareSession(it->second, target, total, chunk_size, chunk_count));
    const int64_t recorded = static_cast<int64_t>(it->second.Parts.size());
    if (recorded != chunk_count) {
      return Errorf("upload incomplete: received %d of %d chunks", recorded, chunk_count);
    }
    // Copied because the session mutex is released before the file work. The write guard keeps a
    // cancel of this id from removing the file meanwhile.
    part = it->second.TempPath;
  }
  if (part.empty()) return Error::New("upload part file is missing");

  // Others who may write the target's folder may have put a link in the
  // part file's place since the last chunk: it is not followed, and the
  // file is changed only through this descriptor.
  UniqueFd fd(open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return pathError("stat", part, errno);
  // Recorded chunks alone do not prove the length, so the file itself is measured: too short is
  // refused, and a longer one is cut to total.
  if (st.st_size < total) return Errorf("upload part file is %d bytes, want %d", st.st_size, total);
  if (st.st_size > total && ftruncate(fd.get(), total) != 0) {
    return pathError("truncate", part, errno);
  }
  VORLIX_RETURN_IF_ERROR(replaceFile(fd.get(), part, target));
  {
    std::lock_guard<std::mutex> lock(sessionsMu());
    // Erased only after the target has been replaced, so a commit that failed earlier keeps its
    // session and can be tried again.
    uploadSessions().erase(id);
  }
  return resultJSON({{"final", true}, {"offset", total}, {"received", total}});
}

Result<std::string> cancelFileUpload(const nlohmann::json& args) {
  const std::string id(TrimUnicodeSpace(argString(args, "upload_id")));
  if (id.empty()) return Error::New("upload_id is required");
  VORLIX_RETURN_IF_ERROR(checkUploadId(id));
  // Marks the id before waiting, so no new stream can begin and prolong the wait.
  cancelUploadStreams(id);
  waitUploadStreams(id);
  // If a commit of this id holds the lock, it finishes first. When it succeeded, the session is
  // gone and the lookup below finds nothing.
  UploadWriteGuard guard(id);
  std::string path(TrimUnicodeSpace(argString(args, "path")));
  if (!path.empty()) path = resolveFilePath(path);

  std::lock_guard<std::mutex> lock(sessionsMu());
  auto& sessions = uploadSessions();
  auto it = sessions.find(id);
  if (it != sessions.end()) {
    const std::string& session_target = it->second.TargetPath;
    if (!path.empty() && !session_target.empty() && cleanPath(path) != cleanPath(session_target)) {
      return Error::New("upload target path does not match session");
    }
    VORLIX_RETURN_IF_ERROR(removeUploadFileLocked(id));
  } else if (!path.empty()) {
    // Without a session, the part file's name is rebuilt from the path and id, which also removes
    // a leftover this process has no record of. With neither session nor path nothing is removed,
    // and the call still succeeds.
    VORLIX_RETURN_IF_ERROR(removeIfPresent(uploadPartPathFor(path, id)));
  }
  return resultJSON({{"cancelled", true}});
}

std::optional<uploadChunkState> uploadSessionForTest(std::string_view upload_id) {
  std::lock_guard<std::mutex> lock(sessionsMu());
  auto& sessions = uploadSessions();
  auto it = sessions.find(std::string(upload_id));
  if (it == sessions.end()) return std::nullopt;
  // Returns a copy, so the caller can read it after the mutex is released.
  return it->second;
}

}  // namespace vorlix::files
