/*
 * Judges alert rules against what hosts send and keeps, for each rule and host, a state that moves
 * from pending to firing to resolved. Load fills the memory from the store and has to come first.
 * Reports, basic info, ping results and the timer's Tick all feed EvaluateLocked, which changes
 * only memory and appends to actions_; Drain then carries these actions out on the store and the
 * notifier, in order. Methods ending in Locked need mu_ held by the caller. drain_mu_ is taken
 * before mu_, never after it, and no store or notifier call is made under mu_.
 */
#include "dashboard/app/alerts/engine.h"

#include <pthread.h>

#include <algorithm>

#include "common/format.h"
#include "common/log.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxRetries = 10000;
constexpr Millis kPruneEvery = 3600 * 1000;

Millis WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty for anything but an object with a string version, including JSON that failed to parse. The
// callers take empty as unknown and judge no version rule by it.
std::string VersionOf(const json& info) {
  if (!info.is_object()) return {};
  const auto it = info.find("version");
  return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kOk:
      return "ok";
    case State::kPending:
      return "pending";
    case State::kFiring:
      return "firing";
    case State::kResolved:
      return "resolved";
  }
  return "ok";
}

Engine::Engine(store::Store& store, Notifier& notifier, EngineOptions options)
    : store_(store), notifier_(notifier), options_(std::move(options)) {}

Engine::~Engine() { Stop(); }

// Everything is read before mu_ is taken, so a failed read returns with the engine's memory
// unchanged.
Error Engine::Load(Millis now) {
  Result<std::vector<store::AlertRuleRow>> rows = store_.AlertRules();
  if (!rows.ok()) return Error::Wrap("alerts: load", rows.error());
  Result<std::vector<store::Silence>> silences = store_.Silences();
  if (!silences.ok()) return Error::Wrap("alerts: load", silences.error());
  Result<std::vector<std::pair<std::string, std::vector<std::string>>>> tags = store_.HostTags();
  if (!tags.ok()) return Error::Wrap("alerts: load", tags.error());
  Result<std::vector<store::HostRow>> hosts = store_.Hosts();
  if (!hosts.ok()) return Error::Wrap("alerts: load", hosts.error());
  Result<std::vector<store::AlertEvent>> open = store_.OpenAlertEvents();
  if (!open.ok()) return Error::Wrap("alerts: load", open.error());
  Result<int64_t> next_id = store_.NextAlertEventId();
  if (!next_id.ok()) return Error::Wrap("alerts: load", next_id.error());

  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
  for (const store::AlertRuleRow& row : *rows) {
    Result<Rule> rule = ParseRule(json::parse(row.definition_json, nullptr, false));
    if (!rule.ok()) {
      log::Printf("[warn] dashboard: alert rule %d is unreadable and skipped: %s", row.id,
                  rule.error().message());
      continue;
    }
    rule->id = row.id;
    // Shared by the index and the hosts' cached lists. A changed rule is replaced by a new object
    // and never edited in place.
    rules_[row.id] = std::make_shared<const Rule>(std::move(*rule));
  }
  silences_ = std::move(*silences);
  hosts_.clear();
  for (const store::HostRow& row : *hosts) {
    Host& host = hosts_[row.uuid];
    host.name = row.name;
    host.last_report = row.last_seen;
    host.version = VersionOf(json::parse(row.basic_info_json, nullptr, false));
  }
  for (auto& [uuid, list] : *tags) {
    if (auto it = hosts_.find(uuid); it != hosts_.end()) {
      it->second.tags = std::set<std::string>(list.begin(), list.end());
    }
  }
  for (const store::AlertEvent& e : *open) {
    auto host = hosts_.find(e.host_uuid);
    // An open event without a host or a readable rule could never resolve by itself, so it is
    // closed now.
    if (host == hosts_.end() || rules_.count(e.rule_id) == 0) {
      Action close{Action::Kind::kResolve};
      close.event_id = e.id;
      close.time = now;
      actions_.push_back(std::move(close));
      continue;
    }
    // Taken up as firing, so the running alert gets no second event and no second announcement.
    // One that had not been announced yet is picked up by the first tick, unless silenced.
    AlertState& st = host->second.states[e.rule_id];
    st.state = State::kFiring;
    st.since = e.started_at;
    st.value = st.fired_value = e.value;
    st.event_id = e.id;
    st.notified = e.notified;
    st.last_notified = e.last_notified_at;
  }
  next_event_id_ = *next_id;
  watching_since_ = now;
  hosts_loaded_ = now;
  pruned_at_ = now - kPruneEvery;  // the first tick prunes
  IndexLocked();
  // Ticks never judge versions, so a mismatch would go unseen until the host sends its basic info
  // again.
  for (auto& [uuid, host] : hosts_) {
    if (host.version.empty()) continue;
    for (const auto& rule : RulesOfLocked(uuid, host)) {
      if (rule->condition == Condition::kVersion) {
        EvaluateLocked(*rule, uuid, host, 0, host.version != rule->version, now);
      }
    }
  }
  return Error();
}

