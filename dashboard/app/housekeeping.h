// The dashboard's periodic chores on a thread of their own: hosts added or
// removed in the store by another process (the command line) reach the
// network core within a second, the discovery key likewise, and the store
// is maintained (history rolled up and pruned) about once a minute.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/sync.h"
#include "dashboard/app/ingest.h"
#include "dashboard/server/server.h"
#include "dashboard/store/store.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::app {

// The store setting that holds the discovery key's digest (hex).
inline constexpr std::string_view kDiscoveryKeySetting = "discovery_key_digest";

// A new random discovery key; only its digest is stored. Returns the key.
Result<std::string> NewDiscoveryKey(store::Store& store);
// The stored digest; nothing when no key was set.
Result<std::optional<Digest>> StoredDiscoveryDigest(store::Store& store);

// ServerOptions::on_register: keeps a host that registered by discovery key,
// under its name or, when that is taken, the first free "NAME-2", "NAME-3"...
Error StoreRegisteredHost(store::Store& store, HostInfo& host);

struct HousekeeperOptions {
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds maintain_every{60000};
  // Set: the discovery key for the whole run (from a file), the store's
  // setting is not consulted.
  std::optional<Digest> fixed_discovery_digest;
};

class Housekeeper {
 public:
  Housekeeper(store::Store& store, Server& server, Ingest& ingest, HousekeeperOptions options = {});
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  // One pass of the polls; call once before the server starts, so that
  // restored events find their hosts.
  Error Poll();
  Error Start();
  void Stop();

 private:
  Error SyncHosts();
  Error SyncDiscoveryKey();
  void Run();

  store::Store& store_;
  Server& server_;
  Ingest& ingest_;
  const HousekeeperOptions options_;
  // Touched by Poll only, which runs on one thread at a time.
  bool first_poll_ = true;
  std::optional<Digest> discovery_;
  bool discovery_known_ = false;
  Signal stop_;
  std::thread thread_;
};

}  // namespace vorlix::dashboard::app
