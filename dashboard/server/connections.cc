// The table of open connections and the caps on it.
#include "common/log.h"
#include "dashboard/server/impl.h"

namespace vorlix::dashboard {

// Moves connections through admission, handover and removal, keeping the table, the limits and the
// counters in step under mu_. An id is given out in AddConnection, can pass to another object
// through ReplaceConnection, and ends when its current owner calls RemoveConnection. A displaced
// connection leaves the limits at once but stays in the table until its owner removes it.
std::optional<uint64_t> Server::Impl::AddConnection(const std::shared_ptr<Closable>& connection,
                                                    const std::string& address) {
  std::vector<std::shared_ptr<Closable>> displaced;
  std::optional<uint64_t> id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.tcp_accepted;
    const uint64_t next = next_connection_ + 1;
    ConnectionLimits::Admission admission =
        limits_.Admit(next, AddressKey(address), SteadyClock::now());
    if (admission.admitted) {
      next_connection_ = next;
      id = next;
      // The raw pointer serves as an identity to compare, because the weak one can no longer be
      // locked once the owner's destructor runs.
      connections_[next] = {connection.get(), connection};
    } else {
      ++stats_.connections_refused;
    }
    for (uint64_t victim : admission.displaced) {
      ++stats_.connections_displaced;
      const auto it = connections_.find(victim);
      if (it == connections_.end()) continue;
      if (auto live = it->second.connection.lock()) displaced.push_back(std::move(live));
    }
    stats_.connections_open = limits_.size();
    ++version_;
    changed_.notify_all();
  }
  // Closed without mu_: dropping what may be the last reference can run a destructor that calls
  // RemoveConnection, which takes the same lock.
  for (const auto& c : displaced) c->Close();
  return id;
}

void Server::Impl::SetConnectionIdle(uint64_t id, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_.SetIdle(id, idle, SteadyClock::now());
}

void Server::Impl::CountRefusedBeforeBody() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.refused_before_body;
  ++version_;
  changed_.notify_all();
}

void Server::Impl::ReplaceConnection(uint64_t id, const std::shared_ptr<Closable>& connection) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_[id] = {connection.get(), connection};
  limits_.SetIdle(id, false, SteadyClock::now());
}

void Server::Impl::RemoveConnection(uint64_t id, const Closable* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = connections_.find(id);
  // After ReplaceConnection the former owner no longer matches, so its late call leaves the new
  // owner's entry and slot alone.
  if (it != connections_.end() && it->second.owner == owner) {
    connections_.erase(it);
    limits_.Remove(id);
    stats_.connections_open = limits_.size();
  }
  ++version_;
  changed_.notify_all();
}

void Server::Impl::CloseAll() {
  std::vector<std::shared_ptr<Closable>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : connections_) {
      if (auto live = c.connection.lock()) open.push_back(std::move(live));
    }
  }
  for (const auto& c : open) c->Close();
}

}  // namespace vorlix::dashboard