Error Engine::Start() {
  if (thread_.joinable()) return Error::New("alerts: already started");
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "dashboard-alert");
      Ticker ticker(options_.tick);
      for (;;) {
        if (WaitFirst({&stop_}, ticker.next()) == 0) return;
        ticker.Fire(SteadyClock::now());
        Tick(WallNow());
      }
    });
  } catch (const std::system_error& e) {
    return Errorf("alerts: start: %s", e.what());
  }
  return Error();
}

void Engine::Stop() {
  // The thread has to be gone before the last Drain, which writes what the final inputs and tick
  // queued. The destructor comes through here as well, so the store and the notifier must outlive
  // the engine.
  stop_.Close();
  if (thread_.joinable()) thread_.join();
  Drain();
}

// --- index ---

void Engine::IndexLocked() {
  // Rebuilt whole after each change of rules_. Disabled rules enter no list, so no input reaches
  // them, and the new generation_ makes every host's cached list stale.
  for_all_.clear();
  by_host_.clear();
  by_tag_.clear();
  offline_rules_.clear();
  for (const auto& [id, rule] : rules_) {
    if (!rule->enabled) continue;
    switch (rule->select) {
      case Select::kAll:
        for_all_.push_back(rule);
        break;
      case Select::kHosts:
        for (const std::string& uuid : rule->hosts) by_host_[uuid].push_back(rule);
        break;
      case Select::kTag:
        by_tag_[rule->tag].push_back(rule);
        break;
    }
    if (rule->condition == Condition::kOffline) offline_rules_.push_back(rule);
  }
  ++generation_;
}

void Engine::EnsureHost(const std::string& uuid) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hosts_.count(uuid) > 0) return;
  }
  // Added since the last host reload: named now, not in ten seconds.
  Result<std::optional<store::HostRow>> row = store_.HostByUuid(uuid);
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have added the host while the store was read, so it is found or added here,
  // and the later of the two report times is kept. If the store fails or lacks the host, it still
  // gets an entry, named by its uuid.
  Host& host = HostLocked(uuid);
  if (row.ok() && row->has_value()) {
    host.name = (*row)->name;
    host.last_report = std::max(host.last_report, (*row)->last_seen);
  }
}

Engine::Host& Engine::HostLocked(const std::string& uuid) {
  auto [it, added] = hosts_.try_emplace(uuid);
  if (added) it->second.name = uuid;  // until the next host reload names it
  return it->second;
}

const std::vector<std::shared_ptr<const Rule>>& Engine::RulesOfLocked(const std::string& uuid,
                                                                      Host& host) {
  // The list is cached per host and rebuilt when generation_ has moved on. A rule selects in one
  // way only, so the three sources do not overlap. The reference stays good while mu_ is held and
  // neither the index nor the host's tags change.
  if (host.rules_generation == generation_) return host.rules;
  host.rules = for_all_;
  if (auto it = by_host_.find(uuid); it != by_host_.end()) {
    host.rules.insert(host.rules.end(), it->second.begin(), it->second.end());
  }
  for (const std::string& tag : host.tags) {
    if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
      host.rules.insert(host.rules.end(), it->second.begin(), it->second.end());
    }
  }
  host.rules_generation = generation_;
  return host.rules;
}

