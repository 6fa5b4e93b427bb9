// Which TCP connections the dashboard keeps: at most `total` at once and at
// most `per_address` with one AddressKey. When a cap is reached, a
// connection that is idle (between requests, or not yet through its first
// request header) gives way, the one idle longest first; a connection busy
// with a request or upgraded to a WebSocket never does, and a newcomer that
// finds none to displace is turned away. So a peer that opens sockets and
// sends nothing cannot lock out the ones that work.
//
// Not thread-safe: Server::Impl guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/sync.h"

namespace vorlix::dashboard {

class ConnectionLimits {
 public:
  // 0: no cap.
  ConnectionLimits(size_t total, size_t per_address) : total_(total), per_address_(per_address) {}

  struct Admission {
    bool admitted = false;
    std::vector<uint64_t> displaced;  // to be closed; already forgotten here
  };
  // Takes in connection `id` (new, idle) from `address_key`, displacing what it must.
  Admission Admit(uint64_t id, const std::string& address_key, SteadyClock::time_point now);
  // Idle connections are the ones that may be displaced.
  void SetIdle(uint64_t id, bool idle, SteadyClock::time_point now);
  // Unknown ids (displaced, or never admitted) are ignored.
  void Remove(uint64_t id);

  size_t size() const { return entries_.size(); }
  size_t idle() const { return idle_.size(); }

 private:
  using IdleKey = std::pair<SteadyClock::time_point, uint64_t>;  // oldest first
  struct Entry {
    std::string address;
    bool idle = true;
    SteadyClock::time_point since;
  };
  struct Address {
    size_t count = 0;
    std::set<IdleKey> idle;
  };

  void Drop(uint64_t id);

  const size_t total_;
  const size_t per_address_;
  std::map<uint64_t, Entry> entries_;
  std::map<std::string, Address> addresses_;
  std::set<IdleKey> idle_;
};

}  // namespace vorlix::dashboard
