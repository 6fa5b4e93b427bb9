// Alerts on what the real agent program reports to the dashboard's
// application (store, ingest, alert evaluation, ping tasks) on 127.0.0.1:
// a host that goes offline and returns, a failing ping task, and a disk
// that fills (root only: a tmpfs only the agent's mount namespace sees).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dashboard/app/alerts/engine.h"
#include "dashboard/app/bus.h"
#include "dashboard/app/ingest.h"
#include "dashboard/app/remote/remote.h"
#include "dashboard/server/testing/test_server.h"
#include "dashboard/store/store.h"
#include "e2e/faults/fault_env.h"
#include "testing/agent_process.h"
#include "testing/log_capture.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::alerts::Notification;
using nlohmann::json;
using testing::AgentProcess;

// An upper bound on a wait, not a delay: the waits below return as soon as their condition holds,
// so a larger value costs time only in a failing run.
constexpr auto kWait = 30s;
// This identity goes into both the store and the server's known hosts in SetUp. The two entries
// must agree, or reports accepted by the server would belong to a host the store does not have.
constexpr char kUuid[] = "7d0c6a52-9d1e-4d8e-9b7a-5f3c2e1a0b9c";
constexpr char kToken[] = "alerts-e2e-token-5b2f9c0d7e";

// Records what alerting hands over for delivery and lets the test wait for it.
class WaitingNotifier : public dashboard::alerts::Notifier {
 public:
  // Delivery ends here: the channel list is ignored and a default Error, the success value in this
  // code, is returned. The lock is needed because the test thread reads sent_ while alerting adds
  // to it.
  Error Enqueue(const std::vector<int64_t>&, const Notification& n) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(n);
    changed_.notify_all();
    return Error();
  }
  // The first notification of `kind` for `rule`.
  std::optional<Notification> WaitFor(int64_t rule, Notification::Kind kind) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Notification> found;
    // The predicate runs once before any waiting and scans from the oldest entry, so a
    // notification that came before this call is found too. After kWait without a match, the
    // result is empty.
    changed_.wait_for(lock, kWait, [&] {
      for (size_t i = 0; i < sent_.size(); ++i) {
        if (sent_[i].rule_id == rule && sent_[i].kind == kind) {
          found = sent_[i];
          break;
        }
      }
      return found.has_value();
    });
    return found;
  }
  // Counts firing and resolved notifications together, so one full alert cycle gives 2.
  size_t Count(int64_t rule) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(sent_.begin(), sent_.end(),
                                             [&](const Notification& n) { return n.rule_id == rule; }));
  }
 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Notification> sent_;
};

