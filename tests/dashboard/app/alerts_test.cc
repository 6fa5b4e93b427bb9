// Alert evaluation against a real store and a fake notifier, with time
// passed in: rules, the state machine, restarts, silences, the index.
#include "dashboard/app/alerts/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "dashboard/store/store.h"
#include "net/dns/helper_process.h"
#include "testing/log_capture.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using Kind = Notification::Kind;

// Times are passed in as offsets from this fixed instant, in milliseconds, so expected values such
// as started_at can be compared exactly.
constexpr Millis kT0 = 1'700'000'000'000;
constexpr Millis kSecond = 1000;

// Stands in for the delivery queue. The mutex guards both fields, because
// ConcurrentInputsKeepOneNotificationPerTransition has several engine threads calling Enqueue at
// once.
class FakeNotifier : public Notifier {
 public:
  // While failures_ is above zero a call uses one up, returns an error and records nothing, so
  // sent_ holds only accepted notifications. After FailNext(1) the first call fails and the second
  // is recorded.
  Error Enqueue(const std::vector<int64_t>& channels, const Notification& n) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (failures_ > 0) {
      --failures_;
      return Error::New("queue unavailable");
    }
    sent_.push_back({channels, n});
    return Error();
  }
  struct Sent {
    std::vector<int64_t> channels;
    Notification n;
  };
  // Returns a copy taken under the lock, so a test can walk it while engine threads still append.
  // Each call makes a new vector: copy an element out of it, since a reference into the result
  // dies with the statement.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<Kind> kinds() {
    std::vector<Kind> out;
    for (const Sent& s : sent()) out.push_back(s.n.kind);
    return out;
  }
  // Replaces what is left of an earlier count and does not add to it.
  void FailNext(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  int failures_ = 0;
};

// Builds an agent report whose figures are easy to predict: the disk total is 100, so disk_used is
// the percentage itself, and 100 of 1000 makes memory 10 %. Swap has a total of 0, which stands
// for a host without swap.
json Report(double cpu, double disk_used = 10, uint64_t total_up = 0, uint64_t total_down = 0) {
  return {{"cpu", {{"usage", cpu}}},
          {"ram", {{"total", 1000}, {"used", 100}}},
          {"swap", {{"total", 0}, {"used", 0}}},
          {"disk", {{"total", 100}, {"used", disk_used}}},
          {"load", {{"load1", 0.5}, {"load5", 0.4}, {"load15", 0.3}}},
          {"network", {{"up", 10}, {"down", 20}, {"totalUp", total_up}, {"totalDown", total_down}}},
          {"connections", {{"tcp", 5}, {"udp", 2}}},
          {"uptime", 100},
          {"process", 50},
          {"message", ""}};
}

// A body that does not parse marks the test as failed but does not stop it; the caller then goes
// on with a default Rule.
Rule MustParse(const json& body) {
  Result<Rule> rule = ParseRule(body);
  EXPECT_TRUE(rule.ok()) << body.dump() << ": " << rule.error().message();
  return rule.ok() ? *rule : Rule{};
}

// Runs an engine on a store in a temporary directory. Members are destroyed in reverse order, so
// engine_ goes first, while the store and the notifier it was built on still exist; keep it
// declared last.
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    OpenStore();
    // Two hosts, so that a test can show a rule touching one and leaving the other alone. They are
    // stored before the engine is made, so that its Load finds them.
    for (const char* name : {"web", "db"}) {
      store::HostRow row;
      row.uuid = std::string("uuid-") + name;
      row.name = name;
      row.created_at = kT0;
      ASSERT_FALSE(store_->AddHost(row));
    }
    Restart(kT0);
  }
  void OpenStore() {
    Result<std::unique_ptr<store::Store>> store = store::Store::Open(dir_.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }
  // A new engine on the same store, as after a dashboard restart.
  void Restart(Millis now) {
    // The old engine has to be gone before the next is constructed. With the assignment alone both
    // would exist on one store for a moment, because make_unique runs before the old pointer is
    // released.
    engine_.reset();
    engine_ = std::make_unique<Engine>(*store_, notifier_);
    ASSERT_FALSE(engine_->Load(now));
  }
  // Takes the same path as an operator's body, ParseRule and then AddRule, and returns the id of
  // the new rule, or 0 when adding failed.
  int64_t Add(const json& body, Millis now = kT0) {
    Result<Rule> rule = engine_->AddRule(MustParse(body), now);
    EXPECT_TRUE(rule.ok());
    return rule.ok() ? rule->id : 0;
  }
  // Reads the open events from the store and not from the engine, so the assertions on it check
  // what a restart would find.
  std::vector<store::AlertEvent> Open() {
    Result<std::vector<store::AlertEvent>> open = store_->OpenAlertEvents();
    EXPECT_TRUE(open.ok());
    return open.ok() ? *open : std::vector<store::AlertEvent>{};
  }

  vorlix::testing::LogCapture log_;
  vorlix::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  FakeNotifier notifier_;
  std::unique_ptr<Engine> engine_;
};