// Answers from the rule itself, not the index, and pays no heed to `enabled`; callers that care
// test it themselves.
bool Engine::SelectsLocked(const Rule& rule, const std::string& uuid, const Host& host) const {
  switch (rule.select) {
    case Select::kAll:
      return true;
    case Select::kHosts:
      return std::find(rule.hosts.begin(), rule.hosts.end(), uuid) != rule.hosts.end();
    case Select::kTag:
      return host.tags.count(rule.tag) > 0;
  }
  return false;
}

// --- inputs ---

void Engine::OnReport(const std::string& host_uuid, const json& report, Millis time) {
  const Figures figures = FiguresOf(report);
  EnsureHost(host_uuid);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Host& host = HostLocked(host_uuid);
    host.figures = figures;
    host.has_report = true;
    host.last_report = std::max(host.last_report, time);
    for (const auto& rule : RulesOfLocked(host_uuid, host)) {
      // A report proves the host is there, so offline rules only clear here; they begin to hold in
      // Tick, where time passes without reports.
      if (rule->condition == Condition::kOffline) {
        EvaluateLocked(*rule, host_uuid, host, 0, false, time);
        continue;
      }
      if (!FromReports(rule->condition)) continue;
      const std::optional<double> value = ReportValue(*rule, figures);
      // A figure the report lacks leaves the state as it is: it neither fires nor clears.
      if (value) EvaluateLocked(*rule, host_uuid, host, *value, *value > rule->threshold, time);
    }
    if (actions_.empty()) return;
  }
  // Another thread that drains picks ours up: ingest never queues behind the store.
  std::unique_lock<std::mutex> draining(drain_mu_, std::try_to_lock);
  if (draining.owns_lock()) {
    // Drain locks drain_mu_ itself and std::mutex is not recursive, so it has to be given back
    // first.
    draining.unlock();
    Drain();
  }
}

void Engine::OnBasicInfo(const std::string& host_uuid, const json& info, Millis time) {
  const std::string version = VersionOf(info);
  if (version.empty()) return;
  EnsureHost(host_uuid);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Host& host = HostLocked(host_uuid);
    host.version = version;
    for (const auto& rule : RulesOfLocked(host_uuid, host)) {
      if (rule->condition != Condition::kVersion) continue;
      EvaluateLocked(*rule, host_uuid, host, 0, version != rule->version, time);
    }
    if (actions_.empty()) return;
  }
  Drain();
}

void Engine::OnPingResult(const std::string& host_uuid, int64_t task_id, int64_t value,
                          Millis time) {
  EnsureHost(host_uuid);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Host& host = HostLocked(host_uuid);
    PingFigures& ping = host.pings[task_id];
    // A negative value is a failed probe. failures counts them in a row: the results 20, -1, -1,
    // -1 leave 3, which meets a threshold of 3 because the test below is >=, and the next success
    // sets it back to 0. latency keeps the last success, which Preview shows.
    if (value < 0) {
      ++ping.failures;
    } else {
      ping.failures = 0;
      ping.latency = static_cast<double>(value);
    }
    for (const auto& rule : RulesOfLocked(host_uuid, host)) {
      if (rule->ping_task != task_id) continue;
      if (rule->condition == Condition::kPingFail) {
        const double failures = static_cast<double>(ping.failures);
        EvaluateLocked(*rule, host_uuid, host, failures, failures >= rule->threshold, time);
      } else if (rule->condition == Condition::kPingLatency && value >= 0) {
        // A failed probe has no latency: it neither holds nor clears this one.
        const double ms = static_cast<double>(value);
        EvaluateLocked(*rule, host_uuid, host, ms, ms > rule->threshold, time);
      }
    }
    if (actions_.empty()) return;
  }
  Drain();
}

std::optional<double> Engine::OfflineSecondsLocked(const Host& host, Millis now) const {
  if (host.last_report <= 0) return std::nullopt;  // never seen: not offline, new
  return static_cast<double>(std::max<Millis>(0, now - host.last_report)) / 1000.0;
}

