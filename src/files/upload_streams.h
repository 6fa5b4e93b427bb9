// What the transfer streams share: the cancellation context of one stream,
// the 8 stream slots of both directions, and the bookkeeping of running
// "upload_stream" operations per upload id that commit and cancel wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"

namespace vorlix::files {

inline constexpr int kFileStreamSlots = 8;
// After a cancel, new streams of the upload id are refused this long.
inline constexpr std::chrono::seconds kCanceledUploadMemory{900};

// A cancel signal and an optional deadline, shared by the slot wait and the
// HTTP request of one stream. Thread-safe.
class StreamContext {
 public:
  explicit StreamContext(std::optional<SteadyClock::time_point> deadline = std::nullopt)
      : deadline_(deadline) {}
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  void Cancel() { cancelled_.Close(); }
  const Signal& cancelled() const { return cancelled_; }
  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }
  // "context canceled" after Cancel, "context deadline exceeded" once the
  // deadline has passed, success otherwise.
  Error err() const;

 private:
  Signal cancelled_;
  const std::optional<SteadyClock::time_point> deadline_;
};

// A counting limit: at most `limit` holders at a time; waiters are served in
// no particular order.
class FileStreamSlots {
 public:
  explicit FileStreamSlots(int limit) : limit_(limit) {}

  // Takes a slot, or fails with the context's error once it is cancelled or
  // expired (checked at least every 100 ms while waiting).
  Error Acquire(const StreamContext& context);
  void Release();
  int held() const;

 private:
  const int limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int held_ = 0;  // guarded by mu_
};

// The agent's slots, shared by "download_stream" and "upload_stream".
FileStreamSlots& fileStreamSlots();
Error acquireFileStreamSlot(const StreamContext& context);
void releaseFileStreamSlot();

// The running "upload_stream" operations of each upload id. All waits
// happen outside the lock, and cancel actions run after it is released.
class UploadLifecycles {
 public:
  using CancelAction = std::function<void()>;
  // Runs at most once, however often it is called.
  using EndAction = std::function<void()>;

  // Registers a stream. An empty upload id registers nothing. Fails with
  // "upload session was cancelled" while the id is remembered as cancelled.
  Result<EndAction> Begin(std::string_view upload_id, std::string_view transfer_id,
                          CancelAction cancel, SteadyClock::time_point now = SteadyClock::now());
  // Returns once no stream of the id runs.
  void Wait(std::string_view upload_id);
  // Aborts the running streams of the id and refuses new ones for
  // kCanceledUploadMemory (until pruned by a later Begin or Cancel).
  void Cancel(std::string_view upload_id, SteadyClock::time_point now = SteadyClock::now());

  // For tests: whether a lifecycle is kept for the id, and its running count.
  std::optional<int> activeFor(std::string_view upload_id) const;

 private:
  struct uploadStreamLifecycle {
    int active = 0;
    std::shared_ptr<Signal> idle;
    bool canceled = false;
    std::optional<SteadyClock::time_point> canceledAt;
    // transfer id -> (stream number, cancel action)
    std::map<std::string, std::pair<uint64_t, CancelAction>> streams;
  };
  using LifecyclePtr = std::shared_ptr<uploadStreamLifecycle>;

  void pruneUploadLifecyclesLocked(SteadyClock::time_point now);
  LifecyclePtr getOrCreateLocked(const std::string& upload_id);
  void endStream(const std::string& upload_id, const LifecyclePtr& lifecycle,
                 const std::string& transfer_id, uint64_t stream);

  mutable std::mutex mu_;
  std::map<std::string, LifecyclePtr> uploadLifecycles_;  // guarded by mu_
  uint64_t next_stream_ = 0;                              // guarded by mu_
};

// The agent's table.
UploadLifecycles& uploadLifecycles();
Result<UploadLifecycles::EndAction> beginUploadStream(std::string_view upload_id,
                                                      std::string_view transfer_id,
                                                      UploadLifecycles::CancelAction cancel);
void waitUploadStreams(std::string_view upload_id);
void cancelUploadStreams(std::string_view upload_id);

}  // namespace vorlix::files