TEST(AlertRuleTest, BodiesAreCheckedWithTheOperatorsError) {
  struct Case {
    const char* body;
    const char* error;  // "" when valid
  };
  // The first four bodies are valid; each later one has a single defect. The permitted threshold
  // depends on the condition: 120 is refused for disk, 0 for offline, 2.5 for ping_fail. A missing
  // threshold and the quoted "90" get the same message, as neither is a number.
  const Case cases[] = {
      {R"({"name":"cpu","condition":"cpu","threshold":90})", ""},
      {R"({"name":"t","condition":"traffic","threshold":1e12,"direction":"up"})", ""},
      {R"({"name":"v","condition":"version","version":"1.5.11","select":"tag","tag":"web"})", ""},
      {R"({"name":"p","condition":"ping_fail","threshold":3,"ping_task":4,"repeat":600})", ""},
      {R"({"condition":"cpu","threshold":90})", "name is required (1 to 128 printable bytes)"},
      {R"({"name":"x","condition":"temperature","threshold":1})",
       "condition must be one of offline, cpu, memory, swap, disk, load, upload, download, "
       "traffic, tcp, udp, ping_fail, ping_latency, version"},
      // A percentage beyond 100 could never fire: refused rather than kept silent.
      {R"({"name":"x","condition":"disk","threshold":120})", "threshold must be a number from 0 to 100"},
      {R"({"name":"x","condition":"offline","threshold":0})",
       "threshold must be a number from 1 to 2592000"},
      {R"({"name":"x","condition":"cpu"})", "threshold must be a number from 0 to 100"},
      {R"({"name":"x","condition":"cpu","threshold":"90"})", "threshold must be a number from 0 to 100"},
      {R"({"name":"x","condition":"ping_fail","threshold":2.5,"ping_task":1})",
       "threshold of ping_fail is a whole number of probes"},
      {R"({"name":"x","condition":"ping_latency","threshold":100})", "ping_task must be a ping task id"},
      {R"({"name":"x","condition":"version"})", "version is required (1 to 64 printable bytes)"},
      {R"({"name":"x","condition":"cpu","threshold":1,"select":"hosts","hosts":[]})",
       "hosts must be a list of 1 to 1000 host ids"},
      {R"({"name":"x","condition":"cpu","threshold":1,"select":"tag","tag":"a b"})",
       "tag must be 1 to 64 letters, digits, '-', '_', '.' or ':'"},
      {R"({"name":"x","condition":"cpu","threshold":1,"severity":"fatal"})",
       "severity must be info, warning or critical"},
      {R"({"name":"x","condition":"cpu","threshold":1,"repeat":5})",
       "repeat must be 0 (never) or 60 to 2592000 seconds"},
      {R"({"name":"x","condition":"cpu","threshold":1,"duration":-1})",
       "duration must be a whole number from 0 to 604800"},
      {R"({"name":"x","condition":"cpu","threshold":1,"channels":[0]})",
       "channels must be a list of channel ids"},
  };
  for (const Case& c : cases) {
    Result<Rule> rule = ParseRule(json::parse(c.body));
    // Looks at the first character to see whether an error is expected; comparing the pointer with
    // "" would not compare the text.
    if (*c.error == '\0') {
      ASSERT_TRUE(rule.ok()) << c.body << ": " << rule.error().message();
      // What the store keeps reads back as the same rule.
      Result<Rule> again = ParseRule(RuleJson(*rule));
      ASSERT_TRUE(again.ok()) << c.body;
      // Compares the JSON of both rules, so whatever the first parse filled in must be written out
      // by RuleJson, accepted again and left unchanged by the second parse.
      EXPECT_EQ(RuleJson(*again), RuleJson(*rule)) << c.body;
    } else {
      ASSERT_FALSE(rule.ok()) << c.body;
      // The whole message is compared because the operator reads it; a change of wording has to be
      // made here too.
      EXPECT_EQ(rule.error().message(), c.error) << c.body;
    }
  }
}

TEST(AlertRuleTest, ReportFigures) {
  json report = Report(42, 91, 700, 400);
  // The report's default swap total of 0 gives no percentage, so this case needs a swap of its
  // own: 50 of 200 is 25 %.
  report["swap"] = {{"total", 200}, {"used", 50}};
  const Figures f = FiguresOf(report);
  struct Case {
    const char* body;
    std::optional<double> value;
  };
  // Each condition picks its own figure out of the one report. Traffic without a direction is the
  // sum of both totals, 700 + 400 = 1100, and with "down" only the 400; load takes the one-minute
  // value, 0.5.
  const Case cases[] = {
      {R"({"name":"x","condition":"cpu","threshold":1})", 42},
      {R"({"name":"x","condition":"disk","threshold":1})", 91},
      {R"({"name":"x","condition":"memory","threshold":1})", 10},
      {R"({"name":"x","condition":"swap","threshold":1})", 25},
      {R"({"name":"x","condition":"load","threshold":1})", 0.5},
      {R"({"name":"x","condition":"upload","threshold":1})", 10},
      {R"({"name":"x","condition":"download","threshold":1})", 20},
      {R"({"name":"x","condition":"traffic","threshold":1})", 1100},
      {R"({"name":"x","condition":"traffic","threshold":1,"direction":"down"})", 400},
      {R"({"name":"x","condition":"tcp","threshold":1})", 5},
      {R"({"name":"x","condition":"udp","threshold":1})", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportValue(MustParse(json::parse(c.body)), f), c.value) << c.body;
  }
  // No swap at all is no percentage, not 0 % or a division by zero.
  EXPECT_EQ(FiguresOf(Report(1)).swap, std::nullopt);
  // A cpu entry that is a string and not an object counts as no figure; reading it must not throw.
  EXPECT_EQ(FiguresOf(json{{"cpu", "high"}}).cpu, std::nullopt);
}

