// The dashboard program under heavy ingest is killed with SIGKILL and
// started again on the same data directory: the database opens, no event
// that an agent acknowledged is delivered again, none that was queued is
// lost, and the report history reaches to within a second of the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dashboard/app/http_client.h"
#include "net/dns/helper_process.h"

// Handed to posix_spawn unchanged, so the program runs with the test's own environment.
extern char** environ;

namespace vorlix::dashboard {
namespace {

using json = nlohmann::json;
using testing::HttpClient;
using testing::HttpReply;
using namespace std::chrono_literals;

// A multiple of the four queueing threads, which lets their strides divide the hosts without
// overlap.
constexpr int kHosts = 200;
constexpr auto kIngestTime = 3s;
constexpr auto kSettleDeadline = 90s;

// Wall time in milliseconds since the epoch, because these values also bound the history query the
// server answers. Waits inside the test use steady_clock, which clock adjustments don't move.
int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The program as a child of the test; killed (SIGKILL) when the test is done with it.
class Dashboard {
 public:
  ~Dashboard() { Kill(); }

  // Starts the program and returns once its log shows that it listens. Every attempt takes a new
  // port, so callers must read port() again after each Start and point existing clients at it. A
  // failed spawn gives up at once; a child that exits or stays silent is cleared away and another
  // is tried, up to three in all.
  bool Start(const std::string& data, const std::string& log) {
    log_ = log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = static_cast<uint16_t>(vorlix::testing::FreeLoopbackPort());
      const std::string listen = "127.0.0.1:" + std::to_string(port_);
      std::vector<std::string> argv = {VORLIX_DASHBOARD_PROGRAM, "serve", "--listen", listen,
                                       "--data", data};
      std::vector<char*> args;
      // These pointers reach into the strings of argv, which therefore must stay alive and
      // unchanged until posix_spawn has returned.
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      // Append mode keeps the output of earlier attempts in the same file. The file actions run in
      // order, so stderr, duplicated from descriptor 1 next, lands in this log as well.
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return false;
      if (WaitListening()) return true;
      Kill();
    }
    return false;
  }

