/*
 * Reconciles the network core with the store, which is the authority for hosts and the discovery
 * key, and stores hosts that register by themselves. One thread wakes for two tickers: the poll
 * compares both sides and pushes differences into the core, and the maintenance tick works on the
 * store alone. Poll's remembered state has no lock, so the direct call must finish before Start.
 */
#include "dashboard/app/housekeeping.h"

#include <pthread.h>

#include <map>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/auth/auth.h"

namespace vorlix::dashboard::app {
namespace {

std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Accepts only what Hex writes: exactly two lower-case digits per byte, high half first. For
// example "a7" gives 10 * 16 + 7 = 167. The length check comes first because the loop indexes the
// text without bounds checks.
std::optional<Digest> FromHex(std::string_view text) {
  Digest digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return digest;
}

}  // namespace

Result<std::string> NewDiscoveryKey(store::Store& store) {
  Result<std::string> key = auth::NewSecret(32);
  if (!key.ok()) return Error::Wrap("failed to make a discovery key", key.error());
  // The digest is taken over the returned text itself, and the key is handed out only once the
  // digest is stored.
  if (Error err = store.SetSetting(kDiscoveryKeySetting, Hex(SecretDigest(*key)))) {
    return Error::Wrap("failed to store the discovery key", err);
  }
  return key;
}

Result<std::optional<Digest>> StoredDiscoveryDigest(store::Store& store) {
  Result<std::optional<std::string>> text = store.Setting(kDiscoveryKeySetting);
  if (!text.ok()) return Error::Wrap("failed to read the discovery key", text.error());
  // A missing or empty setting means no key, which is a valid result; malformed text is an error,
  // so it is not mistaken for a closed registration.
  if (!text->has_value() || (*text)->empty()) return std::optional<Digest>();
  std::optional<Digest> digest = FromHex(**text);
  if (!digest) return Error::New("failed to read the discovery key: the stored digest is malformed");
  return digest;
}

Error StoreRegisteredHost(store::Store& store, HostInfo& host) {
  // The name is the agent's host name: kept printable and short.
  std::string base;
  for (char c : host.name) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 names survive. With the longest suffix, "-100", a name
    // reaches 104 bytes, within the 128 allowed for host names.
    if (b >= 0x20 && b != 0x7f && base.size() < 100) base += c;
  }
  if (base.empty()) base = "host";
  store::HostRow row;
  row.uuid = host.uuid;
  row.token_digest = SecretDigest(host.token);
  row.created_at = NowMillis();
  constexpr int kAttempts = 100;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    row.name = attempt == 1 ? base : Format("%s-%d", base, attempt);
    Error err = store.AddHost(row);
    // Only a name conflict moves on to the next suffix: "web", then "web-2", up to "web-100".
    // Other errors end the registration at once.
    if (err.Is(store::kConflict)) continue;
    if (err) return Error::Wrap("failed to keep the registered host", err);
    // The caller's host takes the name that was stored, which may carry a suffix.
    host.name = row.name;
    store::AuditEntry audit;
    audit.time = row.created_at;
    audit.host_uuid = row.uuid;
    audit.action = "host.register";
    audit.detail = row.name;
    // The host is already stored here, so a failed audit entry is logged and the registration
    // still succeeds.
    if (Error audit_err = store.AddAudit(audit)) log::Println("[ERROR] dashboard: audit:", audit_err);
    return Error();
  }
  return Errorf("failed to keep the registered host: the names %q to %q are taken", base,
                Format("%s-%d", base, kAttempts));
}

Housekeeper::Housekeeper(store::Store& store, Server& server, Ingest& ingest,
                         HousekeeperOptions options)
    : store_(store), server_(server), ingest_(ingest), options_(std::move(options)) {}

Housekeeper::~Housekeeper() { Stop(); }

// Both halves run even if the first fails; when both fail, only the host error is returned.
Error Housekeeper::Poll() {
  Error hosts = SyncHosts();
  Error key = SyncDiscoveryKey();
  first_poll_ = false;
  return hosts ? hosts : key;
}

