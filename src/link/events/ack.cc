#include "link/events/ack.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace vorlix::server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kSeenFor{600};
constexpr size_t kMaxSeen = 4096;

struct EventState {
  std::mutex v2EventMu;
  // id -> first acceptance, and the same entries ordered by time so that
  // purging and eviction never scan the whole table.
  std::unordered_map<std::string, Clock::time_point> v2SeenEvents;
  std::multimap<Clock::time_point, std::string> by_time;
  std::vector<std::string> v2AckEventIDs;
};

EventState& state() {
  static EventState s;
  return s;
}

void eraseOldestLocked(EventState& s) {
  auto oldest = s.by_time.begin();
  s.v2SeenEvents.erase(oldest->second);
  s.by_time.erase(oldest);
}

void purgeExpiredLocked(EventState& s, Clock::time_point now) {
  while (!s.by_time.empty() && now - s.by_time.begin()->first > kSeenFor) eraseOldestLocked(s);
}

}  // namespace

bool markV2EventSeenAt(std::string_view event_id, Clock::time_point now) {
  if (event_id.empty()) return true;
  EventState& s = state();
  std::lock_guard<std::mutex> lock(s.v2EventMu);
  purgeExpiredLocked(s, now);
  std::string id(event_id);
  if (s.v2SeenEvents.count(id)) return false;
  if (s.v2SeenEvents.size() >= kMaxSeen) eraseOldestLocked(s);
  s.v2SeenEvents.emplace(id, now);
  s.by_time.emplace(now, std::move(id));
  return true;
}

bool markV2EventSeen(std::string_view event_id) {
  return markV2EventSeenAt(event_id, Clock::now());
}

void addV2AckEventID(std::string_view event_id) {
  if (event_id.empty()) return;
  EventState& s = state();
  std::lock_guard<std::mutex> lock(s.v2EventMu);
  s.v2AckEventIDs.emplace_back(event_id);
}

std::vector<std::string> snapshotV2AckEventIDs() {
  EventState& s = state();
  std::lock_guard<std::mutex> lock(s.v2EventMu);
  return s.v2AckEventIDs;
}

void clearV2AckEventIDs(const std::vector<std::string>& sent) {
  if (sent.empty()) return;
  std::set<std::string, std::less<>> gone(sent.begin(), sent.end());
  EventState& s = state();
  std::lock_guard<std::mutex> lock(s.v2EventMu);
  std::erase_if(s.v2AckEventIDs, [&](const std::string& id) { return gone.count(id) > 0; });
}

void resetV2EventStateForTest() {
  EventState& s = state();
  std::lock_guard<std::mutex> lock(s.v2EventMu);
  s.v2SeenEvents.clear();
  s.by_time.clear();
  s.v2AckEventIDs.clear();
}

}  // namespace vorlix::server
