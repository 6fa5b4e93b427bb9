// Alert evaluation in memory, on what agents send as it arrives: reports,
// descriptions and ping results, plus a tick for what no message brings
// (offline hosts, reminders, silences that end). An index from host to the
// rules that select it keeps a host's cost to the rules that concern it.
//
// A rule's state on a host is ok, pending (the condition holds, for less
// than the duration), firing or resolved. It fires once the condition has
// held for the duration and resolves once it has been clear for the
// duration (at once with none). Only firings and resolutions reach the
// store, as alert events; an open event is a firing alert, so a restart
// picks firing alerts up again without notifying them twice.
//
// Thread-safe. Store writes and notifications happen in the order of the
// transitions behind them, never under the evaluation lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "dashboard/app/alerts/notification.h"
#include "dashboard/app/alerts/rule.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::alerts {

struct EngineOptions {
  std::chrono::milliseconds tick{1000};
  // How often the host list (names, removals, versions) is read again.
  Millis host_reload = 10 * 1000;
  // Resolved states are shown this long, then forgotten (the history keeps them).
  Millis resolved_shown = 3600 * 1000;
  // Resolved alert events and ended silences are kept this long.
  Millis history_kept = 31LL * 24 * 3600 * 1000;
  // The dashboard's address as operators reach it; with it notifications
  // carry a link to the host's page.
  std::string base_url;
};

enum class State { kOk, kPending, kFiring, kResolved };
std::string_view StateName(State state);

// A rule's state on a host, as the browser sees it.
struct StateView {
  int64_t rule_id = 0;
  std::string rule_name;
  std::string severity;
  std::string host_uuid;
  std::string host_name;
  State state = State::kOk;
  Millis since = 0;  // pending: since when it holds; firing: when it fired; resolved: when
  double value = 0;  // the latest value compared
  int64_t event_id = 0;
  bool silenced = false;
};