// Follows one alert second by second. Reports arrive at T0+1 s, +2 s and so on, since t is
// advanced before each call, and the duration of 3 s applies to firing and to clearing alike.
TEST_F(AlertsTest, FiresOnceAfterTheDurationAndResolvesOnceAfterItClears) {
  const int64_t rule = Add({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 90},
                            {"duration", 3}, {"channels", {7, 8}}});
  Millis t = kT0;
  // Flapping shorter than the duration is no alert.
  for (double cpu : {95.0, 96.0, 50.0, 97.0, 20.0}) engine_->OnReport("uuid-web", Report(cpu), t += kSecond);
  // The longest run above 90 here is 95, 96, which spans one second; the 50 and the 20 each end a
  // run.
  EXPECT_TRUE(notifier_.sent().empty());
  EXPECT_TRUE(Open().empty());

  // These arrive at +6, +7 and +8 s, so the condition has held since +6 s.
  for (int i = 0; i < 3; ++i) engine_->OnReport("uuid-web", Report(99), t += kSecond);
  EXPECT_TRUE(notifier_.sent().empty()) << "pending for 2 s of 3";
  ASSERT_EQ(engine_->States(t).size(), 1u);
  EXPECT_EQ(engine_->States(t)[0].state, State::kPending);
  // At +9 s the condition has held for 3 s and the alert fires. The value 98 differs from its
  // neighbours, so the checks below can tell which report was taken.
  engine_->OnReport("uuid-web", Report(98), t += kSecond);
  // Five more reports over the threshold must add nothing: a firing alert without a repeat
  // interval is announced once.
  for (int i = 0; i < 5; ++i) engine_->OnReport("uuid-web", Report(99), t += kSecond);
  ASSERT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  const Notification fired = notifier_.sent()[0].n;
  EXPECT_EQ(notifier_.sent()[0].channels, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(fired.rule_id, rule);
  EXPECT_EQ(fired.host_name, "web");
  EXPECT_EQ(fired.condition, "cpu above 90 % for 3 s");
  EXPECT_EQ(fired.value, 98);
  // The start is the moment of firing, +9 s, and not +6 s, when the condition first held.
  EXPECT_EQ(fired.started_at, kT0 + 9 * kSecond);
  ASSERT_EQ(Open().size(), 1u);
  EXPECT_EQ(Open()[0].id, fired.alert_event_id);
  // The store records that the notification went out; AFailedEnqueueIsSentAgainOnce shows the same
  // flag staying false after a failed one.
  EXPECT_TRUE(Open()[0].notified);

  // Clearing for less than the duration keeps it firing.
  engine_->OnReport("uuid-web", Report(10), t += kSecond);
  engine_->OnReport("uuid-web", Report(10), t += kSecond);
  // One high report at +17 s starts the clearing time over, so the low ones at +15 and +16 s no
  // longer count.
  engine_->OnReport("uuid-web", Report(99), t += kSecond);
  // Low at +18, +19 and +20 s is clear for 2 s only, so the alert still fires; the report at +21 s
  // completes the 3 s.
  for (int i = 0; i < 3; ++i) engine_->OnReport("uuid-web", Report(10), t += kSecond);
  EXPECT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  engine_->OnReport("uuid-web", Report(10), t += kSecond);  // clear for 3 s
  for (int i = 0; i < 5; ++i) engine_->OnReport("uuid-web", Report(10), t += kSecond);
  ASSERT_EQ(notifier_.kinds(), (std::vector<Kind>{Kind::kFiring, Kind::kResolved}));
  const Notification resolved = notifier_.sent()[1].n;
  EXPECT_EQ(resolved.alert_event_id, fired.alert_event_id);
  // The resolve notification carries the value that cleared the alert, 10, while started_at and
  // the event id stay those of the firing.
  EXPECT_EQ(resolved.value, 10);
  EXPECT_EQ(resolved.started_at, fired.started_at);
  EXPECT_EQ(resolved.resolved_at, kT0 + 21 * kSecond);
  EXPECT_TRUE(Open().empty());
  Result<std::vector<store::AlertEvent>> history = store_->AlertHistory(10, 0, "");
  ASSERT_TRUE(history.ok() && history->size() == 1);
  EXPECT_EQ((*history)[0].resolved_at, kT0 + 21 * kSecond);
  // The history keeps the value at firing, 98, and not the 10 that resolved it.
  EXPECT_EQ((*history)[0].value, 98);
  // The other host and the other rule kinds saw nothing.
  EXPECT_EQ(engine_->FiringCount("uuid-db"), 0u);
}