void Engine::Tick(Millis now) {
  bool reload = false;
  bool prune = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reload = now - hosts_loaded_ >= options_.host_reload;
    prune = now - pruned_at_ >= kPruneEvery;
    // Moved on before the outcome is known, so a failed prune is tried again an hour later and not
    // at each tick.
    if (prune) pruned_at_ = now;
  }
  // Comes before the checks, so they run on current names and report times and skip removed hosts.
  if (reload) ReloadHosts(now);
  if (prune) {
    if (Error err = store_.PruneAlerts(now - options_.history_kept)) {
      log::Println("[warn] dashboard: alerts:", err);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& rule : offline_rules_) {
      const auto check = [&](const std::string& uuid, Host& host) {
        std::optional<double> seconds = OfflineSecondsLocked(host, now);
        if (!seconds) return;
        const auto st = host.states.find(rule->id);
        const bool firing = st != host.states.end() && st->second.state == State::kFiring;
        // Silence while the dashboard was down is no news of the host; a
        // firing alert keeps counting from the host's own last report.
        if (!firing && host.last_report < watching_since_) {
          // For example, with a threshold of 60 s, a host last seen at second 400 and the
          // dashboard watching since second 1000, second 1030 counts as 30 s and not 630 s. The
          // condition first holds after second 1060.
          seconds = static_cast<double>(std::max<Millis>(0, now - watching_since_)) / 1000.0;
        }
        EvaluateLocked(*rule, uuid, host, *seconds, *seconds > rule->threshold, now);
      };
      if (rule->select == Select::kHosts) {
        for (const std::string& uuid : rule->hosts) {
          if (auto it = hosts_.find(uuid); it != hosts_.end()) check(uuid, it->second);
        }
        continue;
      }
      for (auto& [uuid, host] : hosts_) {
        if (SelectsLocked(*rule, uuid, host)) check(uuid, host);
      }
    }
    for (auto& [uuid, host] : hosts_) {
      for (auto it = host.states.begin(); it != host.states.end();) {
        AlertState& st = it->second;
        if (st.state == State::kResolved && now - st.since >= options_.resolved_shown) {
          it = host.states.erase(it);
          continue;
        }
        auto rule = rules_.find(it->first);
        if (st.state == State::kFiring && rule != rules_.end() && !st.notifying &&
            !SilencedLocked(it->first, uuid, now)) {
          // Reached for a firing that was silenced or whose message failed. st.notifying holds
          // back a second message while one is still under way.
          if (!st.notified) {
            NotifyLocked(Notification::Kind::kFiring, *rule->second, uuid, host, st, now);
          } else if (rule->second->repeat_seconds > 0 &&
                     now - st.last_notified >= rule->second->repeat_seconds * 1000) {
            // With repeat_seconds 3600 a reminder goes out once the last message is 3600000 ms
            // old; 0 means no reminders. A reminder that fails is not retried early, since
            // last_notified keeps its time.
            NotifyLocked(Notification::Kind::kReminder, *rule->second, uuid, host, st, now);
          }
        }
        ++it;
      }
    }
    // Failed "resolved" messages go back in once per tick. If Drain put them into actions_ itself,
    // its loop would not end while the notifier fails.
    for (Action& a : retry_) actions_.push_back(std::move(a));
    retry_.clear();
  }
  Drain();
}

void Engine::ReloadHosts(Millis now) {
  Result<std::vector<store::HostRow>> rows = store_.Hosts();
  std::lock_guard<std::mutex> lock(mu_);
  hosts_loaded_ = now;
  if (!rows.ok()) {
    log::Println("[warn] dashboard: alerts:", rows.error());
    // Leaves before the removal below: without a host list, each host would look removed and lose
    // its state.
    return;
  }
  std::set<std::string> known;
  for (const store::HostRow& row : *rows) {
    known.insert(row.uuid);
    Host& host = hosts_[row.uuid];
    host.name = row.name;
    host.last_report = std::max(host.last_report, row.last_seen);
    // Only fills a gap: a version from OnBasicInfo may be newer than the row read above.
    if (host.version.empty()) {
      host.version = VersionOf(json::parse(row.basic_info_json, nullptr, false));
    }
  }
  // A removed host took its alert events along.
  std::erase_if(hosts_, [&](const auto& entry) { return known.count(entry.first) == 0; });
}

