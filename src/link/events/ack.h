// Which server events have been seen (so a repeat is not run twice) and
// which still have to be acknowledged to the server.
//
// One process-wide table, guarded by v2EventMu, held only for the short
// table and list operations below.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::server {

// True the first time an id is offered within 600 seconds of its first
// acceptance; false for a repeat. An empty id is always new and never kept.
// At most 4096 ids are kept; a new one then pushes out the oldest.
bool markV2EventSeen(std::string_view event_id);

// Same, at a given moment (steady clock), for tests.
bool markV2EventSeenAt(std::string_view event_id, std::chrono::steady_clock::time_point now);

// Appends a non-empty id to the acknowledgement list (duplicates allowed).
void addV2AckEventID(std::string_view event_id);

// A copy of the acknowledgement list; empty (not absent) when there are none.
std::vector<std::string> snapshotV2AckEventIDs();

// Removes every copy of each sent id; ids added after the snapshot stay.
void clearV2AckEventIDs(const std::vector<std::string>& sent);

// Forgets every seen id and pending acknowledgement (tests only).
void resetV2EventStateForTest();

}  // namespace vorlix::server