// Runs the same fire and resolve twice, without and with a base URL, on engines of its own. The
// fixture's engine shares the store but gets no input here.
TEST_F(AlertsTest, NotificationsLinkToTheHostPageOnlyUnderAPublicUrl) {
  for (const std::string base : {"", "https://dash.example/vorlix"}) {
    SCOPED_TRACE(base);
    // Declared before the engine that refers to it, so it is destroyed after it.
    FakeNotifier notifier;
    EngineOptions options;
    options.base_url = base;
    Engine engine(*store_, notifier, options);
    ASSERT_FALSE(engine.Load(kT0));
    // The length of the base goes into the rule name, so the two rounds use different names.
    // Without a duration one report is enough to fire and one to resolve.
    Result<Rule> rule = engine.AddRule(MustParse({{"name", "busy " + std::to_string(base.size())},
                                                  {"condition", "cpu"}, {"threshold", 90},
                                                  {"channels", {1}}}),
                                       kT0);
    ASSERT_TRUE(rule.ok());
    engine.OnReport("uuid-web", Report(99), kT0 + kSecond);
    engine.OnReport("uuid-web", Report(10), kT0 + 2 * kSecond);
    ASSERT_EQ(notifier.kinds(), (std::vector<Kind>{Kind::kFiring, Kind::kResolved}));
    for (const FakeNotifier::Sent& sent : notifier.sent()) {
      EXPECT_EQ(sent.n.url, base.empty() ? "" : base + "/#/hosts/uuid-web");
    }
    // The next round's engine loads its rules from the same store, so the rule is removed here to
    // let it start without this one.
    ASSERT_FALSE(engine.RemoveRule(rule->id, kT0 + 3 * kSecond));
  }
}

// A firing alert lives in the store as an open event. Load has to take it up as already announced,
// under its old id, or the next report would open a second one.
TEST_F(AlertsTest, ARestartNeitherRepeatsNorLosesAFiringAlert) {
  Add({{"name", "disk full"}, {"condition", "disk"}, {"threshold", 80}, {"channels", {1}}});
  engine_->OnReport("uuid-web", Report(1, 95), kT0 + kSecond);
  ASSERT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  const int64_t event = notifier_.sent()[0].n.alert_event_id;

  Restart(kT0 + 10 * kSecond);
  // Counted before any report has arrived, so the firing state can only have come from Load.
  EXPECT_EQ(engine_->FiringCount("uuid-web"), 1u);
  // Still above 80, and then a tick: neither an input nor the timer may announce the alert again.
  engine_->OnReport("uuid-web", Report(1, 96), kT0 + 11 * kSecond);
  engine_->Tick(kT0 + 12 * kSecond);
  EXPECT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring}) << "fired again after a restart";
  engine_->OnReport("uuid-web", Report(1, 20), kT0 + 13 * kSecond);
  ASSERT_EQ(notifier_.kinds(), (std::vector<Kind>{Kind::kFiring, Kind::kResolved}));
  // The resolve belongs to the event opened before the restart, so whoever receives it can match
  // the pair.
  EXPECT_EQ(notifier_.sent()[1].n.alert_event_id, event);

  // A new firing after a restart never reuses an earlier event's id.
  Restart(kT0 + 20 * kSecond);
  engine_->OnReport("uuid-web", Report(1, 99), kT0 + 21 * kSecond);
  ASSERT_EQ(notifier_.sent().size(), 3u);
  // Ids keep growing across restarts even when the earlier event is already closed.
  EXPECT_GT(notifier_.sent()[2].n.alert_event_id, event);
}