// Compares by uuid alone: with A and B in the core and B and C in the store, A is removed, C is
// added and B is left untouched, even if its stored name changed.
Error Housekeeper::SyncHosts() {
  // The core first: hosts are added to the store before the core and
  // removed from it first, so a host missing from this later look at the
  // store is really gone.
  const std::vector<HostInfo> known = server_.Hosts();
  Result<std::vector<store::HostRow>> rows = store_.Hosts();
  if (!rows.ok()) return Error::Wrap("failed to poll the hosts", rows.error());
  std::map<std::string, const store::HostRow*> stored;
  // The map points into rows, which must stay unchanged until the loops end.
  for (const store::HostRow& row : *rows) stored[row.uuid] = &row;
  std::set<std::string> in_core;
  for (const HostInfo& host : known) {
    in_core.insert(host.uuid);
    if (stored.count(host.uuid) > 0) continue;
    if (server_.RemoveHost(host.uuid).ok()) {
      ingest_.Forget(host.uuid);
      log::Printf("dashboard: host %q (%s) was removed", host.name, host.uuid);
    }
  }
  for (const auto& [uuid, row] : stored) {
    if (in_core.count(uuid) > 0) continue;
    if (Error err = server_.AddKnownHost(row->name, uuid, row->token_digest)) {
      log::Println("[warn] dashboard:", err);
      // One refused host does not hold up the others; it is still missing from the core at the
      // next poll and is tried again.
      continue;
    }
    if (!first_poll_) log::Printf("dashboard: host %q (%s) was added", row->name, uuid);
  }
  return Error();
}

Error Housekeeper::SyncDiscoveryKey() {
  std::optional<Digest> digest = options_.fixed_discovery_digest;
  if (!digest) {
    Result<std::optional<Digest>> stored = StoredDiscoveryDigest(store_);
    // Returning here leaves the core with the digest it already has, so a failed read does not
    // close registration.
    if (!stored.ok()) return stored.error();
    digest = *stored;
  }
  // Without discovery_known_, a first pass that finds no key would look unchanged and the core
  // would never be told.
  if (discovery_known_ && digest == discovery_) return Error();
  server_.SetDiscoveryKeyDigest(digest);
  if (discovery_known_ || digest) {
    log::Printf(digest ? "dashboard: registration by discovery key is open"
                       : "dashboard: registration by discovery key is closed");
  }
  discovery_ = digest;
  discovery_known_ = true;
  return Error();
}

Error Housekeeper::Start() {
  if (thread_.joinable()) return Error::New("housekeeping: already started");
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "dashboard-house");
      Run();
    });
  } catch (const std::system_error& e) {
    return Errorf("housekeeping: start: %s", e.what());
  }
  return Error();
}

void Housekeeper::Stop() {
  // Closing the signal has to precede the join, since it is what ends the loop in Run.
  stop_.Close();
  if (thread_.joinable()) thread_.join();
}

void Housekeeper::Run() {
  Ticker poll(options_.poll);
  Ticker maintain(options_.maintain_every);
  bool poll_failing = false;
  for (;;) {
    // Sleeps until the nearer of the two deadlines; result 0 means that stop_ ended the wait.
    if (WaitFirst({&stop_}, std::min(poll.next(), maintain.next())) == 0) return;
    const auto now = SteadyClock::now();
    if (poll.Fire(now)) {
      Error err = Poll();
      // Logs only the first of a row of failed polls; a successful poll arms the warning again.
      if (err && !poll_failing) log::Println("[warn] dashboard:", err);
      poll_failing = !err.ok();
    }
    if (maintain.Fire(now)) {
      if (Error err = store_.Maintain(NowMillis())) {
        log::Println("[warn] dashboard: store maintenance failed:", err);
      }
    }
  }
}

}  // namespace vorlix::dashboard::app