// --- the state machine ---

void Engine::EvaluateLocked(const Rule& rule, const std::string& uuid, Host& host,
                            std::optional<double> value, bool holds, Millis now) {
  auto it = host.states.find(rule.id);
  // No entry means the rule is ok on this host, so one is made only when the condition starts to
  // hold.
  if (it == host.states.end()) {
    if (!holds) return;
    it = host.states.emplace(rule.id, AlertState{}).first;
  }
  AlertState& st = it->second;
  if (value) st.value = *value;
  // With a duration of 60 s, a condition that holds at 0 ms makes the state pending, changes
  // nothing at 59000 ms and fires at 60000 ms. Both edges use it: a firing alert resolves only
  // after 60 s without the condition.
  const Millis duration = rule.duration_seconds * 1000;
  switch (st.state) {
    case State::kOk:
    case State::kResolved:
      if (!holds) return;
      st.state = State::kPending;
      st.since = now;
      st.clear_since = 0;
      // Goes on to the pending test, so a rule with duration 0 fires in this same call.
      [[fallthrough]];
    case State::kPending:
      if (!holds) {
        host.states.erase(it);  // it never held long enough: no alert
        return;
      }
      if (now - st.since >= duration) FireLocked(rule, uuid, host, st, now);
      return;
    case State::kFiring:
      if (holds) {
        // Holding again cancels a clearing in progress; 0 means that none has begun.
        st.clear_since = 0;
        return;
      }
      if (st.clear_since == 0) st.clear_since = now;
      if (now - st.clear_since >= duration) ResolveLocked(rule, uuid, host, st, now);
      return;
  }
}

void Engine::FireLocked(const Rule& rule, const std::string& uuid, Host& host, AlertState& st,
                        Millis now) {
  st.state = State::kFiring;
  st.since = now;
  st.clear_since = 0;
  // Kept apart because st.value moves on with later evaluations. A firing announced late, after a
  // silence, still tells the value that set it off.
  st.fired_value = st.value;
  // The id is given here and the row written later by Drain, so the state and the notification can
  // refer to the event at once.
  st.event_id = next_event_id_++;
  st.notified = false;
  st.notifying = false;
  st.last_notified = 0;
  Action open{Action::Kind::kOpen};
  open.event.id = st.event_id;
  open.event.rule_id = rule.id;
  open.event.rule_name = rule.name;
  open.event.host_uuid = uuid;
  open.event.severity = rule.severity;
  open.event.condition = Describe(rule);
  open.event.value = st.value;
  open.event.threshold = rule.threshold;
  open.event.unit = Unit(rule);
  open.event.started_at = now;
  // Queued ahead of the notification, so Drain tries to write the event's row before it marks the
  // event as notified.
  actions_.push_back(std::move(open));
  log::Printf("dashboard: alert %q fired on host %q (value %s)", rule.name, host.name,
              NumberText(st.value));
  // A silenced firing is still recorded; Tick announces it if it is still firing when the silence
  // ends.
  if (!SilencedLocked(rule.id, uuid, now)) {
    NotifyLocked(Notification::Kind::kFiring, rule, uuid, host, st, now);
  }
}

void Engine::ResolveLocked(const Rule& rule, const std::string& uuid, Host& host, AlertState& st,
                           Millis now) {
  Action resolve{Action::Kind::kResolve};
  resolve.event_id = st.event_id;
  resolve.time = now;
  resolve.value = st.value;
  actions_.push_back(std::move(resolve));
  log::Printf("dashboard: alert %q resolved on host %q", rule.name, host.name);
  // A firing that was announced is always closed, silence or not.
  if (st.notified || st.notifying) {
    NotifyLocked(Notification::Kind::kResolved, rule, uuid, host, st, now);
  }
  st.state = State::kResolved;
  st.since = now;
  st.clear_since = 0;
  st.notifying = false;
}

