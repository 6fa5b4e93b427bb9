// Transfers the dashboard holds for its browser side: a download's range as
// the agent sent it, an upload's chunk until the agent fetches it. Built on
// the RegisterTransfer handlers; the held bodies live in Server::Impl under
// its lock.
#include <charconv>

#include "dashboard/server/impl.h"

namespace vorlix::dashboard {
namespace {

// Reads a header as a non-negative decimal number. Absent, empty, negative, overflowing or partly
// numeric text all give -1, so "12" yields 12 while "12x" yields -1.
int64_t HeaderNumber(const Message& m, std::string_view name) {
  const std::string text = m.Header(name);
  int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

}  // namespace

Error Server::ExpectHostDownload(std::string_view host_uuid, std::string transfer_id,
                                 std::string transfer_token) {
  // Refused before anything is held, so there is no entry to undo.
  if (host_uuid.empty()) return Error::New("register transfer: unknown host");
  return impl_->ExpectDownload(HostRef::Uuid(host_uuid), std::move(transfer_id),
                               std::move(transfer_token));
}

// Opens an empty slot under the transfer id and registers a handler that fills it when the agent
// posts the range. TakeDownload then waits on that slot and empties it.
Error Server::Impl::ExpectDownload(HostRef ref, std::string transfer_id,
                                   std::string transfer_token) {
  Impl* impl = this;  // the handler runs on the server's threads only
  TransferHandler handler = [impl, id = transfer_id](const Message& m) -> TransferReply {
    TransferRange range;
    range.offset = HeaderNumber(m, "x-vorlix-transfer-offset");
    range.length = HeaderNumber(m, "x-vorlix-transfer-length");
    // A missing or malformed length is -1, which no body size equals, so it is refused here as
    // well. The offset is not checked and reaches the taker as -1 in that case.
    if (range.length != static_cast<int64_t>(m.body.size())) {
      return {400, "body length does not match X-Vorlix-Transfer-Length\n", "text/plain"};
    }
    range.content_range = m.Header("content-range");
    range.headers = m.headers;
    range.body = m.body;
    const size_t size = range.body.size();
    // Locked only now, so that copying a large body does not hold up the rest of the server.
    std::lock_guard<std::mutex> lock(impl->mu_);
    auto it = impl->held_transfers_.find(id);
    // The slot is gone once the download was taken, timed out or was forgotten. The flag also
    // keeps a range from landing in an entry that holds an upload.
    if (it == impl->held_transfers_.end() || !it->second.download) {
      return {404, "unknown transfer\n", "text/plain"};
    }
    // The first range stays as it is; a repeated post cannot replace it while it waits to be
    // taken.
    if (it->second.range) return {409, "transfer already received\n", "text/plain"};
    it->second.range = std::move(range);
    // Waiters that compare versions need the increment, and TakeDownload needs the notification to
    // look at its slot again. Both happen under the lock that guards the slot.
    ++impl->version_;
    impl->changed_.notify_all();
    return {200, "{\"received\":" + std::to_string(size) + "}", "application/json"};
  };
  // Kept for the rollback below, since transfer_id is moved away by the registration.
  const std::string id = transfer_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The slot must exist before the handler can be reached, or an early request would be answered
    // with 404.
    held_transfers_[id] = HeldTransfer{true, std::nullopt, {}};
  }
  if (Error err = RegisterTransfer(ref, std::move(transfer_id), std::move(transfer_token),
                                   std::move(handler))) {
    std::lock_guard<std::mutex> lock(mu_);
    // Without a handler nothing could fill the slot, so it is removed again.
    held_transfers_.erase(id);
    return err;
  }
  return Error();
}

// Hands the range over once: whether it arrives or the wait runs out, the id is dropped from both
// maps, and a later call for it finds nothing.
std::optional<TransferRange> Server::TakeDownload(std::string_view transfer_id,
                                                  std::chrono::milliseconds timeout) {
  const std::string id(transfer_id);
  std::unique_lock<std::mutex> lock(impl_->mu_);
  // The wait releases the lock, so the map may change meanwhile and the id is looked up afresh
  // each time. A vanished entry also ends the wait, as no range can come for it.
  const bool arrived = impl_->changed_.wait_for(lock, timeout, [&] {
    auto it = impl_->held_transfers_.find(id);
    return it == impl_->held_transfers_.end() || it->second.range.has_value();
  });
  auto it = impl_->held_transfers_.find(id);
  if (!arrived || it == impl_->held_transfers_.end() || !it->second.range) {
    // Not waited for any longer: a range that comes late must not stay in memory.
    if (it != impl_->held_transfers_.end()) impl_->held_transfers_.erase(it);
    impl_->transfers_.erase(id);
    return std::nullopt;
  }
  // Moved out first, because erasing the entry destroys what it holds.
  std::optional<TransferRange> range = std::move(it->second.range);
  impl_->held_transfers_.erase(it);
  impl_->transfers_.erase(id);
  return range;
}

// Drops the held body and the handler together under one lock; an unknown id is a no-op.
void Server::ForgetTransfer(std::string_view transfer_id) {
  const std::string id(transfer_id);
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->held_transfers_.erase(id);
  impl_->transfers_.erase(id);
}

Error Server::OfferHostUpload(std::string_view host_uuid, std::string transfer_id,
                              std::string transfer_token, std::string chunk) {
  if (host_uuid.empty()) return Error::New("register transfer: unknown host");
  return impl_->OfferUpload(HostRef::Uuid(host_uuid), std::move(transfer_id),
                            std::move(transfer_token), std::move(chunk));
}

// Holds the chunk until the agent asks for it. The handler gives it out once and removes the
// transfer itself, so a second fetch does not get the chunk again.
Error Server::Impl::OfferUpload(HostRef ref, std::string transfer_id, std::string transfer_token,
                                std::string chunk) {
  Impl* impl = this;
  TransferHandler handler = [impl, id = transfer_id](const Message&) -> TransferReply {
    std::lock_guard<std::mutex> lock(impl->mu_);
    auto it = impl->held_transfers_.find(id);
    if (it == impl->held_transfers_.end() || it->second.download) {
      return {404, "unknown transfer\n", "text/plain"};
    }
    // The chunk is moved into the reply before the erase below invalidates the iterator.
    TransferReply reply{200, std::move(it->second.chunk)};
    impl->held_transfers_.erase(it);
    impl->transfers_.erase(id);
    return reply;
  };
  const std::string id = transfer_id;
  {
    // Before the handler can be found, so that no request sees it without its chunk.
    std::lock_guard<std::mutex> lock(mu_);
    held_transfers_[id] = HeldTransfer{false, std::nullopt, std::move(chunk)};
  }
  if (Error err = RegisterTransfer(ref, std::move(transfer_id), std::move(transfer_token),
                                   std::move(handler))) {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed registration must not leave the chunk in memory with nobody able to fetch it.
    held_transfers_.erase(id);
    return err;
  }
  return Error();
}

}  // namespace vorlix::dashboard