// Joins the dashboard parts without the full application. A message goes from the server to bus_,
// ingest_ takes the report from there and passes it to engine_, and engine_ hands its alerts to
// notifier_. Ping results reach engine_ through remote_ instead. SetUp only builds the parts; a
// test calls Start once its own rows are in the store.
class AlertsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Result<std::unique_ptr<dashboard::store::Store>> store = dashboard::store::Store::Open(dir_.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    dashboard::store::HostRow row;
    row.uuid = kUuid;
    row.name = "e2e";
    // The store and the server both get a digest of the token; the plain token goes to the agent
    // alone.
    row.token_digest = dashboard::SecretDigest(kToken);
    ASSERT_FALSE(store_->AddHost(row));

    dashboard::alerts::EngineOptions engine_options;
    // The offline test allows 10 seconds from the agent's exit to the alert, so evaluation has to
    // run much more often than that.
    engine_options.tick = 200ms;
    engine_ = std::make_unique<dashboard::alerts::Engine>(*store_, notifier_, engine_options);
    ASSERT_FALSE(engine_->Load(dashboard::app::NowMillis()));
    dashboard::app::IngestOptions ingest_options;
    // The callback uses engine_ through this, which is why the engine is built before the ingest
    // that calls it.
    ingest_options.on_report = [this](const std::string& uuid, const json& report,
                                      dashboard::store::Millis time) {
      engine_->OnReport(uuid, report, time);
    };
    ingest_ = std::make_unique<dashboard::app::Ingest>(*store_, bus_, ingest_options);

    dashboard::ServerOptions options;
    // The one link between the server and the rest: without this Publish, neither ingest_ nor
    // remote_ would see a message on bus_.
    options.on_message = [this](const dashboard::Message& m) { bus_.Publish(m); };
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_FALSE(server_->AddKnownHost("e2e", kUuid, dashboard::SecretDigest(kToken)));
    remote_ = std::make_unique<dashboard::remote::RemoteActions>(dashboard::remote::Deps{
        *server_, *store_, bus_, [this](const dashboard::store::PingResult& r) {
          engine_->OnPingResult(r.host_uuid, r.task_id, r.value, r.time);
        }});
  }

  // The server starts last, so ingest, remote actions and the engine are already running when the
  // first agent message can arrive.
  void Start() {
    ASSERT_FALSE(ingest_->Start());
    ASSERT_FALSE(remote_->Start());
    ASSERT_FALSE(engine_->Start());
    ASSERT_TRUE(server_->Start().ok());
  }

  // The null checks matter because a failed ASSERT in SetUp leaves the later members unset, and
  // TearDown still runs. The server stops before ingest_ and engine_, so the source of messages
  // ends before their consumers.
  void TearDown() override {
    if (remote_) remote_->Stop();
    if (server_) server_->Stop();
    if (ingest_) ingest_->Stop();
    if (engine_) engine_->Stop();
  }

  // Takes the rule through the same JSON parser as ParseRule's other callers would, and returns
  // the id that the tests match notifications against, or 0 when the engine refuses the rule.
  int64_t AddRule(const json& body) {
    Result<dashboard::alerts::Rule> rule = dashboard::alerts::ParseRule(body);
    EXPECT_TRUE(rule.ok()) << rule.error().message();
    Result<dashboard::alerts::Rule> added =
        engine_->AddRule(*rule, dashboard::app::NowMillis());
    EXPECT_TRUE(added.ok());
    return added.ok() ? added->id : 0;
  }

  std::unique_ptr<AgentProcess> StartAgent(std::vector<std::string> extra = {}) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), kToken, extra),
        testing::CleanAgentEnv());
    EXPECT_TRUE(agent->started());
    return agent;
  }

  // Members are destroyed in reverse order. The store, bus and notifier must stay declared above
  // the engine, ingest and remote actions, which are built on references to them.
  testing::LogCapture log_;
  testing::TempDir dir_;
  std::unique_ptr<dashboard::store::Store> store_;
  dashboard::MessageBus bus_;
  WaitingNotifier notifier_;
  std::unique_ptr<dashboard::alerts::Engine> engine_;
  std::unique_ptr<dashboard::app::Ingest> ingest_;
  std::unique_ptr<dashboard::TestServer> server_;
  std::unique_ptr<dashboard::remote::RemoteActions> remote_;
};

TEST_F(AlertsE2ETest, OfflineWhenTheAgentStopsResolvedWhenItReturns) {
  Start();
  const int64_t rule = AddRule({{"name", "agent gone"}, {"condition", "offline"},
                                {"threshold", 3}, {"channels", {1}}});
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent->output();
  // The agent's connection line does not prove that a report was ingested. Waiting for one means
  // the later silence follows real reports, and makes the zero count below meaningful.
  ASSERT_TRUE(server_->WaitFor([&] { return ingest_->Latest(kUuid).has_value(); }, kWait));
  EXPECT_EQ(notifier_.Count(rule), 0u) << "fired while the agent reports";

  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(kWait).has_value());
  // Taken after the process has exited, so the time the agent needs to shut down does not count
  // against the 10 second limit.
  const auto stopped = std::chrono::steady_clock::now();
  std::optional<Notification> fired = notifier_.WaitFor(rule, Notification::Kind::kFiring);
  ASSERT_TRUE(fired) << "no offline alert";
  EXPECT_EQ(fired->host_name, "e2e");
  EXPECT_GT(fired->value, 3);
  // Three seconds of silence plus at most a tick and a report interval.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);

  auto again = StartAgent();
  std::optional<Notification> resolved = notifier_.WaitFor(rule, Notification::Kind::kResolved);
  ASSERT_TRUE(resolved) << again->output();
  // The same event id shows that the return closed the alert raised above and did not open a new
  // one.
  EXPECT_EQ(resolved->alert_event_id, fired->alert_event_id);
  // One firing plus one resolved: a repeated firing during the outage would make this 3.
  EXPECT_EQ(notifier_.Count(rule), 2u);
  again->Signal(SIGTERM);
  again->Wait(kWait);
}