// No input arrives for a host that is gone, so only Tick can raise this alert. The threshold is
// the number of seconds since the last report and must be exceeded.
TEST_F(AlertsTest, OfflineFiresFromTheTickAndResolvesWhenTheHostReports) {
  Add({{"name", "gone"}, {"condition", "offline"}, {"threshold", 30}, {"select", "hosts"},
       {"hosts", {"uuid-web"}}, {"channels", {1}}});
  // Never seen: no alert; the other host is not selected.
  engine_->Tick(kT0 + 100 * kSecond);
  EXPECT_TRUE(notifier_.sent().empty());
  engine_->OnReport("uuid-web", Report(1), kT0 + 100 * kSecond);
  // The second host reports once and then falls silent as well, which shows that the later alert
  // is limited to the selected host.
  engine_->OnReport("uuid-db", Report(1), kT0 + 100 * kSecond);
  engine_->Tick(kT0 + 130 * kSecond);
  EXPECT_TRUE(notifier_.sent().empty()) << "30 s is not more than 30 s";
  engine_->Tick(kT0 + 131 * kSecond);
  ASSERT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  EXPECT_EQ(notifier_.sent()[0].n.host_uuid, "uuid-web");
  // The value is the silence in seconds: 131 - 100 = 31.
  EXPECT_EQ(notifier_.sent()[0].n.value, 31);

  // Across a restart the firing alert keeps counting from the host's own
  // report; it resolves when the host is back.
  ASSERT_FALSE(store_->AddReports({{"uuid-web", kT0 + 100 * kSecond, {}}}));
  // By now the host has been silent for 100 s, far over the threshold, and the alert was announced
  // before the restart; the tick that follows must not announce it again.
  Restart(kT0 + 200 * kSecond);
  engine_->Tick(kT0 + 201 * kSecond);
  EXPECT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  // The report resolves the alert by itself; no tick is needed for that.
  engine_->OnReport("uuid-web", Report(1), kT0 + 202 * kSecond);
  EXPECT_EQ(notifier_.kinds(), (std::vector<Kind>{Kind::kFiring, Kind::kResolved}));
}

// Both stored reports are an hour old when the engine starts, but nobody was there to receive
// newer ones. Counting from those times would raise an alert for every host on the first tick.
TEST_F(AlertsTest, ADashboardDownTimeIsNoOfflineHost) {
  Add({{"name", "gone"}, {"condition", "offline"}, {"threshold", 30}, {"channels", {1}}});
  ASSERT_FALSE(store_->AddReports({{"uuid-web", kT0, {}}, {"uuid-db", kT0, {}}}));
  // Down for an hour: the hosts get their 30 s from the restart on.
  Restart(kT0 + 3600 * kSecond);
  // Ten seconds after the restart, well inside the 30 s that both hosts are given.
  engine_->Tick(kT0 + 3610 * kSecond);
  EXPECT_TRUE(notifier_.sent().empty());
  engine_->OnReport("uuid-db", Report(1), kT0 + 3611 * kSecond);
  // The silent host is now 31 s past the restart and fires; the one that reported at +3611 s is
  // only 20 s old and does not.
  engine_->Tick(kT0 + 3631 * kSecond);
  ASSERT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  EXPECT_EQ(notifier_.sent()[0].n.host_name, "web");
}

// A silence holds back the notification and not the alert: the state machine goes on, and what is
// still firing at the end of the window is announced then.
TEST_F(AlertsTest, SilencedAlertsNotifyWhenTheSilenceEnds) {
  const int64_t rule = Add({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 90},
                            {"channels", {1}}});
  store::Silence silence;
  silence.rule_id = rule;
  silence.host_uuid = "uuid-web";
  silence.starts_at = kT0;
  silence.ends_at = kT0 + 60 * kSecond;
  silence.reason = "upgrade";
  ASSERT_TRUE(engine_->AddSilence(silence).ok());

  engine_->OnReport("uuid-web", Report(99), kT0 + kSecond);
  engine_->OnReport("uuid-db", Report(99), kT0 + kSecond);
  ASSERT_EQ(notifier_.sent().size(), 1u) << "only the host outside the silence";
  EXPECT_EQ(notifier_.sent()[0].n.host_uuid, "uuid-db");
  EXPECT_EQ(engine_->FiringCount("uuid-web"), 1u) << "silenced, still firing";
  engine_->Tick(kT0 + 59 * kSecond);
  EXPECT_EQ(notifier_.sent().size(), 1u);
  // The end of the window is exclusive: at +59 s the notification is still held back, at exactly
  // +60 s it goes out.
  engine_->Tick(kT0 + 60 * kSecond);
  ASSERT_EQ(notifier_.sent().size(), 2u);
  EXPECT_EQ(notifier_.sent()[1].n.host_uuid, "uuid-web");
  EXPECT_EQ(notifier_.sent()[1].n.kind, Kind::kFiring);

  // One that fired and resolved inside a silence says nothing at all.
  silence.host_uuid = "";
  silence.starts_at = kT0 + 100 * kSecond;
  silence.ends_at = kT0 + 200 * kSecond;
  ASSERT_TRUE(engine_->AddSilence(silence).ok());
  engine_->OnReport("uuid-web", Report(1), kT0 + 90 * kSecond);
  // Both alerts clear at +90 s, between the two windows, so whatever is sent for them is already
  // in the count taken next.
  engine_->OnReport("uuid-db", Report(1), kT0 + 90 * kSecond);
  const size_t before = notifier_.sent().size();
  engine_->OnReport("uuid-web", Report(99), kT0 + 110 * kSecond);
  engine_->OnReport("uuid-web", Report(1), kT0 + 120 * kSecond);
  // Well after the second window has ended there is nothing left to announce, because the alert
  // has resolved by itself inside it.
  engine_->Tick(kT0 + 300 * kSecond);
  EXPECT_EQ(notifier_.sent().size(), before);
}

