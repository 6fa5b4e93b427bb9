// Alert notifications: the time from Notifier::Enqueue to a webhook
// receiver on loopback having the request (stored first, then sent by the
// delivery thread), one at a time and as a burst; beside it, curl posting
// the same body to the same receiver, one process per request.
//   notify_bench [COUNT]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dashboard/app/alerts/channel.h"
#include "dashboard/app/alerts/delivery.h"
#include "dashboard/app/alerts/message.h"
#include "dashboard/notify/receiver.h"

// Sets up a store, a delivery and a receiver in a temporary directory, then times notifications in
// three phases: one at a time, as a burst, and by curl. The receiver keeps its requests in one
// growing list across the phases, so each phase finds its own by position and must be complete
// before the next starts. Times of arrival come from the receiver's own stamps, not from when this
// thread wakes up.
extern char** environ;

namespace vorlix::dashboard::alerts {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};
// Needs at least one value, since size() - 1 would wrap on an empty vector. The argument is a
// copy, so sorting leaves the caller's order alone. For 300 values p50 is element 150, p90 element
// 270 and p99 element 297.
Figures Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.50), at(0.90), at(0.99), v.back()};
}

void Print(const char* what, const Figures& f) {
  std::printf("%-44s p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, f.p50, f.p90,
              f.p99, f.max);
}

int Main(int argc, char** argv) {
  // At least 10 rounds; text that is not a number reads as 0 and so becomes 10 too.
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-notifybench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string dir = pattern;
  int rc = 0;
  {
    Result<std::unique_ptr<store::Store>> store = store::Store::Open(dir);
    Result<SecretBox> box = SecretBox::FromKeyFile(dir + "/secret.key");
    if (!store.ok() || !box.ok()) return 1;
    // Declared before delivery and so destroyed after it, which keeps the receiver up for as long
    // as deliveries can be made.
    testing::Receiver receiver;
    DeliveryOptions options;
    // The receiver listens on loopback, which the delivery policy must allow for the webhook to be
    // sent.
    options.policy.allow_loopback = true;
    Delivery delivery(**store, *box, options);
    // Start, Fill and Enqueue return a value that tests true on failure, the opposite of ok() on a
    // Result.
    if (delivery.Start()) return 1;
    Result<ChannelSettings> settings = CheckSettings("webhook", {{"url", receiver.url()}}, {});
    store::ChannelRow row;
    row.name = "bench";
    row.type = "webhook";
    if (!settings.ok() || delivery.Fill(row, *settings)) return 1;
    Result<int64_t> id = (*store)->AddChannel(row);
    if (!id.ok()) return 1;

    Notification n = SampleNotification();
    std::vector<double> one_by_one;
    std::vector<double> enqueue_only;
    for (int i = 0; i < count; ++i) {
      // Each notification gets its own event id: 1 to count here, count + 1 to 2 * count in the
      // burst.
      n.alert_event_id = i + 1;
      const auto start = Clock::now();
      if (delivery.Enqueue({*id}, n)) return 1;
      enqueue_only.push_back(Ms(Clock::now() - start));
      // Waits for the total so far, so only one notification is under way at a time and request i
      // belongs to round i.
      if (!receiver.WaitFor(static_cast<size_t>(i + 1), 30s)) return 1;
      one_by_one.push_back(Ms(receiver.requests()[static_cast<size_t>(i)].at - start));
    }
    const auto burst_start = Clock::now();
    for (int i = 0; i < count; ++i) {
      n.alert_event_id = count + i + 1;
      if (delivery.Enqueue({*id}, n)) return 1;
    }
    // The count includes the first phase: with 300 rounds this waits for 600 requests.
    if (!receiver.WaitFor(static_cast<size_t>(2 * count), 120s)) return 1;
    const double burst_ms = Ms(receiver.requests().back().at - burst_start);
    delivery.Stop();

    // The same body by curl, one process per request, to the same receiver.
    const std::string body_file = dir + "/body.json";
    // The temporary stream closes at the end of this statement, so the body is fully written
    // before curl reads it.
    std::ofstream(body_file) << WebhookBody(n);
    std::vector<double> by_curl;
    // Position of curl's first request in the receiver's list; its run i is found at before + i.
    const size_t before = receiver.requests().size();
    const int curl_runs = std::min(count, 100);
    for (int i = 0; i < curl_runs; ++i) {
      std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H",
                                       "Content-Type: application/json", "--data-binary",
                                       "@" + body_file, receiver.url()};
      std::vector<char*> c_args;
      for (std::string& a : args) c_args.push_back(a.data());
      c_args.push_back(nullptr);
      const auto start = Clock::now();
      pid_t pid = 0;
      if (posix_spawnp(&pid, "curl", nullptr, nullptr, c_args.data(), environ) != 0) {
        std::printf("curl not found: no comparison\n");
        break;
      }
      if (!receiver.WaitFor(before + static_cast<size_t>(i) + 1, 30s)) return 1;
      // Covers process start, connection and sending, but not curl's exit, which is awaited only
      // after the time is taken.
      by_curl.push_back(Ms(receiver.requests()[before + static_cast<size_t>(i)].at - start));
      ::waitpid(pid, nullptr, 0);
    }

    std::printf("notifications: %d one at a time, then %d at once, to one webhook on 127.0.0.1\n",
                count, count);
    Print("Enqueue returns (stored in SQLite)", Percentiles(enqueue_only));
    const Figures ours = Percentiles(one_by_one);
    Print("Enqueue to the receiver having it", ours);
    // The rate is count * 1000 / burst_ms: 300 notifications in 150 ms give 2000 per second.
    std::printf("%-44s %d in %.1f ms: %.0f per second\n", "burst: Enqueue of all to the last received",
                count, burst_ms, count * 1000.0 / burst_ms);
    // Empty when curl could not be started; Percentiles must not be called then.
    if (!by_curl.empty()) {
      const Figures curl = Percentiles(by_curl);
      Print("curl start to the receiver having it", curl);
      std::printf("ratio p50 ours / curl: %.2f\n", ours.p50 / curl.p50);
    }
  }
  // The block above has ended, so the store and the delivery are already destroyed when their
  // directory is removed.
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace
}  // namespace vorlix::dashboard::alerts

int main(int argc, char** argv) { return vorlix::dashboard::alerts::Main(argc, argv); }
