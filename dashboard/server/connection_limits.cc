/*
 * Keeps connections within a total cap and a cap per address, making room by displacing the one
 * that has been idle longest. A connection is recorded in entries_, in its address's count and,
 * while idle, in two sets ordered by time and id, so Admit, SetIdle and Drop must change them
 * together. Admit only names the displaced ids in its result; they are already forgotten here when
 * it returns.
 */
#include "dashboard/server/connection_limits.h"

namespace vorlix::dashboard {

ConnectionLimits::Admission ConnectionLimits::Admit(uint64_t id, const std::string& address_key,
                                                    SteadyClock::time_point now) {
  Admission admission;
  const auto address = addresses_.find(address_key);
  const bool address_full =
      per_address_ > 0 && address != addresses_.end() && address->second.count >= per_address_;
  // A full address gives up a connection of its own, which frees a place in the total too.
  if (address_full) {
    if (address->second.idle.empty()) return admission;
    admission.displaced.push_back(address->second.idle.begin()->second);
  } else if (total_ > 0 && entries_.size() >= total_) {
    if (idle_.empty()) return admission;
    admission.displaced.push_back(idle_.begin()->second);
  }
  for (uint64_t victim : admission.displaced) Drop(victim);
  admission.admitted = true;
  entries_[id] = {address_key, true, now};
  // Looked up again, since Drop may have erased the address: with a cap of 1 it always does.
  Address& slot = addresses_[address_key];
  ++slot.count;
  slot.idle.insert({now, id});
  idle_.insert({now, id});
  return admission;
}

void ConnectionLimits::SetIdle(uint64_t id, bool idle, SteadyClock::time_point now) {
  const auto it = entries_.find(id);
  // Repeating the same state keeps since, so a connection does not lose its age.
  if (it == entries_.end() || it->second.idle == idle) return;
  Entry& entry = it->second;
  Address& address = addresses_[entry.address];
  if (entry.idle) {
    // The key holds the old since, so erasing must precede its update below.
    idle_.erase({entry.since, id});
    address.idle.erase({entry.since, id});
  } else {
    idle_.insert({now, id});
    address.idle.insert({now, id});
  }
  entry.idle = idle;
  entry.since = now;
}

void ConnectionLimits::Remove(uint64_t id) { Drop(id); }

void ConnectionLimits::Drop(uint64_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const Entry& entry = it->second;
  const auto address = addresses_.find(entry.address);
  if (entry.idle) {
    idle_.erase({entry.since, id});
    if (address != addresses_.end()) address->second.idle.erase({entry.since, id});
  }
  if (address != addresses_.end() && --address->second.count == 0) addresses_.erase(address);
  entries_.erase(it);
}

}  // namespace vorlix::dashboard