void Engine::NotifyLocked(Notification::Kind kind, const Rule& rule, const std::string& uuid,
                          const Host& host, AlertState& st, Millis now) {
  Action a{Action::Kind::kNotify};
  Notification& n = a.notification;
  n.kind = kind;
  n.alert_event_id = st.event_id;
  n.rule_id = rule.id;
  n.rule_name = rule.name;
  n.severity = rule.severity;
  n.host_uuid = uuid;
  n.host_name = host.name;
  n.condition = Describe(rule);
  n.value = kind == Notification::Kind::kFiring ? st.fired_value : st.value;
  n.threshold = rule.threshold;
  n.unit = Unit(rule);
  n.started_at = st.since;  // still the firing's start, also when resolving
  n.resolved_at = kind == Notification::Kind::kResolved ? now : 0;
  n.time = now;
  if (!options_.base_url.empty()) n.url = options_.base_url + "/#/hosts/" + uuid;
  a.channels = rule.channels;
  a.host_uuid = uuid;
  a.rule_id = rule.id;
  a.event_id = st.event_id;
  a.time = now;
  // Marked before the message is sent; Drain clears notifying and, if a firing failed, sets
  // last_notified back to 0. A "resolved" message needs no mark, since its retry goes through
  // retry_.
  if (kind != Notification::Kind::kResolved) {
    st.notifying = true;
    st.last_notified = now;
  }
  actions_.push_back(std::move(a));
}

bool Engine::SilencedLocked(int64_t rule_id, const std::string& uuid, Millis now) const {
  return std::any_of(silences_.begin(), silences_.end(), [&](const store::Silence& s) {
    return SilenceCovers(s, rule_id, uuid, now);
  });
}

void Engine::Drain() {
  // One thread drains at a time, which keeps an event's opening, messages and closing in the order
  // they were queued.
  std::lock_guard<std::mutex> draining(drain_mu_);
  for (;;) {
    std::deque<Action> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // mu_ is held just for the swap, so inputs can go on while the store works. What they add
      // meanwhile is taken in the next round, until a round finds nothing.
      batch.swap(actions_);
    }
    if (batch.empty()) return;
    for (Action& a : batch) {
      switch (a.kind) {
        case Action::Kind::kOpen:
          if (Result<int64_t> id = store_.AddAlertEvent(a.event); !id.ok()) {
            log::Println("[ERROR] dashboard: alerts:", id.error());
          }
          break;
        case Action::Kind::kResolve:
          if (Error err = store_.ResolveAlertEvent(a.event_id, a.time, a.value);
              err && !err.Is(store::kNotFound)) {
            log::Println("[ERROR] dashboard: alerts:", err);
          }
          break;
        case Action::Kind::kNotify: {
          const Notification::Kind kind = a.notification.kind;
          // A channel list that is empty only records the alert.
          Error err = a.channels.empty() ? Error() : notifier_.Enqueue(a.channels, a.notification);
          // An alert without channels counts as notified too, or Tick would queue it again and
          // again.
          if (!err && kind != Notification::Kind::kResolved) {
            err = store_.MarkAlertNotified(a.event_id, a.time);
            if (err.Is(store::kNotFound)) err = Error();  // the host went meanwhile
          }
          if (err) log::Println("[ERROR] dashboard: alerts: notification:", err);
          std::lock_guard<std::mutex> lock(mu_);
          if (kind == Notification::Kind::kResolved) {
            if (err && retry_.size() < kMaxRetries) retry_.push_back(std::move(a));
            break;
          }
          auto host = hosts_.find(a.host_uuid);
          if (host == hosts_.end()) break;
          auto st = host->second.states.find(a.rule_id);
          // During the send the host or the state may have gone, or the rule may have fired anew.
          // The event id makes sure that the outcome touches only the alert it belongs to.
          if (st == host->second.states.end() || st->second.event_id != a.event_id) break;
          st->second.notifying = false;
          // Failed: the tick sends it again.
          if (!err && kind == Notification::Kind::kFiring) st->second.notified = true;
          if (err && kind == Notification::Kind::kFiring) st->second.last_notified = 0;
          break;
        }
      }
    }
  }
}

// --- changes ---