// Checks the window arithmetic without an engine: a time is reduced to its offset within the
// period and then compared with the window's length.
TEST(AlertSilenceTest, RepeatedWindows) {
  constexpr Millis kDay = 24 * 3600 * kSecond;
  store::Silence daily;
  daily.starts_at = kT0;
  daily.ends_at = kT0 + 3600 * kSecond;  // an hour every day
  daily.repeat = "daily";
  daily.until = kT0 + 10 * kDay;
  // Keeps the far "until" of the daily silence but drops the repetition, so the window must apply
  // once and not again a day later.
  store::Silence one_rule = daily;
  one_rule.repeat = "";
  one_rule.rule_id = 5;
  struct Case {
    const store::Silence* silence;
    int64_t rule;
    Millis at;
    bool covered;
  };
  // Both edges are tried to the millisecond: the start is inside, the end outside. Three days and
  // 1800 s is 1800 s into that day's hour, hence covered; 7200 s is past it. Ten days and 1 ms
  // would be inside the hour, so only "until" excludes it.
  const Case cases[] = {
      {&daily, 1, kT0 - 1, false},
      {&daily, 1, kT0, true},
      {&daily, 1, kT0 + 3600 * kSecond - 1, true},
      {&daily, 1, kT0 + 3600 * kSecond, false},
      {&daily, 1, kT0 + 3 * kDay + 1800 * kSecond, true},
      {&daily, 1, kT0 + 3 * kDay + 7200 * kSecond, false},
      {&daily, 1, kT0 + 10 * kDay + 1, false},  // past "until"
      {&one_rule, 5, kT0 + 10, true},
      {&one_rule, 6, kT0 + 10, false},
      {&one_rule, 5, kT0 + kDay, false},  // not repeated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SilenceCovers(*c.silence, c.rule, "h", c.at), c.covered)
        << "rule " << c.rule << " at T0+" << (c.at - kT0);
  }
  // A window of exactly one day repeated daily is refused, since each one would run straight into
  // the next and the silence would have no gap.
  Result<store::Silence> parsed =
      ParseSilence(json{{"starts_at", kT0}, {"ends_at", kT0 + kDay}, {"repeat", "daily"}}, kT0);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "a repeated window must be shorter than its period");
}

TEST_F(AlertsTest, TagRulesSelectOnlyTaggedHostsAndEndWithTheTag) {
  Add({{"name", "busy web"}, {"condition", "cpu"}, {"threshold", 90}, {"select", "tag"},
       {"tag", "web"}, {"channels", {1}}});
  // The rule exists before the host gets its tag, so changing the tags has to bring the host under
  // rules already loaded.
  ASSERT_FALSE(engine_->SetHostTags("uuid-web", {"web", "eu"}));
  engine_->OnReport("uuid-web", Report(99), kT0 + kSecond);
  engine_->OnReport("uuid-db", Report(99), kT0 + kSecond);
  ASSERT_EQ(notifier_.sent().size(), 1u);
  EXPECT_EQ(notifier_.sent()[0].n.host_uuid, "uuid-web");

  // This rule is never added. Preview evaluates it against the last value the engine has for each
  // selected host, so 99 over the threshold of 50 gives "holds" as true.
  Rule probe = MustParse({{"name", "p"}, {"condition", "cpu"}, {"threshold", 50},
                          {"select", "tag"}, {"tag", "web"}});
  EXPECT_EQ(engine_->Preview(probe, kT0 + kSecond),
            json::parse(R"([{"host":"uuid-web","name":"web","value":99,"holds":true}])"));

  // Untagged: the alert closes (no resolve notification: the operator did it).
  ASSERT_FALSE(engine_->SetHostTags("uuid-web", {"eu"}));
  EXPECT_EQ(engine_->FiringCount("uuid-web"), 0u);
  EXPECT_TRUE(Open().empty());
  engine_->OnReport("uuid-web", Report(99), kT0 + 2 * kSecond);
  // The report over the threshold changes nothing now, because the rule no longer selects this
  // host.
  EXPECT_EQ(notifier_.sent().size(), 1u);
  EXPECT_TRUE(engine_->SetHostTags("uuid-nope", {"x"}).Is(store::kNotFound));
}

// A transition that cannot be queued stays owed: the engine logs the error and tries again on a
// tick until the notifier accepts it.
TEST_F(AlertsTest, AFailedEnqueueIsSentAgainOnce) {
  Add({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 90}, {"channels", {1}}});
  notifier_.FailNext(1);
  engine_->OnReport("uuid-web", Report(99), kT0 + kSecond);
  EXPECT_TRUE(notifier_.sent().empty());
  // The alert is open in the store although nobody was told, so the debt is on record there.
  EXPECT_FALSE(Open()[0].notified);
  engine_->Tick(kT0 + 2 * kSecond);
  // The first tick delivers; the second shows that a delivered notification is not sent again.
  engine_->Tick(kT0 + 3 * kSecond);
  EXPECT_EQ(notifier_.kinds(), std::vector<Kind>{Kind::kFiring});
  // The same for the resolve. The alert is over by then, so its notification has to be remembered
  // past the end of the firing state.
  notifier_.FailNext(1);
  engine_->OnReport("uuid-web", Report(1), kT0 + 4 * kSecond);
  engine_->Tick(kT0 + 5 * kSecond);
  engine_->Tick(kT0 + 6 * kSecond);
  EXPECT_EQ(notifier_.kinds(), (std::vector<Kind>{Kind::kFiring, Kind::kResolved}));
  EXPECT_TRUE(log_.contains("[ERROR] dashboard: alerts: notification: queue unavailable"));
}

