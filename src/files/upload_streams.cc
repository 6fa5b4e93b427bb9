/*
 * Caps the number of transfer streams running at once and tracks the running streams of each
 * upload id. The slot counter and the lifecycle table are independent, each under its own mutex.
 * Begin returns an end action, and until that runs the stream counts as active and blocks Wait for
 * its id. Cancel marks the id and runs the streams' cancel actions but does not wait for them, so
 * a caller that needs them gone calls Wait afterwards.
 */
#include "files/upload_streams.h"

#include <atomic>
#include <vector>

#include "net/dns/net_util.h"

namespace vorlix::files {

Error StreamContext::err() const {
  // Cancel is tested first, so a context that is both cancelled and expired reports the cancel.
  if (cancelled_.closed()) return Error::New("context canceled");
  if (deadline_ && SteadyClock::now() >= *deadline_) return Error::New("context deadline exceeded");
  return Error();
}

Error FileStreamSlots::Acquire(const StreamContext& context) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Tested before the slot count, so a cancelled or expired context fails even when a slot is
    // free.
    if (Error err = context.err(); !err.ok()) return err;
    if (held_ < limit_) {
      ++held_;
      return Error();
    }
    // A Signal cannot wake a condition variable, so cancel is checked per slice.
    auto until = SteadyClock::now() + dns::kCancelSlice;
    // Shortens the last slice: with 30 ms left before the deadline and a 100 ms slice, the wait
    // ends after 30 ms.
    if (context.deadline() && *context.deadline() < until) until = *context.deadline();
    freed_.wait_until(lock, until);
  }
}

void FileStreamSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A surplus release must not push the count below zero, or more than limit_ holders would get
    // in later.
    if (held_ > 0) --held_;
  }
  freed_.notify_one();
}

int FileStreamSlots::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

FileStreamSlots& fileStreamSlots() {
  // Never destroyed: streams may still run while static objects go away.
  static auto* slots = new FileStreamSlots(kFileStreamSlots);
  return *slots;
}

Error acquireFileStreamSlot(const StreamContext& context) {
  return fileStreamSlots().Acquire(context);
}

void releaseFileStreamSlot() { fileStreamSlots().Release(); }

// Drops cancelled ids once their memory has run out. With 900 s, an id cancelled at 0 is still
// refused at 899 and forgotten at 900, but an entry with running streams stays however old it is.
void UploadLifecycles::pruneUploadLifecyclesLocked(SteadyClock::time_point now) {
  for (auto it = uploadLifecycles_.begin(); it != uploadLifecycles_.end();) {
    const uploadStreamLifecycle& l = *it->second;
    if (l.canceled && l.active == 0 &&
        (!l.canceledAt || now - *l.canceledAt >= kCanceledUploadMemory)) {
      it = uploadLifecycles_.erase(it);
    } else {
      ++it;
    }
  }
}

UploadLifecycles::LifecyclePtr UploadLifecycles::getOrCreateLocked(const std::string& upload_id) {
  LifecyclePtr& slot = uploadLifecycles_[upload_id];
  if (!slot) {
    slot = std::make_shared<uploadStreamLifecycle>();
    // With no stream running, idle starts out closed, so waiting on it returns at once.
    slot->idle = std::make_shared<Signal>();
    slot->idle->Close();
  }
  return slot;
}

Result<UploadLifecycles::EndAction> UploadLifecycles::Begin(std::string_view upload_id,
                                                            std::string_view transfer_id,
                                                            CancelAction cancel,
                                                            SteadyClock::time_point now) {
  if (upload_id.empty()) return EndAction([] {});
  const std::string id(upload_id);
  const std::string transfer(transfer_id);
  std::lock_guard<std::mutex> lock(mu_);
  pruneUploadLifecyclesLocked(now);
  LifecyclePtr lifecycle = getOrCreateLocked(id);
  if (lifecycle->canceled) return Error::New("upload session was cancelled");
  // A closed signal cannot serve the next run, so the step from 0 to 1 active streams installs a
  // fresh one.
  if (lifecycle->active++ == 0) lifecycle->idle = std::make_shared<Signal>();
  const uint64_t stream = ++next_stream_;
  if (!transfer.empty() && cancel) lifecycle->streams[transfer] = {stream, std::move(cancel)};
  // Shared by the copies of the end action, so a second call through any copy cannot lower the
  // count twice.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return EndAction([this, id, lifecycle, transfer, stream, once] {
    if (once->exchange(true)) return;
    endStream(id, lifecycle, transfer, stream);
  });
}

void UploadLifecycles::endStream(const std::string& upload_id, const LifecyclePtr& lifecycle,
                                 const std::string& transfer_id, uint64_t stream) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploadLifecycles_.find(upload_id);
  if (it == uploadLifecycles_.end() || it->second != lifecycle) return;
  // Only this stream's own entry: a later stream may have taken the same transfer id.
  if (auto s = lifecycle->streams.find(transfer_id);
      s != lifecycle->streams.end() && s->second.first == stream) {
    lifecycle->streams.erase(s);
  }
  if (lifecycle->active > 0 && --lifecycle->active == 0) {
    lifecycle->idle->Close();
    // A cancelled entry is kept, since it is what makes Begin refuse the id.
    if (!lifecycle->canceled) uploadLifecycles_.erase(it);
  }
}

void UploadLifecycles::Wait(std::string_view upload_id) {
  if (upload_id.empty()) return;
  const std::string id(upload_id);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto it = uploadLifecycles_.find(id);
    if (it == uploadLifecycles_.end() || it->second->active == 0) break;
    // The copy keeps this signal alive while unlocked, even if Begin replaces it. The loop then
    // looks again, because a new stream may have started before the lock was retaken.
    std::shared_ptr<Signal> idle = it->second->idle;
    lock.unlock();
    idle->Wait();
    lock.lock();
  }
  if (auto it = uploadLifecycles_.find(id);
      it != uploadLifecycles_.end() && !it->second->canceled) {
    uploadLifecycles_.erase(it);
  }
}

void UploadLifecycles::Cancel(std::string_view upload_id, SteadyClock::time_point now) {
  if (upload_id.empty()) return;
  std::vector<CancelAction> actions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pruneUploadLifecyclesLocked(now);
    // Creates the entry even for an id with no streams, so that a stream arriving after the cancel
    // is refused too.
    LifecyclePtr lifecycle = getOrCreateLocked(std::string(upload_id));
    lifecycle->canceled = true;
    lifecycle->canceledAt = now;
    // Copied out because an action may lead to an end action, which takes mu_ itself.
    for (const auto& [transfer, entry] : lifecycle->streams) actions.push_back(entry.second);
  }
  for (const CancelAction& action : actions) action();
}

std::optional<int> UploadLifecycles::activeFor(std::string_view upload_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploadLifecycles_.find(std::string(upload_id));
  if (it == uploadLifecycles_.end()) return std::nullopt;
  return it->second->active;
}

UploadLifecycles& uploadLifecycles() {
  static auto* table = new UploadLifecycles();
  return *table;
}

Result<UploadLifecycles::EndAction> beginUploadStream(std::string_view upload_id,
                                                      std::string_view transfer_id,
                                                      UploadLifecycles::CancelAction cancel) {
  return uploadLifecycles().Begin(upload_id, transfer_id, std::move(cancel));
}

void waitUploadStreams(std::string_view upload_id) { uploadLifecycles().Wait(upload_id); }

void cancelUploadStreams(std::string_view upload_id) { uploadLifecycles().Cancel(upload_id); }

}  // namespace vorlix::files
