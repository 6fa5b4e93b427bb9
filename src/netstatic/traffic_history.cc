#include "netstatic/traffic_history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "common/task_group.h"
#include "common/whole_file.h"
#include "metrics/proc_parse.h"
#include "netstatic/history_file.h"

namespace vorlix::netstatic {
namespace {

using monitoring::saturatingAdd;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

uint64_t systemNowUnix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

uint64_t safeDelta(uint64_t current, uint64_t previous) {
  return current < previous ? 0 : current - previous;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

NetStaticConfig configOrDefault(NetStaticConfig config) {
  if (config.dataPreserveDay == 0) config.dataPreserveDay = kDefaultPreserveDays;
  if (config.detectInterval == 0) config.detectInterval = kDefaultDetectInterval;
  if (config.saveInterval == 0) config.saveInterval = kDefaultSaveInterval;
  return config;
}

SteadyClock::duration taskPeriod(double seconds, double fallback) {
  SteadyClock::duration period = SettingSeconds(seconds);
  return period > SteadyClock::duration::zero() ? period : SettingSeconds(fallback);
}

struct TrafficStore::Tasks {
  Signal stop;
  TaskGroup group;  // after `stop`: destroyed (joined) before it
};

TrafficStore::TrafficStore() : TrafficStore(Options{}) {}

TrafficStore::TrafficStore(Options options)
    : path_(std::move(options.path)),
      counters_(options.counters ? std::move(options.counters)
                                 : CounterSource(monitoring::IOCounters)),
      now_(options.nowUnix ? std::move(options.nowUnix) : WallClock(systemNowUnix)) {
  ensureInitLocked();  // nothing else can see the store yet
}

TrafficStore::~TrafficStore() {
  std::unique_ptr<Tasks> retired;
  {
    std::unique_lock lock(mu_);
    running_ = false;
    retired = stopTasksLocked();
  }
  joinTasks(std::move(retired));
}

// ---- Operations

Error TrafficStore::StartOrContinue() {
  std::unique_lock lock(mu_);
  if (running_) return Error();
  ensureInitLocked();
  VORLIX_RETURN_IF_ERROR(loadFromFileLocked());
  running_ = true;
  startTasksLocked();
  return Error();
}

Error TrafficStore::Stop() {
  std::unique_ptr<Tasks> retired;
  PendingWrite write;
  {
    std::unique_lock lock(mu_);
    if (!running_) {
      // A concurrent Stop may still be writing; return once the file is on disk.
      std::lock_guard file_lock(file_mu_);
      return Error();
    }
    running_ = false;
    retired = stopTasksLocked();
    flushCacheLocked(now_());
    purgeExpiredLocked();
    write = saveToFileLocked();
  }
  Error err = writeSnapshot(write);
  // Joined without the lock: a task may be waiting for it, and finds the
  // stop signal fired once it has it.
  joinTasks(std::move(retired));
  return err;
}

Error TrafficStore::SetNewConfig(const NetStaticConfig& config) {
  std::unique_ptr<Tasks> retired;
  PendingWrite write;
  {
    std::unique_lock lock(mu_);
    ensureInitLocked();
    NetStaticConfig& stored = store_.config;
    if (config.dataPreserveDay != 0) stored.dataPreserveDay = config.dataPreserveDay;
    if (config.detectInterval != 0) stored.detectInterval = config.detectInterval;
    if (config.saveInterval != 0) stored.saveInterval = config.saveInterval;
    if (config.nics) stored.nics = config.nics;
    stored = configOrDefault(stored);
    active_ = stored;
    if (running_) {
      retired = stopTasksLocked();
      startTasksLocked();
    }
    if (active_.nics && !active_.nics->empty()) {
      std::erase_if(last_, [&](const auto& entry) { return !isNicAllowedLocked(entry.first); });
      std::erase_if(pending_, [&](const auto& entry) { return !isNicAllowedLocked(entry.first); });
    }
    write = saveToFileLocked();
    purgeExpiredLocked();
  }
  (void)writeSnapshot(write);  // the next save tries again
  joinTasks(std::move(retired));
  return Error();
}

std::map<std::string, TrafficData> TrafficStore::GetTotalTrafficBetween(uint64_t start,
                                                                        uint64_t end) const {
  std::shared_lock lock(mu_);
  std::map<std::string, TrafficData> totals;
  auto add = [&](const std::map<std::string, std::vector<TrafficData>>& table) {
    for (const auto& [name, records] : table) {
      uint64_t tx = 0;
      uint64_t rx = 0;
      for (const TrafficData& r : records) {
        if ((start == 0 || r.timestamp >= start) && (end == 0 || r.timestamp <= end)) {
          tx = saturatingAdd(tx, r.tx);
          rx = saturatingAdd(rx, r.rx);
        }
      }
      if (tx > 0 || rx > 0) {
        TrafficData& total = totals[name];
        total.tx = saturatingAdd(total.tx, tx);
        total.rx = saturatingAdd(total.rx, rx);
      }
    }
  };
  add(store_.interfaces);
  add(pending_);
  return totals;
}

void TrafficStore::SampleTick() { sampleStep(nullptr); }

Error TrafficStore::SaveTick() { return saveStep(nullptr); }

bool TrafficStore::running() const {
  std::shared_lock lock(mu_);
  return running_;
}

NetStatic TrafficStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return store_;
}

NetStaticConfig TrafficStore::ActiveConfig() const {
  std::shared_lock lock(mu_);
  return active_;
}

// ---- Steps under the lock

void TrafficStore::ensureInitLocked() {
  active_.dataPreserveDay =
      active_.dataPreserveDay == 0 ? kDefaultPreserveDays : active_.dataPreserveDay;
  active_.detectInterval =
      active_.detectInterval == 0 ? kDefaultDetectInterval : active_.detectInterval;
  active_.saveInterval = active_.saveInterval == 0 ? kDefaultSaveInterval : active_.saveInterval;
}

Error TrafficStore::loadFromFileLocked() {
  // Waits for a write still under way, so the load reads the latest file.
  std::lock_guard file_lock(file_mu_);
  Result<std::optional<std::string>> content = ReadRegularFile(path_, kMaxHistoryFileSize);
  if (!content.ok()) return content.error();

  auto startFresh = [&] {
    ensureInitLocked();
    store_.config = configOrDefault(active_);
  };
  if (!content->has_value() || (*content)->empty()) {
    startFresh();
    return Error();
  }
  Result<NetStatic> parsed = DecodeNetStatic(**content);
  if (!parsed.ok()) {
    // Kept for whoever wants to look at it; recording goes on without it.
    const std::string aside = path_ + ".bak";
    (void)std::rename(path_.c_str(), aside.c_str());
    startFresh();
    return Error();
  }
  store_ = std::move(parsed).value();
  active_ = configOrDefault(store_.config);
  ensureInitLocked();
  purgeExpiredLocked();
  return Error();
}

TrafficStore::PendingWrite TrafficStore::saveToFileLocked() {
  store_.config = configOrDefault(active_);
  // A copy of a month of records takes far less than encoding and writing
  // them, which happen after the lock is released.
  return PendingWrite{std::unique_lock(file_mu_), store_};
}

Error TrafficStore::writeSnapshot(PendingWrite& write) {
  // Released on every way out: a caller joins tasks after this, and a new
  // saver may be waiting for the file under the state lock.
  std::unique_lock<std::mutex> file_lock = std::move(write.file_lock);
  if (!file_lock.owns_lock()) return Error();  // nothing was prepared
  VORLIX_RETURN_IF_ERROR(makeDirectories(directoryOf(path_), kDirectoryMode));
  AtomicWrite how;
  // Beside the file under the name it has always had, so a crash leaves at
  // most that one to overwrite.
  how.temp_name = path_.substr(path_.find_last_of('/') + 1) + ".tmp";
  how.mode = kFileMode;
  return WriteFileAtomically(path_, EncodeNetStatic(write.snapshot), how);
}

void TrafficStore::purgeExpiredLocked() {
  // A retention that is not positive would purge everything, so, as for the
  // intervals, a stored value that makes no sense acts as the default.
  const double days = active_.dataPreserveDay > 0 ? active_.dataPreserveDay : kDefaultPreserveDays;
  const double cutoff_seconds = std::floor(static_cast<double>(now_()) - days * 24 * 3600);
  uint64_t cutoff = 0;
  if (cutoff_seconds >= 18446744073709551616.0) {
    cutoff = UINT64_MAX;
  } else if (cutoff_seconds > 0) {
    cutoff = static_cast<uint64_t>(cutoff_seconds);
  }
  for (auto it = store_.interfaces.begin(); it != store_.interfaces.end();) {
    std::erase_if(it->second, [&](const TrafficData& r) { return r.timestamp < cutoff; });
    it = it->second.empty() ? store_.interfaces.erase(it) : std::next(it);
  }
}

bool TrafficStore::isNicAllowedLocked(const std::string& name) const {
  if (!active_.nics || active_.nics->empty()) return true;
  return std::find(active_.nics->begin(), active_.nics->end(), name) != active_.nics->end();
}

void TrafficStore::sampleOnceLocked(const std::vector<monitoring::InterfaceCounters>& counters,
                                    uint64_t now) {
  for (const monitoring::InterfaceCounters& c : counters) {
    if (!isNicAllowedLocked(c.name)) continue;
    auto last = last_.find(c.name);
    if (last != last_.end()) {
      const uint64_t dtx = safeDelta(c.bytesSent, last->second.sent);
      const uint64_t drx = safeDelta(c.bytesRecv, last->second.recv);
      if (dtx > 0 || drx > 0) pending_[c.name].push_back({now, dtx, drx});
      last->second = {c.bytesSent, c.bytesRecv};
    } else {
      last_.emplace(c.name, Counters{c.bytesSent, c.bytesRecv});
    }
  }
}

void TrafficStore::flushCacheLocked(uint64_t timestamp) {
  if (pending_.empty()) return;
  for (const auto& [name, records] : pending_) {
    uint64_t tx = 0;
    uint64_t rx = 0;
    for (const TrafficData& r : records) {
      tx = saturatingAdd(tx, r.tx);
      rx = saturatingAdd(rx, r.rx);
    }
    if (tx > 0 || rx > 0) store_.interfaces[name].push_back({timestamp, tx, rx});
  }
  pending_.clear();
}

// ---- Tasks

void TrafficStore::startTasksLocked() {
  auto tasks = std::make_unique<Tasks>();
  const Signal& stop = tasks->stop;
  const SteadyClock::duration detect = taskPeriod(active_.detectInterval, kDefaultDetectInterval);
  const SteadyClock::duration save = taskPeriod(active_.saveInterval, kDefaultSaveInterval);
  tasks->group.Start([this, &stop, detect] { runTask(stop, detect, false); });
  tasks->group.Start([this, &stop, save] { runTask(stop, save, true); });
  tasks_ = std::move(tasks);
}

std::unique_ptr<TrafficStore::Tasks> TrafficStore::stopTasksLocked() {
  if (tasks_) tasks_->stop.Close();
  return std::move(tasks_);
}

void TrafficStore::joinTasks(std::unique_ptr<Tasks> tasks) {
  if (tasks) tasks->group.Wait();
}

void TrafficStore::runTask(const Signal& stop, SteadyClock::duration period, bool saving) {
  Ticker ticker(period);
  while (WaitFirst({&stop}, ticker.next()) != 0) {
    if (!ticker.Fire(SteadyClock::now())) continue;
    if (saving) {
      // The next tick tries again, but a save that keeps failing (a full
      // disk) would leave the history in memory only without a word: said
      // once for each run of failures.
      Error err = saveStep(&stop);
      if (!err.ok() && !save_failing_.exchange(true)) {
        log::Printf("Failed to save netstatic data: %v", err);
      } else if (err.ok()) {
        save_failing_ = false;
      }
    } else {
      sampleStep(&stop);
    }
  }
}

void TrafficStore::sampleStep(const Signal* stop) {
  // Read before taking the lock: only one sampler runs, and a replaced one
  // drops its reading below.
  Result<std::vector<monitoring::InterfaceCounters>> counters = counters_();
  if (!counters.ok()) return;
  std::unique_lock lock(mu_);
  // Stop or a new configuration may have ended this task while it waited.
  if (stop != nullptr && stop->closed()) return;
  sampleOnceLocked(*counters, now_());
}

Error TrafficStore::saveStep(const Signal* stop) {
  PendingWrite write;
  {
    std::unique_lock lock(mu_);
    if (stop != nullptr && stop->closed()) return Error();
    flushCacheLocked(now_());
    purgeExpiredLocked();
    write = saveToFileLocked();
  }
  return writeSnapshot(write);
}

// ---- The process's store

namespace {

TrafficStore& processStore() {
  static TrafficStore store;
  return store;
}

}  // namespace

Error StartOrContinue() { return processStore().StartOrContinue(); }
Error Stop() { return processStore().Stop(); }
Error SetNewConfig(const NetStaticConfig& config) { return processStore().SetNewConfig(config); }
std::map<std::string, TrafficData> GetTotalTrafficBetween(uint64_t start, uint64_t end) {
  return processStore().GetTotalTrafficBetween(start, end);
}

}  // namespace vorlix::netstatic
