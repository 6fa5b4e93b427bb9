// The per-interface traffic history behind the report's monthly totals.
//
// While running, a sampling task reads the interface counters every detect
// interval and queues the differences, and a saving task folds the queue into
// one record per interface every save interval, drops records past the
// retention and rewrites the history file. Totals over a range of time cover
// the saved records and the queue.
//
// The process has one store, reached through the free functions at the end;
// TrafficStore is the same logic with its file, counter source and clock
// passed in, for tests and benchmarks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "metrics/net_counters.h"

namespace vorlix::netstatic {

// One history record: what an interface moved during the period that ended
// at `timestamp` (Unix seconds).
struct TrafficData {
  uint64_t timestamp = 0;
  uint64_t tx = 0;
  uint64_t rx = 0;
  bool operator==(const TrafficData&) const = default;
};

struct NetStaticConfig {
  double dataPreserveDay = 0;  // retention in days
  double detectInterval = 0;   // sampling period in seconds
  double saveInterval = 0;     // folding and saving period in seconds
  // Exact names of the interfaces to record; absent or empty records all.
  // For SetNewConfig an absent list leaves the recorded set unchanged while
  // an empty one widens it to every interface.
  std::optional<std::vector<std::string>> nics;
  bool operator==(const NetStaticConfig&) const = default;
};

// The history file's content.
struct NetStatic {
  std::map<std::string, std::vector<TrafficData>> interfaces;  // oldest record first
  NetStaticConfig config;
  bool operator==(const NetStatic&) const = default;
};

inline constexpr double kDefaultPreserveDays = 31;
inline constexpr double kDefaultDetectInterval = 2;
inline constexpr double kDefaultSaveInterval = 600;
inline constexpr const char* kDefaultHistoryPath = "./net_static.json";
// A month of a few dozen interfaces is a few MB; beyond this the file is not
// ours to load, and StartOrContinue fails rather than take the memory.
inline constexpr size_t kMaxHistoryFileSize = size_t{64} << 20;

// A copy with each number that is exactly 0 replaced by its default.
NetStaticConfig configOrDefault(NetStaticConfig config);

// The period a task ticks at for a setting of `seconds`: `fallback` seconds
// when the setting is not a positive duration (a file may hold anything).
SteadyClock::duration taskPeriod(double seconds, double fallback);

// The file's compact JSON: members in record order, interfaces by name in
// byte order, an absent "nics" as null.
std::string EncodeNetStatic(const NetStatic& history);

// Reads the file's JSON. Members may come in any order; unknown ones are
// skipped, missing or null ones stay zero or empty, and a value of the wrong
// type (a text for "interfaces", a fraction or a negative number for a
// counter) fails the whole decode.
Result<NetStatic> DecodeNetStatic(std::string_view text);

class TrafficStore {
 public:
  using CounterSource = std::function<Result<std::vector<monitoring::InterfaceCounters>>()>;
  using WallClock = std::function<uint64_t()>;  // Unix seconds

  struct Options {
    std::string path = kDefaultHistoryPath;
    CounterSource counters;  // default: monitoring::IOCounters
    WallClock nowUnix;       // default: the system clock
  };

  TrafficStore();
  explicit TrafficStore(Options options);
  // Ends the tasks without saving; Stop is the way to keep what is queued.
  ~TrafficStore();
  TrafficStore(const TrafficStore&) = delete;
  TrafficStore& operator=(const TrafficStore&) = delete;

  // Loads the file and starts the tasks; does nothing while running. Fails
  // when the file exists but cannot be read (or exceeds kMaxHistoryFileSize);
  // the store then stays stopped and the next call tries again. A file that
  // does not parse is moved to the ".bak" name and is not an error.
  Error StartOrContinue();

  // Ends the tasks, folds the queue into the history and writes the file;
  // returns the error of that write. Does nothing when not running. The
  // tasks have ended when it returns.
  Error Stop();

  // Applies the non-zero numbers and a present list, restarts the tasks
  // when running, forgets queued samples and counters of interfaces the new
  // list leaves out, and writes the file (a failed write waits for the next
  // save). Never fails.
  Error SetNewConfig(const NetStaticConfig& config);

  // Per interface, tx and rx of the saved and queued records stamped within
  // [start, end] (0 leaves that side open); interfaces without traffic in
  // the range are absent.
  std::map<std::string, TrafficData> GetTotalTrafficBetween(uint64_t start, uint64_t end) const;

  // One step of the sampling and of the saving task, exactly as the tasks
  // run them, so that tests and benchmarks need not wait for the tickers.
  // SaveTick returns the error of its write, which the task ignores.
  void SampleTick();
  Error SaveTick();

  bool running() const;
  // The history and stored configuration as they are now.
  NetStatic Snapshot() const;
  NetStaticConfig ActiveConfig() const;

 private:
  struct Counters {
    uint64_t sent = 0;
    uint64_t recv = 0;
  };
  // One sampler and one saver with their stop signal.
  struct Tasks;
  // A file write prepared under the lock and done after releasing it. The
  // file lock, taken before the state lock is released, keeps writes in the
  // order their snapshots were taken and makes a load wait for them.
  struct PendingWrite {
    std::unique_lock<std::mutex> file_lock;
    NetStatic snapshot;
  };

  void ensureInitLocked();
  Error loadFromFileLocked();
  PendingWrite saveToFileLocked();
  Error writeSnapshot(PendingWrite& write);
  void purgeExpiredLocked();
  void sampleOnceLocked(const std::vector<monitoring::InterfaceCounters>& counters, uint64_t now);
  void flushCacheLocked(uint64_t timestamp);
  void startTasksLocked();
  std::unique_ptr<Tasks> stopTasksLocked();
  bool isNicAllowedLocked(const std::string& name) const;

  // A task step; `stop` is the signal of the task running it, or null.
  void sampleStep(const Signal* stop);
  Error saveStep(const Signal* stop);
  void runTask(const Signal& stop, SteadyClock::duration period, bool saving);
  static void joinTasks(std::unique_ptr<Tasks> tasks);

  const std::string path_;
  const CounterSource counters_;
  const WallClock now_;

  mutable std::shared_mutex mu_;
  NetStatic store_;                                          // guarded by mu_
  NetStaticConfig active_;                                   // guarded by mu_
  std::map<std::string, std::vector<TrafficData>> pending_;  // guarded by mu_
  std::map<std::string, Counters> last_;                     // guarded by mu_
  bool running_ = false;                                     // guarded by mu_
  std::unique_ptr<Tasks> tasks_;                             // guarded by mu_
  // Orders the file's writes and reads; taken after mu_, never before it.
  std::mutex file_mu_;
  // The saving task's last save failed; a replaced task may still finish one.
  std::atomic<bool> save_failing_{false};
};

// The process-wide store on "./net_static.json", the system's interface
// counters and clock.
Error StartOrContinue();
Error Stop();
Error SetNewConfig(const NetStaticConfig& config);
std::map<std::string, TrafficData> GetTotalTrafficBetween(uint64_t start, uint64_t end);

}  // namespace vorlix::netstatic