// The interval counts from the firing at T0: reminders are due at 60 and 120 s, and the next at
// 180 s lies beyond the 130 s ticked here.
TEST_F(AlertsTest, RemindersFollowTheRepeatInterval) {
  Add({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 90}, {"repeat", 60},
       {"channels", {1}}});
  engine_->OnReport("uuid-web", Report(99), kT0);
  // One tick for each second; a reminder sent too early or twice would change the list of kinds
  // below.
  for (Millis s = 1; s <= 130; ++s) engine_->Tick(kT0 + s * kSecond);
  EXPECT_EQ(notifier_.kinds(),
            (std::vector<Kind>{Kind::kFiring, Kind::kReminder, Kind::kReminder}));
  EXPECT_EQ(notifier_.sent()[1].n.time, kT0 + 60 * kSecond);
}

// Two rules watch the same ping task, one counting lost probes in a row, the other looking at the
// latency. A result of -1 is a lost probe.
TEST_F(AlertsTest, PingFailuresInARowAndLatency) {
  const int64_t task = *store_->AddPingTask({0, "gw", "tcp", "127.0.0.1:1", 60, {}, kT0});
  Add({{"name", "down"}, {"condition", "ping_fail"}, {"threshold", 3}, {"ping_task", task},
       {"channels", {1}}});
  Add({{"name", "slow"}, {"condition", "ping_latency"}, {"threshold", 100}, {"ping_task", task},
       {"channels", {2}}});
  Millis t = kT0;
  // The 20 in the middle resets the count, so the run stands at two at the end and not at four.
  for (int64_t v : {-1, -1, 20, -1, -1}) engine_->OnPingResult("uuid-web", task, v, t += kSecond);
  EXPECT_TRUE(notifier_.sent().empty()) << "never three in a row";
  // Would be the third failure in a row if the results were not counted for each task separately.
  engine_->OnPingResult("uuid-web", task + 1, -1, t += kSecond);  // another task
  EXPECT_TRUE(notifier_.sent().empty());
  engine_->OnPingResult("uuid-web", task, -1, t += kSecond);
  ASSERT_EQ(notifier_.sent().size(), 1u);
  EXPECT_EQ(notifier_.sent()[0].n.rule_name, "down");
  // The value of this condition is the length of the run, here exactly the threshold: ping_fail
  // fires on reaching it.
  EXPECT_EQ(notifier_.sent()[0].n.value, 3);
  // A slow answer does two things at once: it ends the run of failures, which resolves "down", and
  // at 250 it is above 100, which fires "slow". The resolve comes first.
  engine_->OnPingResult("uuid-web", task, 250, t += kSecond);
  ASSERT_EQ(notifier_.sent().size(), 3u);
  EXPECT_EQ(notifier_.sent()[1].n.kind, Kind::kResolved);
  EXPECT_EQ(notifier_.sent()[2].n.rule_name, "slow");
}

TEST_F(AlertsTest, VersionAndTrafficRules) {
  Add({{"name", "old agent"}, {"condition", "version"}, {"version", "1.5.11"}, {"channels", {1}}});
  Add({{"name", "quota"}, {"condition", "traffic"}, {"threshold", 1000}, {"channels", {1}}});
  // This host reports the very version the rule names and stays quiet; only the one on 1.5.10
  // fires. The check runs on basic info and needs no report.
  engine_->OnBasicInfo("uuid-web", {{"version", "1.5.11"}}, kT0);
  engine_->OnBasicInfo("uuid-db", {{"version", "1.5.10"}}, kT0);
  ASSERT_EQ(notifier_.sent().size(), 1u);
  EXPECT_EQ(notifier_.sent()[0].n.host_uuid, "uuid-db");
  // The quota takes both directions together: 600 + 400 is exactly 1000 and does not fire, one
  // byte more does.
  engine_->OnReport("uuid-web", Report(1, 10, 600, 400), kT0 + kSecond);
  EXPECT_EQ(notifier_.sent().size(), 1u) << "1000 B is not above the quota";
  engine_->OnReport("uuid-web", Report(1, 10, 601, 400), kT0 + 2 * kSecond);
  ASSERT_EQ(notifier_.sent().size(), 2u);
  EXPECT_EQ(notifier_.sent()[1].n.value, 1001);
  // The monthly reset brings the totals down: resolved.
  engine_->OnReport("uuid-web", Report(1, 10, 5, 5), kT0 + 3 * kSecond);
  EXPECT_EQ(notifier_.kinds().back(), Kind::kResolved);
}