void Engine::CloseStatesOfLocked(int64_t rule_id, bool keep_selected, Millis now) {
  const auto rule = rules_.find(rule_id);
  for (auto& [uuid, host] : hosts_) {
    auto it = host.states.find(rule_id);
    if (it == host.states.end()) continue;
    // After an edit, running alerts stay where the enabled rule still selects the host; disabling
    // the rule closes them all.
    if (keep_selected && rule != rules_.end() && rule->second->enabled &&
        SelectsLocked(*rule->second, uuid, host)) {
      continue;
    }
    // Closed without a notification: the operator changed the rule.
    if (it->second.state == State::kFiring) {
      Action close{Action::Kind::kResolve};
      close.event_id = it->second.event_id;
      close.time = now;
      close.value = it->second.value;
      actions_.push_back(std::move(close));
    }
    host.states.erase(it);
  }
}

Result<Rule> Engine::AddRule(Rule rule, Millis now) {
  store::AlertRuleRow row;
  row.definition_json = RuleJson(rule).dump();
  row.created_at = row.updated_at = now;
  // The store comes first, as it gives the id, and a failure leaves the engine unchanged.
  Result<int64_t> id = store_.AddAlertRule(row);
  if (!id.ok()) return id.error();
  rule.id = *id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rules_[rule.id] = std::make_shared<const Rule>(rule);
    IndexLocked();
    // Other conditions are judged by the next input or tick; versions only when a host sends its
    // info, so known ones are judged now.
    if (rule.condition == Condition::kVersion && rule.enabled) {
      for (auto& [uuid, host] : hosts_) {
        if (!host.version.empty() && SelectsLocked(rule, uuid, host)) {
          EvaluateLocked(rule, uuid, host, 0, host.version != rule.version, now);
        }
      }
    }
  }
  Drain();
  return rule;
}

Result<Rule> Engine::UpdateRule(Rule rule, Millis now) {
  store::AlertRuleRow row;
  row.id = rule.id;
  row.definition_json = RuleJson(rule).dump();
  row.updated_at = now;
  if (Error err = store_.UpdateAlertRule(row)) return err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rules_[rule.id] = std::make_shared<const Rule>(rule);
    IndexLocked();
    // Must follow the replacement of the rule above, since it asks the new one which hosts stay
    // selected. Kept states are judged by the new threshold and duration from the next evaluation
    // on.
    CloseStatesOfLocked(rule.id, true, now);
    if (rule.condition == Condition::kVersion && rule.enabled) {
      for (auto& [uuid, host] : hosts_) {
        if (!host.version.empty() && SelectsLocked(rule, uuid, host)) {
          EvaluateLocked(rule, uuid, host, 0, host.version != rule.version, now);
        }
      }
    }
  }
  Drain();
  return rule;
}

Error Engine::RemoveRule(int64_t id, Millis now) {
  if (Error err = store_.RemoveAlertRule(id, now)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  rules_.erase(id);
  IndexLocked();
  // The store closed its open events with it.
  for (auto& [uuid, host] : hosts_) host.states.erase(id);
  return Error();
}

std::vector<Rule> Engine::Rules() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Rule> out;
  for (const auto& [id, rule] : rules_) out.push_back(*rule);
  return out;
}

std::optional<Rule> Engine::RuleById(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = rules_.find(id);
  if (it == rules_.end()) return std::nullopt;
  return *it->second;
}

Result<store::Silence> Engine::AddSilence(store::Silence silence) {
  Result<int64_t> id = store_.AddSilence(silence);
  if (!id.ok()) return id.error();
  silence.id = *id;
  std::lock_guard<std::mutex> lock(mu_);
  silences_.push_back(silence);
  return silence;
}

