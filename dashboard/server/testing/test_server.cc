/*
 * Drives a server from tests by reaching straight into the shared implementation object behind it.
 * Calls that read or change its state directly do so under the implementation's one mutex, while
 * event and transfer calls turn the token into a host reference and pass it on. Waiting rests on a
 * version counter and a condition variable in that same object: a waiter notes the version, tests
 * its condition with the mutex free, and sleeps until the version moves.
 */
#include "dashboard/server/testing/test_server.h"

#include <mutex>
#include <utility>

#include "common/format.h"
#include "dashboard/server/impl.h"

namespace vorlix::dashboard {

TestServer::TestServer(ServerOptions options, size_t record_limit) : Server(std::move(options)) {
  impl_->record_limit_ = record_limit;
}

void TestServer::DropConnections() { impl_->CloseAll(); }

Result<std::string> TestServer::QueueEvent(std::string_view token, std::string_view method,
                                       std::string_view params_json) {
  return impl_->QueueEvent(HostRef::Token(token), method, params_json);
}

// An unknown token gives the same empty list as a host with nothing pending.
std::vector<std::string> TestServer::PendingEvents(std::string_view token) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<std::string> out;
  const Server::Impl::Host* host = impl_->FindHostLocked(token);
  if (host == nullptr) return out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& event : host->events) {
    // Expired events may still sit in the host's list, so they are filtered out here; one expiring
    // exactly now is already left out.
    if (event.expires > now) out.push_back(event.id);
  }
  return out;
}

// The socket is picked under the lock but written to after it is released. The completion callback
// ignores its result, so an empty Error means the frame was handed over, not that it arrived.
Error TestServer::SendRpcFrame(std::string_view token, std::string data, bool binary) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> lock(impl_->mu_);
    Server::Impl::Host* host = impl_->FindHostLocked(token);
    if (host == nullptr) return Error::New("unknown host token");
    // Newest first. The list does not keep sockets alive, so lock() gives null for one that is
    // already gone and the search moves on to the next older one.
    for (auto it = host->sockets.rbegin(); it != host->sockets.rend() && !socket; ++it) {
      socket = it->lock();
    }
  }
  if (!socket) return Error::New("no RPC WebSocket open for that host");
  socket->Send(std::move(data), binary, [](bool) {});
  return Error();
}

Error TestServer::SetWebSocketUpgrade(WebSocketUpgrade upgrade) {
  // The status matters only for a refusal, so an accepting upgrade passes with any value there.
  if (!upgrade.accept && (upgrade.status < 200 || upgrade.status > 599)) {
    return Errorf("refusal status %d is not in 200..599", upgrade.status);
  }
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->upgrade_ = upgrade;
  return Error();
}

void TestServer::ScriptPost(PostReply reply, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(impl_->mu_);
  // One entry carries the whole count; it goes to the back, behind replies scripted earlier.
  impl_->scripted_.emplace_back(std::move(reply), count);
}

void TestServer::SetPostRule(PostRule rule) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->post_rule_ = std::move(rule);
}

Error TestServer::RegisterTransfer(std::string_view token, std::string transfer_id,
                               std::string transfer_token, TransferHandler handler) {
  return impl_->RegisterTransfer(HostRef::Token(token), std::move(transfer_id),
                                 std::move(transfer_token), std::move(handler));
}

std::vector<Message> TestServer::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return {impl_->received_.begin(), impl_->received_.end()};
}

bool TestServer::WaitFor(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      // The version is read before the condition is tested, so a change in between is not lost. If
      // 7 is seen, the condition fails and a message then makes it 8, the wait below returns at
      // once instead of sleeping.
      seen = impl_->version_;
    }
    // Evaluated without the lock, so the condition may call into the server.
    if (condition()) return true;
    std::unique_lock<std::mutex> lock(impl_->mu_);
    if (!impl_->changed_.wait_until(lock, deadline, [&] { return impl_->version_ != seen; })) {
      // The deadline passed without a change. The condition gets a last try, with the lock
      // released because it may take the same mutex itself.
      lock.unlock();
      return condition();
    }
  }
}

std::optional<Message> TestServer::WaitForMessage(const std::function<bool(const Message&)>& match,
                                              std::chrono::milliseconds timeout) const {
  std::optional<Message> found;
  WaitFor(
      [&] {
        // Taken here because WaitFor calls its condition unlocked. The match is copied out, so it
        // stays valid after the record drops its oldest messages.
        std::lock_guard<std::mutex> lock(impl_->mu_);
        for (const Message& m : impl_->received_) {
          if (match(m)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

Error TestServer::ExpectDownload(std::string_view token, std::string transfer_id,
                             std::string transfer_token) {
  return impl_->ExpectDownload(HostRef::Token(token), std::move(transfer_id),
                               std::move(transfer_token));
}

Error TestServer::OfferUpload(std::string_view token, std::string transfer_id,
                          std::string transfer_token, std::string chunk) {
  return impl_->OfferUpload(HostRef::Token(token), std::move(transfer_id),
                            std::move(transfer_token), std::move(chunk));
}

}  // namespace vorlix::dashboard