TEST_F(AlertsTest, RuleChangesAndRemovalCloseWhatNoLongerApplies) {
  const int64_t rule = Add({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 90},
                            {"channels", {1}}});
  engine_->OnReport("uuid-web", Report(99), kT0);
  engine_->OnReport("uuid-db", Report(99), kT0);
  ASSERT_EQ(Open().size(), 2u);
  Rule narrowed = MustParse({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 90},
                             {"select", "hosts"}, {"hosts", {"uuid-db"}}, {"channels", {1}}});
  // The parsed body has no id; this makes UpdateRule replace the existing rule.
  narrowed.id = rule;
  ASSERT_TRUE(engine_->UpdateRule(narrowed, kT0 + kSecond).ok());
  // The update closes the open event of the host that is no longer selected and leaves the other
  // one firing without interruption.
  ASSERT_EQ(Open().size(), 1u);
  EXPECT_EQ(Open()[0].host_uuid, "uuid-db");
  ASSERT_FALSE(engine_->RemoveRule(rule, kT0 + 2 * kSecond));
  EXPECT_TRUE(Open().empty());
  EXPECT_TRUE(engine_->States(kT0 + 2 * kSecond).empty());
  EXPECT_TRUE(engine_->RemoveRule(rule, kT0).Is(store::kNotFound));
  // The history stays, under the rule's name.
  Result<std::vector<store::AlertEvent>> history = store_->AlertHistory(10, 0, "");
  ASSERT_TRUE(history.ok());
  // One event was closed by the update and one by the removal; deleting the rule deletes neither.
  EXPECT_EQ(history->size(), 2u);
}


// Reports from several threads, the tick's own thread and rule, tag and
// silence changes at once: each alert event is announced at most once and
// resolved at most once, after its firing.
TEST_F(AlertsTest, ConcurrentInputsKeepOneNotificationPerTransition) {
  Add({{"name", "busy"}, {"condition", "cpu"}, {"threshold", 50}, {"channels", {1}}});
  const int64_t tagged = Add({{"name", "tagged"}, {"condition", "disk"}, {"threshold", 50},
                              {"select", "tag"}, {"tag", "t"}, {"channels", {2}}});
  // Starts the engine's own tick thread, which from here on runs alongside the calls made below.
  ASSERT_FALSE(engine_->Start());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 400; ++i) {
        // Every third report is high and the rest are low. Without a duration each change of level
        // is a transition, so the alerts fire and resolve all through the run.
        const double v = (i + t) % 3 == 0 ? 99 : 1;
        // Threads 0 and 2 both report for the same host, so two of them compete over the same
        // alert state.
        engine_->OnReport(t % 2 == 0 ? "uuid-web" : "uuid-db", Report(v, v), kT0 + i * kSecond);
      }
    });
  }
  threads.emplace_back([this, tagged] {
    for (int i = 0; i < 100; ++i) {
      (void)engine_->SetHostTags("uuid-web", i % 2 == 0 ? std::vector<std::string>{"t"}
                                                         : std::vector<std::string>{});
      std::optional<Rule> rule = engine_->RuleById(tagged);
      if (rule) (void)engine_->UpdateRule(*rule, kT0 + i * kSecond);
      store::Silence s;
      s.host_uuid = "uuid-db";
      s.starts_at = kT0;
      // The extra millisecond keeps the end after the start when i % 7 is 0.
      s.ends_at = kT0 + (i % 7) * kSecond + 1;
      if (Result<store::Silence> added = engine_->AddSilence(s); added.ok() && i % 2 == 1) {
        (void)engine_->RemoveSilence(added->id);
      }
      (void)engine_->States(kT0);
      (void)engine_->Preview(*rule, kT0);
    }
  });
  for (std::thread& t : threads) t.join();
  // Stopped before the results are read, so that the tick thread cannot add to them.
  engine_->Stop();

  // Groups by event and keeps the order in which the notifications were accepted, which the check
  // for the first kind relies on.
  std::map<int64_t, std::vector<Kind>> by_event;
  for (const FakeNotifier::Sent& s : notifier_.sent()) by_event[s.n.alert_event_id].push_back(s.n.kind);
  // Without this the loop below would pass even if no alert had fired.
  EXPECT_FALSE(by_event.empty());
  for (const auto& [event, kinds] : by_event) {
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::kFiring), 1) << "event " << event;
    // None is allowed as well: an alert closed because its tag was taken away ends without a
    // resolve notification.
    EXPECT_LE(std::count(kinds.begin(), kinds.end(), Kind::kResolved), 1) << "event " << event;
    EXPECT_EQ(kinds.front(), Kind::kFiring) << "event " << event;
  }
}

}  // namespace
}  // namespace vorlix::dashboard::alerts