Error Engine::RemoveSilence(int64_t id) {
  if (Error err = store_.RemoveSilence(id)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(silences_, [&](const store::Silence& s) { return s.id == id; });
  return Error();
}

std::vector<store::Silence> Engine::Silences() const {
  std::lock_guard<std::mutex> lock(mu_);
  return silences_;
}

Error Engine::SetHostTags(const std::string& host_uuid, std::vector<std::string> tags) {
  // unique only drops neighbours, so the sort comes first: db, web, db becomes db, db, web and
  // then db, web.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  if (Error err = store_.SetHostTags(host_uuid, tags)) return err;
  EnsureHost(host_uuid);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Host& host = HostLocked(host_uuid);
    host.tags = std::set<std::string>(tags.begin(), tags.end());
    // A value generation_ does not reach in practice, so just this host's rule list is rebuilt
    // with the new tags, without a new index.
    host.rules_generation = ~uint64_t{0};
    // Alerts of rules that no longer select the host end with it.
    for (auto it = host.states.begin(); it != host.states.end();) {
      const auto rule = rules_.find(it->first);
      if (rule != rules_.end() && SelectsLocked(*rule->second, host_uuid, host)) {
        ++it;
        continue;
      }
      if (it->second.state == State::kFiring) {
        Action close{Action::Kind::kResolve};
        close.event_id = it->second.event_id;
        close.time = WallNow();
        close.value = it->second.value;
        actions_.push_back(std::move(close));
      }
      it = host.states.erase(it);
    }
  }
  Drain();
  return Error();
}

std::vector<std::string> Engine::TagsOf(const std::string& host_uuid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = hosts_.find(host_uuid);
  if (it == hosts_.end()) return {};
  return {it->second.tags.begin(), it->second.tags.end()};
}

// --- views ---

std::vector<StateView> Engine::States(Millis now) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StateView> out;
  for (const auto& [uuid, host] : hosts_) {
    for (const auto& [rule_id, st] : host.states) {
      const auto rule = rules_.find(rule_id);
      if (rule == rules_.end() || st.state == State::kOk) continue;
      StateView v;
      v.rule_id = rule_id;
      v.rule_name = rule->second->name;
      v.severity = rule->second->severity;
      v.host_uuid = uuid;
      v.host_name = host.name;
      v.state = st.state;
      v.since = st.since;
      v.value = st.value;
      // A pending state has no event yet; st.event_id may still be that of an earlier, resolved
      // alert.
      v.event_id = st.state == State::kPending ? 0 : st.event_id;
      v.silenced = SilencedLocked(rule_id, uuid, now);
      out.push_back(std::move(v));
    }
  }
  std::sort(out.begin(), out.end(), [](const StateView& a, const StateView& b) {
    return std::tie(a.rule_id, a.host_name, a.host_uuid) < std::tie(b.rule_id, b.host_name, b.host_uuid);
  });
  return out;
}

size_t Engine::FiringCount(const std::string& host_uuid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = hosts_.find(host_uuid);
  if (it == hosts_.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second.states.begin(), it->second.states.end(),
                                           [](const auto& s) { return s.second.state == State::kFiring; }));
}

json Engine::Preview(const Rule& rule, Millis now) const {
  // Judges the rule on current figures without touching any state. Duration plays no part, so
  // `holds` may be true for a rule that would still be pending, and a null value means there is
  // nothing to judge the host by.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, json>> rows;
  for (const auto& [uuid, host] : hosts_) {
    if (!SelectsLocked(rule, uuid, host)) continue;
    json value = nullptr;
    bool holds = false;
    if (rule.condition == Condition::kVersion) {
      if (!host.version.empty()) {
        value = host.version;
        holds = host.version != rule.version;
      }
    } else {
      std::optional<double> v;
      if (FromReports(rule.condition)) {
        // Before the first report the figures are not data, and the value stays null.
        if (host.has_report) v = ReportValue(rule, host.figures);
      } else if (rule.condition == Condition::kOffline) {
        // The plain age of the last report, without Tick's allowance for the time the dashboard
        // was down.
        v = OfflineSecondsLocked(host, now);
      } else if (auto ping = host.pings.find(rule.ping_task); ping != host.pings.end()) {
        if (rule.condition == Condition::kPingFail) {
          v = static_cast<double>(ping->second.failures);
        } else {
          v = ping->second.latency;
        }
      }
      if (v) {
        value = *v;
        // The same tests as in the inputs: failures have to reach the threshold, the other figures
        // have to exceed it.
        holds = rule.condition == Condition::kPingFail ? *v >= rule.threshold : *v > rule.threshold;
      }
    }
    rows.emplace_back(host.name, json{{"host", uuid}, {"name", host.name}, {"value", value},
                                      {"holds", holds}});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& [name, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace vorlix::dashboard::alerts