TEST_F(AlertsE2ETest, APingTaskAgainstAClosedPortFires) {
  // Nothing listens on port 1 of the loopback: every TCP probe is refused.
  Result<int64_t> task = store_->AddPingTask({0, "closed", "tcp", "127.0.0.1:1", 5, {}, 0});
  // The task is stored before Start, and its id is then used in the rule to tie the alert to this
  // task.
  ASSERT_TRUE(task.ok());
  Start();
  const int64_t rule = AddRule({{"name", "unreachable"}, {"condition", "ping_fail"},
                                {"threshold", 2}, {"ping_task", *task}, {"channels", {1}}});
  auto agent = StartAgent();
  std::optional<Notification> fired = notifier_.WaitFor(rule, Notification::Kind::kFiring);
  ASSERT_TRUE(fired) << agent->output();
  // The value is the length of the failure streak. With a threshold of 2 the alert comes on the
  // second refused probe, not on a later one.
  EXPECT_EQ(fired->value, 2);
  EXPECT_EQ(fired->condition, "ping task " + std::to_string(*task) + " failing 2 times in a row");
  // The range ends one second after now, so a result stored at this very moment is still inside
  // it.
  Result<std::vector<dashboard::store::PingResult>> results =
      store_->PingResults(*task, kUuid, 0, dashboard::app::NowMillis() + 1000);
  ASSERT_TRUE(results.ok());
  ASSERT_GE(results->size(), 2u);
  // A failed probe is stored as -1 in place of a latency.
  EXPECT_EQ(results->back().value, -1);
  agent->Signal(SIGTERM);
  agent->Wait(kWait);
}

TEST_F(AlertsE2ETest, ADiskThatFillsFiresAndResolvesWhenFreed) {
  testing::PrivateTmpfs tmpfs(4 << 20);
  // Checked before Start, so a machine that cannot make the private mount skips the test without
  // launching anything.
  if (!tmpfs.why_not().empty()) GTEST_SKIP() << tmpfs.why_not();
  Start();
  const int64_t rule = AddRule({{"name", "disk full"}, {"condition", "disk"}, {"threshold", 90},
                                {"channels", {1}}});
  AgentProcess agent(
      tmpfs.Wrap(testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), kToken,
                                    {"--include-mountpoint", tmpfs.mount_point()})),
      testing::CleanAgentEnv());
  ASSERT_TRUE(agent.WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent.output();
  // The agent measures the small tmpfs, nearly empty.
  ASSERT_TRUE(server_->WaitFor([&] {
    const std::optional<dashboard::app::LatestReport> latest = ingest_->Latest(kUuid);
    // The shift binds tighter than the comparison, so this tests for 4 * 1048576 = 4194304 bytes.
    // That size proves the agent measures the tmpfs and not the machine's own disk.
    return latest && latest->report["disk"]["total"] == 4 << 20;
  }, kWait)) << agent.output();
  // Must come before the filler runs: it shows that the nearly empty disk raised nothing, so the
  // later alert is due to the fill.
  EXPECT_EQ(notifier_.Count(rule), 0u);

  testing::DiskFiller filler(tmpfs.Path("fill.bin"));
  ASSERT_TRUE(filler.Fill());
  std::optional<Notification> fired = notifier_.WaitFor(rule, Notification::Kind::kFiring);
  ASSERT_TRUE(fired) << agent.output();
  EXPECT_GT(fired->value, 90);
  EXPECT_EQ(fired->unit, "%");
  // Freeing the space while the agent still reports lets a later measurement drop under the
  // threshold and resolve the alert.
  filler.Release();
  std::optional<Notification> resolved = notifier_.WaitFor(rule, Notification::Kind::kResolved);
  ASSERT_TRUE(resolved);
  EXPECT_LT(resolved->value, 90);
  agent.Signal(SIGTERM);
  agent.Wait(kWait);
}

}  // namespace
}  // namespace vorlix