  void Kill(int signal = SIGKILL) {
    // A pid of -1 or 0 would make kill() address a whole set of processes instead of one child.
    // This check also makes a second Kill, or the destructor after an explicit one, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    // Waiting without WNOHANG means the process is gone, and reaped, when Kill returns; a restart
    // on the same data directory never overlaps with it.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  std::string Output() const { return vorlix::testing::ReadFile(log_); }

 private:
  bool WaitListening() {
    // The port is part of the text, so that a line left by an attempt on another port is not taken
    // for this one.
    const std::string want = "dashboard: listening on http://127.0.0.1:" + std::to_string(port_);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output().find(want) != std::string::npos) return true;
      // A child that has exited is reaped here, and pid_ is cleared so that the Kill that follows
      // in Start does not signal a number the system may have given to another process. On a
      // timeout pid_ stays set, and that Kill ends the child.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

// Builds one JSON-RPC report. The CPU usage cycles through 1 to 90: n = 89 gives 90 and n = 90
// gives 1 again. The acknowledgement list is left out when there is nothing to acknowledge.
std::string ReportRequest(int n, const std::vector<std::string>& acks) {
  json params = {{"report",
                  {{"cpu", {{"usage", 1 + n % 90}}},
                   {"ram", {{"total", 1 << 30}, {"used", 1 << 20}}},
                   {"network", {{"up", 1}, {"down", 2}, {"totalUp", n}, {"totalDown", n}}},
                   {"uptime", n},
                   {"process", 9},
                   {"message", ""}}}};
  if (!acks.empty()) params["ack_event_ids"] = acks;
  return json{{"jsonrpc", "2.0"}, {"method", "agent.report"}, {"id", n}, {"params", params}}
      .dump();
}

// What the simulated agents saw, shared by their threads.
struct Ledger {
  // Guards the fields below while agents run; once their threads are joined, the test also reads
  // them without it.
  std::mutex mu;
  std::map<std::string, int64_t> acked;  // event id -> when the ack's answer came
  std::set<std::string> tasks_seen;       // task ids of delivered events
  std::vector<std::string> redelivered;   // acked events that came again
  std::map<std::string, int> reports_answered;  // host uuid -> answered before the cut
  uint64_t answered = 0;
};

// One agent in POST mode: reports back to back, acknowledging in each
// report what the previous answer delivered.
void RunAgent(uint16_t port, const std::string& uuid, const std::string& token,
              std::atomic<bool>& stop, Ledger& ledger, int64_t cut, bool count_reports,
              std::chrono::milliseconds pause) {
  HttpClient client(port);
  std::vector<std::string> to_ack;
  int n = 0;
  while (!stop) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    // The counter advances even when a request fails, while to_ack is kept, so unconfirmed
    // acknowledgements go out again with the next report.
    const HttpReply reply =
        client.Send("POST", "/api/clients/v2/rpc?token=" + token, ReportRequest(++n, to_ack));
    // Taken before the lock, so that waiting for other agents cannot push an answer past the cut.
    const int64_t answered_at = WallMillis();
    if (reply.status != 200) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const json body = reply.Json();
    std::lock_guard<std::mutex> lock(ledger.mu);
    // Acknowledgements count only now that the server has answered the report carrying them.
    // Recording them before the events of this same answer are examined means that an event
    // acknowledged by this report and delivered again in its answer is caught. One whose answer
    // was lost in the kill is not in acked, and may come again.
    for (const std::string& id : to_ack) ledger.acked.emplace(id, answered_at);
    to_ack.clear();
    ++ledger.answered;
    if (count_reports && answered_at < cut) ++ledger.reports_answered[uuid];
    if (!body.contains("result")) continue;
    for (const json& event : body["result"]["events"]) {
      const std::string id = event.value("id", "");
      if (ledger.acked.count(id) > 0) ledger.redelivered.push_back(id);
      if (event.contains("params")) ledger.tasks_seen.insert(event["params"].value("task_id", ""));
      to_ack.push_back(id);
    }
  }
}

TEST(RestartTest, KilledUnderIngestItKeepsEventsAndHistory) {
  // Declared before the dashboard, so the child is killed before the directory object is
  // destroyed, also when an assertion leaves the test early.
  vorlix::testing::TempDir dir;
  const std::string data = dir.file("data");
  Dashboard dashboard;
  ASSERT_TRUE(dashboard.Start(data, dir.file("first.log"))) << dashboard.Output();
  const std::string output = dashboard.Output();
  const size_t at = output.find("admin password: ");
  ASSERT_NE(at, std::string::npos) << output;
  // The label is 16 characters long and the password runs to the end of its line: with the label
  // at 100 and the newline at 128, 12 characters are taken from 116.
  const std::string password = output.substr(at + 16, output.find('\n', at) - at - 16);

  HttpClient web(dashboard.port());
  const HttpReply login =
      web.Send("POST", "/api/web/login", json{{"username", "admin"}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Values("Set-Cookie").at(0);
  // Only the name=value pair goes back to the server; the attributes after the first semicolon are
  // dropped.
  cookie = cookie.substr(0, cookie.find(';'));
  const testing::HeaderList session = {{"Cookie", cookie},
                                       {"X-CSRF-Token", login.Json().value("csrf_token", "")}};
  std::vector<std::pair<std::string, std::string>> hosts;  // uuid, token
  for (int i = 0; i < kHosts; ++i) {
    const HttpReply added =
        web.Send("POST", "/api/web/hosts", json{{"name", "h" + std::to_string(i)}}.dump(), session);
    ASSERT_EQ(added.status, 200) << added.body;
    hosts.emplace_back(added.Json().value("uuid", ""), added.Json().value("token", ""));
  }

  // Phase one: every host reports as fast as it is answered while events
  // are queued for them; then ten reports a second per host, counted for
  // the history check and cut by the kill, with events still coming (some
  // wait for their host's next report then).
  Ledger ledger;
  std::mutex queued_mu;
  std::set<std::string> queued;  // task ids whose exec was answered
  const auto queue_events = [&](uint16_t port, std::atomic<bool>& stop, int offset) {
    HttpClient client(port);
    // Four threads start at offsets 0 to 3 and step by 4, so thread 1 serves hosts 1, 5, up to
    // 197, then 201 % 200 = 1 again. A failed request moves on to the next host.
    for (size_t i = offset; !stop; i += 4) {
      const std::string& uuid = hosts[i % hosts.size()].first;
      const HttpReply exec = client.Send("POST", "/api/web/hosts/" + uuid + "/exec",
                                         R"({"command":"true"})", session);
      if (exec.status != 200) continue;
      std::lock_guard<std::mutex> lock(queued_mu);
      // Only tasks whose request was answered are demanded later; one cut off by the kill may or
      // may not have been stored.
      queued.insert(exec.Json().value("task_id", ""));
    }
  };
  const int64_t started = WallMillis();
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (const auto& [uuid, token] : hosts) {
      threads.emplace_back(RunAgent, dashboard.port(), uuid, token, std::ref(stop),
                           std::ref(ledger), INT64_MAX, false, 0ms);
    }
    for (int q = 0; q < 4; ++q) threads.emplace_back(queue_events, dashboard.port(), std::ref(stop), q);
    std::this_thread::sleep_for(kIngestTime);
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  int64_t killed_at = 0;
  const int64_t counting_from = WallMillis();
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (const auto& [uuid, token] : hosts) {
      // Counts answers from the first 1500 ms only. The kill comes at least 2500 ms after
      // counting_from and the history is read up to 1000 ms before it. With counting_from at
      // 10000, the cut is 11500 and the query ends at 11500 or later, so it covers every counted
      // report.
      threads.emplace_back(RunAgent, dashboard.port(), uuid, token, std::ref(stop),
                           std::ref(ledger), counting_from + 1500, true, 100ms);
    }
    for (int q = 0; q < 4; ++q) threads.emplace_back(queue_events, dashboard.port(), std::ref(stop), q);
    std::this_thread::sleep_for(2500ms);
    // The time is taken before the signal and stop is set after it, so the kill hits a server
    // still under load. Until they see stop, the agents just collect failed requests.
    killed_at = WallMillis();
    dashboard.Kill(SIGKILL);
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  const uint64_t answered_before = ledger.answered;
  // Remembered now because the agents of phase two add to the same ledger.
  const size_t acked_before = ledger.acked.size();
  size_t open_at_kill = 0;
  for (const std::string& task : queued) open_at_kill += ledger.tasks_seen.count(task) == 0;
  std::printf("[ figures ] before the kill: %llu reports answered in %.1f s (%.0f/s) by %d hosts, "
              "%zu events queued, %zu acknowledged, %zu not yet delivered\n",
              static_cast<unsigned long long>(answered_before),
              (killed_at - started) / 1000.0, answered_before * 1000.0 / (killed_at - started),
              kHosts, queued.size(), acked_before, open_at_kill);

  // Phase two: the same directory again; the agents carry on until every
  // queued event has come.
  const auto restart = std::chrono::steady_clock::now();
  ASSERT_TRUE(dashboard.Start(data, dir.file("second.log"))) << dashboard.Output();
  std::printf("[ figures ] restart after SIGKILL: %lld ms until listening\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restart)
                                         .count()));
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> agents;
    for (const auto& [uuid, token] : hosts) {
      // These agents start with nothing to acknowledge but share the old ledger, so a delivery of
      // anything acknowledged before the kill is noticed.
      agents.emplace_back(RunAgent, dashboard.port(), uuid, token, std::ref(stop), std::ref(ledger),
                          INT64_MAX, false, 0ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
    for (;;) {
      {
        // The inner scope releases the lock before the sleep; otherwise the agents could not
        // record what they receive. Passing the deadline only ends the wait, and the count of lost
        // tasks below gives the verdict.
        std::lock_guard<std::mutex> lock(ledger.mu);
        const bool all = std::all_of(queued.begin(), queued.end(),
                                     [&](const std::string& t) { return ledger.tasks_seen.count(t); });
        if (all || std::chrono::steady_clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);  // more rounds, in which nothing acked may come back
    stop = true;
    for (std::thread& t : agents) t.join();
  }

  std::lock_guard<std::mutex> lock(ledger.mu);
  // The streamed message is evaluated only on failure, when the list has at least one entry for
  // front() to return.
  EXPECT_TRUE(ledger.redelivered.empty())
      << ledger.redelivered.size() << " acknowledged events came again, e.g. "
      << ledger.redelivered.front();
  size_t lost = 0;
  for (const std::string& task : queued) lost += ledger.tasks_seen.count(task) == 0;
  EXPECT_EQ(lost, 0u) << "of " << queued.size() << " queued events";
  // Without a single acknowledgement before the kill, the redelivery check would pass without
  // having tested anything.
  EXPECT_GT(acked_before, 0u);

  // Every report answered more than a second before the kill is in the history.
  web.set_port(dashboard.port());
  const int64_t cut = killed_at - 1000;
  int short_hosts = 0;
  size_t points_total = 0;
  for (const auto& [uuid, token] : hosts) {
    const HttpReply history =
        web.Send("GET",
                 "/api/web/hosts/" + uuid + "/history?from=" + std::to_string(counting_from) +
                     "&to=" + std::to_string(cut),
                 "", session);
    ASSERT_EQ(history.status, 200) << history.body;
    // Points can be compared with reports one by one only in raw resolution, where they have not
    // been merged into longer intervals.
    ASSERT_EQ(history.Json()["resolution"], "raw");
    const size_t points = history.Json()["points"].size();
    points_total += points;
    // The counted reports were sent after counting_from and answered before the cut.
    if (static_cast<int>(points) < ledger.reports_answered[uuid]) ++short_hosts;
  }
  EXPECT_EQ(short_hosts, 0);
  std::printf("[ figures ] history up to 1 s before the kill: %zu points for %d hosts\n",
              points_total, kHosts);
  // Ends the program with a signal it can handle, and waits for its exit.
  dashboard.Kill(SIGTERM);
}


// Counts the lines of `log` that contain `text`.
size_t CountLines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Searches the whole log of the current start on each poll, so text written before the call
// satisfies it at once.
bool WaitForLog(const Dashboard& dashboard, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (dashboard.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A firing alert survives a SIGKILL: after the restart it is neither
// announced again nor forgotten, and its resolution is announced once.
TEST(RestartTest, AFiringAlertSurvivesAKill) {
  vorlix::testing::TempDir dir;
  const std::string data = dir.file("data");
  Dashboard dashboard;
  ASSERT_TRUE(dashboard.Start(data, dir.file("first.log"))) << dashboard.Output();
  const std::string output = dashboard.Output();
  const size_t at = output.find("admin password: ");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string password = output.substr(at + 16, output.find('\n', at) - at - 16);
  const auto log_in = [&](uint16_t port) {
    HttpClient web(port);
    const HttpReply login = web.Send("POST", "/api/web/login",
                                     json{{"username", "admin"}, {"password", password}}.dump());
    // An ASSERT would return without a value, which this lambda's return type does not allow.
    EXPECT_EQ(login.status, 200) << login.body;
    std::string cookie = login.Values("Set-Cookie").at(0);
    return testing::HeaderList{{"Cookie", cookie.substr(0, cookie.find(';'))},
                               {"X-CSRF-Token", login.Json().value("csrf_token", "")}};
  };
  testing::HeaderList session = log_in(dashboard.port());
  std::vector<std::string> tokens;
  {
    HttpClient web(dashboard.port());
    for (const char* name : {"busy", "quiet"}) {
      const HttpReply added = web.Send("POST", "/api/web/hosts", json{{"name", name}}.dump(), session);
      ASSERT_EQ(added.status, 200) << added.body;
      tokens.push_back(added.Json().value("token", ""));
    }
    for (const char* rule : {R"({"name":"hot","condition":"cpu","threshold":50,"channels":[1]})",
                             R"({"name":"gone","condition":"offline","threshold":1,"select":"tag","tag":"watched","channels":[1]})"}) {
      ASSERT_EQ(web.Send("POST", "/api/web/alert-rules", rule, session).status, 200);
    }
  }
  const auto report = [&](uint16_t port, const std::string& token, double cpu) {
    HttpClient agent(port);
    json body = json::parse(ReportRequest(1, {}));
    // Replaces the usage that ReportRequest computed, so the caller decides which side of the
    // threshold of 50 the host is on.
    body["params"]["report"]["cpu"]["usage"] = cpu;
    return agent.Send("POST", "/api/clients/v2/rpc?token=" + token, body.dump()).status;
  };
  // 90 is above the "hot" threshold of 50 and 1 is below it, so just one host fires. The "gone"
  // rule selects a tag that neither host has been given yet.
  ASSERT_EQ(report(dashboard.port(), tokens[0], 90), 200);
  ASSERT_EQ(report(dashboard.port(), tokens[1], 1), 200);
  const std::string fired = R"(dashboard: alert notification (firing) "hot" on host "busy")";
  ASSERT_TRUE(WaitForLog(dashboard, fired)) << dashboard.Output();
  std::string event;
  {
    HttpClient web(dashboard.port());
    const json alerts = web.Send("GET", "/api/web/alerts", "", session).Json();
    ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
    // Kept to show after the restart that the same event is still open, not a new one raised for
    // the same condition.
    event = alerts[0]["event"].dump();
  }
  dashboard.Kill(SIGKILL);

  ASSERT_TRUE(dashboard.Start(data, dir.file("second.log"))) << dashboard.Output();
  session = log_in(dashboard.port());
  {
    HttpClient web(dashboard.port());
    const json alerts = web.Send("GET", "/api/web/alerts", "", session).Json();
    ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
    EXPECT_EQ(alerts[0]["state"], "firing");
    EXPECT_EQ(alerts[0]["event"].dump(), event);
    // A host tagged now goes offline a second after its next report: once
    // that is announced, the ticks that would have repeated "hot" have run.
    const json hosts = web.Send("GET", "/api/web/hosts", "", session).Json();
    for (const json& host : hosts) {
      if (host["name"] != "quiet") continue;
      ASSERT_EQ(web.Send("PUT", "/api/web/hosts/" + host["uuid"].get<std::string>() + "/tags",
                         R"({"tags":["watched"]})", session)
                    .status,
                200);
    }
  }
  ASSERT_EQ(report(dashboard.port(), tokens[1], 1), 200);
  ASSERT_TRUE(WaitForLog(dashboard, R"(dashboard: alert notification (firing) "gone" on host "quiet")"))
      << dashboard.Output();
  // 95 is still above 50, so a program that had forgotten the alert would get a reason to fire it
  // anew; the 10 that follows falls below and resolves it.
  ASSERT_EQ(report(dashboard.port(), tokens[0], 95), 200);
  ASSERT_EQ(report(dashboard.port(), tokens[0], 10), 200);
  ASSERT_TRUE(WaitForLog(dashboard, R"(dashboard: alert notification (resolved) "hot" on host "busy")"))
      << dashboard.Output();
  // One snapshot of the second start's log serves both counts. The announcement made before the
  // kill is in the first log and does not disturb them.
  const std::string second = dashboard.Output();
  EXPECT_EQ(CountLines(second, "(firing) \"hot\""), 0u) << second;
  EXPECT_EQ(CountLines(second, "(resolved) \"hot\""), 1u) << second;
}

}  // namespace
}  // namespace vorlix::dashboard