class Engine {
 public:
  Engine(store::Store& store, Notifier& notifier, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Reads rules, silences, tags, hosts and firing alerts; `now` starts the
  // offline clocks of hosts that have not reported since.
  Error Load(Millis now);
  // The tick's thread; Stop (or the destructor) ends and joins it.
  Error Start();
  void Stop();

  void OnReport(const std::string& host_uuid, const nlohmann::json& report, Millis time);
  void OnBasicInfo(const std::string& host_uuid, const nlohmann::json& info, Millis time);
  void OnPingResult(const std::string& host_uuid, int64_t task_id, int64_t value, Millis time);
  void Tick(Millis now);
  // Writes and notifies what evaluation decided (done after every input;
  // public for tests that drive the engine).
  void Drain();

  // Changes go to the store first; errors are the store's.
  Result<Rule> AddRule(Rule rule, Millis now);
  Result<Rule> UpdateRule(Rule rule, Millis now);  // kNotFound when unknown
  Error RemoveRule(int64_t id, Millis now);
  std::vector<Rule> Rules() const;
  std::optional<Rule> RuleById(int64_t id) const;
  Result<store::Silence> AddSilence(store::Silence silence);
  Error RemoveSilence(int64_t id);
  std::vector<store::Silence> Silences() const;
  Error SetHostTags(const std::string& host_uuid, std::vector<std::string> tags);
  std::vector<std::string> TagsOf(const std::string& host_uuid) const;

  // Pending and firing states (and resolved ones shown a while), by rule then host.
  std::vector<StateView> States(Millis now) const;
  size_t FiringCount(const std::string& host_uuid) const;
  // The hosts `rule` selects with their current value (null when there is
  // none yet) and whether the condition holds now.
  nlohmann::json Preview(const Rule& rule, Millis now) const;

 private:
  struct AlertState {
    State state = State::kOk;
    Millis since = 0;        // pending: held since; firing: fired at; resolved: resolved at
    Millis clear_since = 0;  // firing: clear since (0: holds)
    double value = 0;        // latest value
    double fired_value = 0;
    int64_t event_id = 0;
    bool notified = false;   // the firing notification went out
    bool notifying = false;  // queued, not yet through
    Millis last_notified = 0;
  };
  struct PingFigures {
    int64_t failures = 0;  // in a row
    std::optional<double> latency;
  };
  struct Host {
    std::string name;
    Millis last_report = 0;  // or the start of watching, when later
    bool has_report = false;
    Figures figures;
    std::string version;
    std::set<std::string> tags;
    std::map<int64_t, PingFigures> pings;
    std::map<int64_t, AlertState> states;  // by rule id
    uint64_t rules_generation = ~uint64_t{0};
    std::vector<std::shared_ptr<const Rule>> rules;  // what selects this host
  };
  // What evaluation decided, carried out in order by Drain.
  struct Action {
    enum class Kind { kOpen, kResolve, kNotify } kind;
    store::AlertEvent event;  // kOpen
    int64_t event_id = 0;
    Millis time = 0;
    double value = 0;
    std::vector<int64_t> channels;  // kNotify
    Notification notification;      // kNotify
    std::string host_uuid;          // kNotify of a firing: whose state to mark
    int64_t rule_id = 0;
  };

  // Takes mu_ itself: makes the host known, under its stored name.
  void EnsureHost(const std::string& uuid);
  // Everything below runs with mu_ held.
  Host& HostLocked(const std::string& uuid);
  const std::vector<std::shared_ptr<const Rule>>& RulesOfLocked(const std::string& uuid, Host& host);
  void IndexLocked();
  bool SelectsLocked(const Rule& rule, const std::string& uuid, const Host& host) const;
  void EvaluateLocked(const Rule& rule, const std::string& uuid, Host& host,
                      std::optional<double> value, bool holds, Millis now);
  void FireLocked(const Rule& rule, const std::string& uuid, Host& host, AlertState& st, Millis now);
  void ResolveLocked(const Rule& rule, const std::string& uuid, Host& host, AlertState& st,
                     Millis now);
  void NotifyLocked(Notification::Kind kind, const Rule& rule, const std::string& uuid,
                    const Host& host, AlertState& st, Millis now);
  bool SilencedLocked(int64_t rule_id, const std::string& uuid, Millis now) const;
  std::optional<double> OfflineSecondsLocked(const Host& host, Millis now) const;
  void CloseStatesOfLocked(int64_t rule_id, bool keep_selected, Millis now);
  void ReloadHosts(Millis now);

  store::Store& store_;
  Notifier& notifier_;
  const EngineOptions options_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const Rule>> rules_;           // guarded by mu_
  std::vector<std::shared_ptr<const Rule>> for_all_;               // guarded by mu_
  std::unordered_map<std::string, std::vector<std::shared_ptr<const Rule>>> by_host_;  // guarded by mu_
  std::unordered_map<std::string, std::vector<std::shared_ptr<const Rule>>> by_tag_;   // guarded by mu_
  std::vector<std::shared_ptr<const Rule>> offline_rules_;         // guarded by mu_
  uint64_t generation_ = 0;                                        // guarded by mu_
  std::unordered_map<std::string, Host> hosts_;                    // guarded by mu_
  std::vector<store::Silence> silences_;                           // guarded by mu_
  int64_t next_event_id_ = 1;                                      // guarded by mu_
  Millis watching_since_ = 0;                                      // guarded by mu_
  Millis hosts_loaded_ = 0;                                        // guarded by mu_
  Millis pruned_at_ = 0;                                           // guarded by mu_
  std::deque<Action> actions_;                                     // guarded by mu_
  std::vector<Action> retry_;  // guarded by mu_; notifications that failed

  std::mutex drain_mu_;  // one Drain at a time keeps the actions in order
  Signal stop_;
  std::thread thread_;
};

}  // namespace vorlix::dashboard::alerts
