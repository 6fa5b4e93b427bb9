// The traffic history file ("net_static.json"): its decoder against our own
// encoder, and the store loading it, recording, purging and writing it back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/whole_file.h"
#include "fuzz_support.h"
#include "netstatic/traffic_history.h"

namespace {

using namespace vorlix;
using netstatic::NetStatic;
using netstatic::TrafficData;

// The store's clock hook returns this on each call, so time stands still within a run and choices
// that depend on it repeat for the same input.
constexpr uint64_t kNow = 1700000000;

std::string g_dir;

// Sums may not wrap round: a total is at least each of its records.
void checkTotals(const NetStatic& history, const netstatic::TrafficStore& store) {
  const auto totals = store.GetTotalTrafficBetween(0, 0);
  for (const auto& [name, records] : history.interfaces) {
    auto it = totals.find(name);
    for (const TrafficData& r : records) {
      // An interface with nothing but zero records may be missing from the totals, so such records
      // prove nothing; tx 0 with rx 5 must still be covered.
      if (r.tx == 0 && r.rx == 0) continue;
      VORLIX_FUZZ_CHECK(it != totals.end(), name);
      VORLIX_FUZZ_CHECK(it->second.tx >= r.tx && it->second.rx >= r.rx, name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  g_dir = fuzz::makeScratchBase("netstatic");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  Result<NetStatic> decoded = netstatic::DecodeNetStatic(text);
  if (decoded.ok()) {
    const std::string encoded = netstatic::EncodeNetStatic(*decoded);
    fuzz::checkValidJSON(encoded, "encoded history");
    Result<NetStatic> again = netstatic::DecodeNetStatic(encoded);
    VORLIX_FUZZ_CHECK(again.ok(), encoded);
    // Values are compared, not texts, because the input may be spaced or ordered differently from
    // the encoder's output.
    VORLIX_FUZZ_CHECK(*again == *decoded, encoded);
  }

  const std::string path = g_dir + "/net_static.json";
  // Inputs share this directory, so a backup left by an earlier one could otherwise influence this
  // run.
  fuzz::removeTree(path + ".bak");
  fuzz::writeFile(path, text);
  // Captured by reference, so it is declared before the store and outlives it. The first reading
  // gives eth0 5096 and 2548; wg0 stays at 7 and 9, an interface without new traffic.
  uint64_t sent = 1000;
  netstatic::TrafficStore::Options options;
  options.path = path;
  options.counters = [&sent]() -> Result<std::vector<monitoring::InterfaceCounters>> {
    sent += 4096;
    return std::vector<monitoring::InterfaceCounters>{{"eth0", sent, sent / 2}, {"wg0", 7, 9}};
  };
  options.nowUnix = [] { return kNow; };
  netstatic::TrafficStore store(options);
  // Refusing to start on a damaged file is an accepted outcome; only a store that started owes a
  // readable file at the end.
  if (Error err = store.StartOrContinue(); !err.ok()) return 0;
  checkTotals(store.Snapshot(), store);
  store.SampleTick();
  store.SampleTick();
  (void)store.SaveTick();
  checkTotals(store.Snapshot(), store);
  if (decoded.ok()) {
    netstatic::NetStaticConfig changed = decoded->config;
    (void)store.SetNewConfig(changed);
  }
  // Stop has to come before the file is read back, and it must succeed whether or not the new
  // configuration was accepted.
  VORLIX_FUZZ_CHECK(store.Stop().ok(), path);

  // What the store wrote is a history it can read again.
  Result<std::optional<std::string>> written =
      ReadRegularFile(path, netstatic::kMaxHistoryFileSize);
  VORLIX_FUZZ_CHECK(written.ok() && written->has_value(), path);
  Result<NetStatic> reread = netstatic::DecodeNetStatic(**written);
  VORLIX_FUZZ_CHECK(reread.ok(), **written);
  return 0;
}
