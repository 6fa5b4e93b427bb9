// The notifier against real receivers on loopback: what arrives, how often,
// after failures and restarts, and what is recorded when it cannot arrive.
#include "dashboard/app/alerts/delivery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "dashboard/app/alerts/message.h"
#include "dashboard/notify/receiver.h"
#include "net/dns/helper_process.h"
#include "testing/log_capture.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using store::DeliveryRow;
using testing::Receiver;

// Fixed values throughout, times included, because one test compares the whole request body as
// text. A change here has to be made there as well.
Notification Firing(int64_t event_id) {
  Notification n;
  n.kind = Notification::Kind::kFiring;
  n.alert_event_id = event_id;
  n.rule_id = 7;
  n.rule_name = "cpu high";
  n.severity = "critical";
  n.host_uuid = "11111111-2222-3333-4444-555555555555";
  n.host_name = "web-1";
  n.condition = "cpu above 90 % for 5 min";
  n.value = 97.5;
  n.threshold = 90;
  n.unit = "%";
  n.started_at = 1700000000000;
  n.time = 1700000000000;
  return n;
}

// The end of the same alert: it keeps the event id and the start, and is set 600000 ms, ten
// minutes, later. Since both messages share the event id, the notifier has to tell them apart by
// kind when it drops repeats.
Notification Resolved(int64_t event_id) {
  Notification n = Firing(event_id);
  n.kind = Notification::Kind::kResolved;
  n.value = 12;
  n.resolved_at = 1700000600000;
  n.time = 1700000600000;
  return n;
}

// Polls every 10 ms until the condition holds or the time is up. The last check after the loop
// catches a condition that became true during the final sleep. The condition runs many times, so
// it should only look and change nothing.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Gives each test its own store and key file, but leaves starting the notifier to the test,
// because the options are handed over when it is built. A test that needs other options changes
// options_ before it calls StartDelivery.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> store = store::Store::Open(dir_.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    options_.policy.allow_loopback = true;
    // Short waits let a test see all six attempts in little time: even with 200 ms before each
    // retry, the five waits add up to one second, far below the 20 s that Eventually allows.
    options_.first_retry = 50ms;
    options_.max_retry = 200ms;
    options_.max_attempts = 6;
    options_.http_step_timeout = 2s;
    options_.smtp_step_timeout = 500ms;
  }
  void TearDown() override {
    // A test may have stopped and released the notifier itself, so the pointer can be null here.
    if (delivery_) delivery_->Stop();
  }

  void StartDelivery() {
    // The key file lies in the test's directory. A second call in the same test reads the same
    // key, so secrets sealed before a restart can still be opened.
    Result<SecretBox> box = SecretBox::FromKeyFile(dir_.file("secret.key"));
    ASSERT_TRUE(box.ok()) << box.error().message();
    delivery_ = std::make_unique<Delivery>(*store_, *box, options_);
    ASSERT_FALSE(delivery_->Start());
  }

  // Puts a channel into the store the way the API would, with checked settings, but without HTTP.
  // Fill needs the notifier to turn the settings into the row, so StartDelivery must come first.
  int64_t AddChannel(const std::string& name, const std::string& type, const json& settings) {
    Result<ChannelSettings> checked = CheckSettings(type, settings, {});
    EXPECT_TRUE(checked.ok()) << checked.error().message();
    store::ChannelRow row;
    row.name = name;
    row.type = type;
    // The function returns a value, so it cannot use ASSERT. After a failed check it goes on with
    // empty settings, and the test is already marked as failed.
    EXPECT_FALSE(delivery_->Fill(row, checked.ok() ? *checked : ChannelSettings{}));
    Result<int64_t> id = store_->AddChannel(row);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // 0 stands for a channel that could not be stored; the expectation above has reported it by
    // then.
    return id.ValueOr(0);
  }

  std::vector<DeliveryRow> DeliveriesOf(int64_t channel) {
    Result<std::vector<DeliveryRow>> rows = store_->Deliveries(100, channel, 0);
    EXPECT_TRUE(rows.ok());
    return rows.ValueOr({});
  }

  vorlix::testing::TempDir dir_;
  // The store is declared before the notifier, which refers to it, and is therefore destroyed
  // after it.
  std::unique_ptr<store::Store> store_;
  DeliveryOptions options_;
  std::unique_ptr<Delivery> delivery_;
};

TEST_F(DeliveryTest, FireAndResolveArriveOnceWithTheDocumentedBody) {
  Receiver receiver;
  StartDelivery();
  const int64_t hook = AddChannel("hook", "webhook",
                                  {{"url", receiver.url()}, {"headers", {{"X-Token", "s3cret"}}}});
  // Enqueue returns an error that tests false on success. It says only that the deliveries were
  // taken on, so arrival has to be waited for separately.
  ASSERT_FALSE(delivery_->Enqueue({hook}, Firing(41)));
  // The same event again (evaluation restarted, say) is not sent twice.
  ASSERT_FALSE(delivery_->Enqueue({hook, hook}, Firing(41)));
  // Same event id but another kind, so this one is no repeat and must go out, after the first.
  ASSERT_FALSE(delivery_->Enqueue({hook}, Resolved(41)));
  ASSERT_TRUE(receiver.WaitFor(2));
  // The receiver sees a request before the notifier has recorded the answer, so the rows need a
  // wait of their own.
  ASSERT_TRUE(Eventually([&] {
    for (const DeliveryRow& d : DeliveriesOf(hook)) {
      if (d.state != DeliveryRow::State::kDelivered) return false;
    }
    return true;
  }));
  std::this_thread::sleep_for(300ms);  // room for a wrong repeat to show
  const std::vector<testing::Received> got = receiver.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/hook");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(got[0].headers.at("x-token"), "s3cret");
  // Compared as text on purpose: receivers rely on this body, so the order of keys and the form of
  // numbers count as well. A missing link and a missing end are sent as null, not left out.
  EXPECT_EQ(got[0].body,
            R"({"version":1,"kind":"firing","alert_event_id":41,"rule_id":7,"rule":"cpu high",)"
            R"("severity":"critical","host":{"uuid":"11111111-2222-3333-4444-555555555555",)"
            R"("name":"web-1"},"condition":"cpu above 90 % for 5 min","value":97.5,)"
            R"("threshold":90,"unit":"%","started_at":1700000000000,"resolved_at":null,)"
            R"("time":1700000000000,"url":null,"title":"[CRITICAL] cpu high on web-1",)"
            R"("message":"[CRITICAL] cpu high on web-1\ncpu above 90 % for 5 min: 97.5 % )"
            R"((threshold 90 %)\nSince 2023-11-14T22:13:20Z"})");
  const json resolved = json::parse(got[1].body);
  EXPECT_EQ(resolved["kind"], "resolved");
  EXPECT_EQ(resolved["resolved_at"], 1700000600000);
  EXPECT_EQ(resolved["value"], 12);
  const std::vector<DeliveryRow> rows = DeliveriesOf(hook);
  ASSERT_EQ(rows.size(), 2u);
  // One attempt for each row, so the repeats above did not add to the count of a delivery already
  // made.
  for (const DeliveryRow& d : rows) {
    EXPECT_EQ(d.attempts, 1);
    EXPECT_GT(d.delivered_at, 0);
    EXPECT_EQ(d.last_error, "");
  }
}

TEST_F(DeliveryTest, AnswersOf500AreRetriedUntilItArrivesOnce) {
  // The callback gets the number of the request, counted from 0. Requests 0, 1 and 2 are answered
  // with 500 and request 3 with 200, which makes four attempts, within the limit of six.
  Receiver receiver([](size_t n) { return n < 3 ? 500 : 200; });
  StartDelivery();
  const int64_t hook = AddChannel("hook", "webhook", {{"url", receiver.url()}});
  ASSERT_FALSE(delivery_->Enqueue({hook}, Firing(1)));
  ASSERT_TRUE(Eventually([&] {
    const auto rows = DeliveriesOf(hook);
    return rows.size() == 1 && rows[0].state == DeliveryRow::State::kDelivered;
  }));
  const DeliveryRow row = DeliveriesOf(hook)[0];
  EXPECT_EQ(row.attempts, 4);
  // Success clears the error the earlier attempts left on the row, and the same must hold for the
  // channel below.
  EXPECT_EQ(row.last_error, "");
  const std::vector<testing::Received> got = receiver.requests();
  ASSERT_EQ(got.size(), 4u);
  // Back-off: each wait at least as long as the one before.
  EXPECT_GE(got[2].at - got[1].at, 90ms);
  // A retry repeats the body of the first attempt byte for byte; the time in it is that of the
  // alert, not of the sending.
  for (const auto& r : got) EXPECT_EQ(r.body, got[0].body);
  Result<std::optional<store::ChannelRow>> channel = store_->ChannelById(hook);
  ASSERT_TRUE(channel.ok() && channel->has_value());
  EXPECT_EQ((*channel)->last_error, "");
  EXPECT_GT((*channel)->last_delivered_at, 0);
}

TEST_F(DeliveryTest, GivingUpKeepsTheLastErrorOnTheRecordAndTheChannel) {
  // Never succeeds, so the delivery must use up its attempts and end as failed, not stay pending
  // for good.
  Receiver receiver([](size_t) { return 503; });
  StartDelivery();
  // The path and query are there to show that neither gets into the error.
  const int64_t hook = AddChannel("hook", "webhook", {{"url", receiver.url("/x?token=abc")}});
  ASSERT_FALSE(delivery_->Enqueue({hook}, Firing(1)));
  ASSERT_TRUE(Eventually([&] {
    const auto rows = DeliveriesOf(hook);
    return rows.size() == 1 && rows[0].state == DeliveryRow::State::kFailed;
  }));
  const DeliveryRow row = DeliveriesOf(hook)[0];
  EXPECT_EQ(row.attempts, options_.max_attempts);
  // Only scheme, host and port identify the target in the error. The comparison is for equality,
  // so a path or query added to the text would fail.
  const std::string want = "POST http://127.0.0.1:" + std::to_string(receiver.port()) +
                           ": answered 503: try later";
  EXPECT_EQ(row.last_error, want);
  // The query (where tokens travel) is in no error text.
  EXPECT_EQ(row.last_error.find("token"), std::string::npos);
  Result<std::optional<store::ChannelRow>> channel = store_->ChannelById(hook);
  ASSERT_TRUE(channel.ok() && channel->has_value());
  // The channel carries the same text, so its owner sees the problem without searching the
  // deliveries.
  EXPECT_EQ((*channel)->last_error, want);
}

TEST_F(DeliveryTest, AHangingChannelDelaysNeitherEnqueueNorTheOthers) {
  Receiver silent({}, /*silent=*/true);
  Receiver fine;
  // A mail server that accepts and never greets.
  Receiver mute({}, /*silent=*/true);
  // Longer than the 1200 ms the good channel gets below. If that channel had to wait for the
  // silent webhook to time out, it would arrive too late and the test would notice.
  options_.http_step_timeout = 1500ms;
  StartDelivery();
  const int64_t stuck = AddChannel("stuck", "webhook", {{"url", silent.url()}});
  const int64_t mail = AddChannel("mail", "email",
                                  {{"host", "127.0.0.1"},
                                   {"port", mute.port()},
                                   {"security", "none"},
                                   {"from", "dash@example.com"},
                                   {"to", {"ops@example.com"}}});
  const int64_t good = AddChannel("good", "webhook", {{"url", fine.url()}});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(delivery_->Enqueue({stuck, mail, good}, Firing(5)));
  // One second is less than a single HTTP timeout, so Enqueue cannot have waited for the silent
  // receiver.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(fine.WaitFor(1, 1200ms)) << "the good channel waited for the hanging ones";
  // At least one attempt, not exactly one: retries go on in the background while the test polls.
  ASSERT_TRUE(Eventually([&] {
    const auto rows = DeliveriesOf(mail);
    return rows.size() == 1 && rows[0].attempts >= 1;
  }));
  // The error names the step that got no answer and the limit for it. Mail uses its own timeout,
  // 500 ms here, apart from the one for HTTP.
  EXPECT_EQ(DeliveriesOf(mail)[0].last_error,
            Format("SMTP 127.0.0.1:%d: greeting: no answer within 500 ms", mute.port()));
  ASSERT_TRUE(Eventually([&] {
    const auto rows = DeliveriesOf(stuck);
    return rows.size() == 1 && rows[0].attempts >= 1;
  }));
  EXPECT_EQ(DeliveriesOf(stuck)[0].last_error,
            Format("POST http://127.0.0.1:%d: reading the answer: no answer within 1500 ms",
                   silent.port()));
  EXPECT_EQ(DeliveriesOf(stuck)[0].state, DeliveryRow::State::kPending);  // retried later
}

TEST_F(DeliveryTest, RefusedTargetsAndBrokenTemplatesAreRecordedNotLost) {
  Receiver receiver;
  // Turns the fixture's setting around, so that the receiver on loopback becomes a forbidden
  // target.
  options_.policy.allow_loopback = false;
  StartDelivery();
  const int64_t local = AddChannel("local", "webhook", {{"url", receiver.url()}});
  // The same receiver by name. The policy has to look at the address the name resolves to, since
  // the name itself gives nothing to compare.
  const int64_t named = AddChannel("named", "webhook",
                                   {{"url", "http://localhost:" + std::to_string(receiver.port())}});
  // Saved through the store directly: a template the API would refuse.
  store::ChannelRow broken;
  broken.name = "broken";
  broken.type = "webhook";
  broken.settings_json = json{{"url", "http://192.0.2.1/"}, {"template", "{\"t\":\"{{nope}}\"}"},
                              {"content_type", "application/json"}}
                             .dump();
  Result<int64_t> broken_id = store_->AddChannel(broken);
  ASSERT_TRUE(broken_id.ok());
  ASSERT_FALSE(delivery_->Enqueue({local, named, *broken_id}, Firing(9)));
  // For the named channel only the start of the refusal is given, because the rest depends on
  // whether localhost resolves to an IPv4 or an IPv6 address. That is why the check below searches
  // for a part of the text.
  for (const auto& [id, want] : std::vector<std::pair<int64_t, std::string>>{
           {local, "POST http://127.0.0.1:" + std::to_string(receiver.port()) +
                       ": refused to connect to 127.0.0.1: 127.0.0.1 is a loopback, link-local "
                       "or unspecified address"},
           {named, "refused to connect to localhost: "},
           {*broken_id, "template: unknown field \"nope\""}}) {
    ASSERT_TRUE(Eventually([&] {
      const auto rows = DeliveriesOf(id);
      return rows.size() == 1 && rows[0].attempts >= 1;
    })) << want;
    const DeliveryRow row = DeliveriesOf(id)[0];
    EXPECT_NE(row.last_error.find(want), std::string::npos) << row.last_error;
    // A refusal or a broken template is handled like any failed attempt. The row stays, so the
    // delivery can still succeed if the settings are put right before the attempts run out.
    EXPECT_EQ(row.state, DeliveryRow::State::kPending) << "kept for a retry";
  }
  // Not even a connection was opened: the policy is applied before connecting, not after.
  EXPECT_EQ(receiver.connections(), 0u);
}

TEST_F(DeliveryTest, ARestartDeliversWhatWasQueuedAndNothingTwice) {
  Receiver receiver;
  StartDelivery();
  const int64_t hook = AddChannel("hook", "webhook", {{"url", receiver.url()}});
  ASSERT_FALSE(delivery_->Enqueue({hook}, Firing(1)));
  ASSERT_TRUE(receiver.WaitFor(1));
  // Waits for the record, not just for the request. Stopping between the two could leave the row
  // pending, and the restart would then rightly send it again.
  ASSERT_TRUE(Eventually([&] { return DeliveriesOf(hook)[0].state == DeliveryRow::State::kDelivered; }));
  delivery_->Stop();
  delivery_.reset();
  // Queued while no notifier runs: a row stored by a stopped one.
  {
    Result<SecretBox> box = SecretBox::FromKeyFile(dir_.file("secret.key"));
    ASSERT_TRUE(box.ok());
    // This notifier is never started, so Enqueue can only store rows, and nothing is sent until
    // the next one runs.
    Delivery stopped(*store_, *box, options_);
    ASSERT_FALSE(stopped.Enqueue({hook}, Resolved(1)));
    ASSERT_FALSE(stopped.Enqueue({hook}, Firing(1)));  // already delivered
  }
  StartDelivery();
  // The receiver lived through the restart and counts on from its first request, so 2 means one
  // new message.
  ASSERT_TRUE(receiver.WaitFor(2));
  // Time for a second copy of the delivered message to show up, if the restart had sent it again.
  std::this_thread::sleep_for(300ms);
  const auto got = receiver.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[1].body)["kind"], "resolved");
}

TEST_F(DeliveryTest, StopCutsAHangingAttemptShortWithoutCountingIt) {
  Receiver silent({}, /*silent=*/true);
  // With a limit of 60 s the attempt cannot end by its own timeout during the test. Only Stop can
  // end it within the 2 s allowed below.
  options_.http_step_timeout = 60s;
  StartDelivery();
  const int64_t stuck = AddChannel("stuck", "webhook", {{"url", silent.url()}});
  ASSERT_FALSE(delivery_->Enqueue({stuck}, Firing(1)));
  // Waits until the attempt is under way, so that Stop really interrupts one and does not merely
  // find an idle queue.
  ASSERT_TRUE(Eventually([&] { return silent.connections() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  delivery_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  const DeliveryRow row = DeliveriesOf(stuck)[0];
  // Shutting down says nothing about the channel, so the cut attempt does not use up one of its
  // tries, and the pending row goes out on the next start.
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.state, DeliveryRow::State::kPending);
}

TEST_F(DeliveryTest, UnknownAndDisabledChannels) {
  Receiver receiver;
  StartDelivery();
  const int64_t hook = AddChannel("hook", "webhook", {{"url", receiver.url()}});
  const int64_t off = AddChannel("off", "webhook", {{"url", receiver.url("/off")}});
  Result<std::optional<store::ChannelRow>> row = store_->ChannelById(off);
  ASSERT_TRUE(row.ok() && row->has_value());
  (*row)->enabled = false;
  // Switched off in the store directly, while the notifier is running. Enqueue must therefore go
  // by the stored state of the channel.
  ASSERT_FALSE(store_->UpdateChannel(**row));
  // Set up just before the call whose log line is wanted.
  vorlix::testing::LogCapture logs;
  // An unknown id is no error for the caller, and it must not keep the other channels from getting
  // the message.
  EXPECT_TRUE(delivery_->Enqueue({999, hook, off}, Firing(3)).ok());
  // Three ids go in and 1 is counted: 999 does not exist and the disabled channel is left out.
  // Only the unknown id is named in the line.
  EXPECT_TRUE(logs.contains(
      R"(dashboard: alert notification (firing) "cpu high" on host "web-1" for 1 channels)"
      R"( (no channel [999]: skipped))"));
  ASSERT_TRUE(receiver.WaitFor(1));
  // The disabled channel gets no row at all, so nothing is waiting to go out when it is switched
  // on again.
  EXPECT_TRUE(DeliveriesOf(off).empty());
  // A test goes out on a disabled channel too: that is how one checks it.
  Result<DeliveryRow> test = delivery_->SendTest(off, 10s);
  ASSERT_TRUE(test.ok()) << test.error().message();
  EXPECT_EQ(test->state, DeliveryRow::State::kDelivered);
  EXPECT_EQ(test->kind, "test");
}

// The sample host of a test has no page: the link is the dashboard's own
// address, or none, never a made-up one.
TEST_F(DeliveryTest, ATestLinksToThePublicUrlOrToNothing) {
  for (const std::string public_url : {"", "https://dash.example:8443/vorlix"}) {
    SCOPED_TRACE(public_url);
    Receiver receiver;
    options_.public_url = public_url;
    StartDelivery();
    // Both rounds use the same store, so the length of the address, 0 or 32, is added to keep the
    // channel names apart.
    const int64_t hook =
        AddChannel("hook" + std::to_string(public_url.size()), "webhook", {{"url", receiver.url()}});
    Result<DeliveryRow> test = delivery_->SendTest(hook, 10s);
    ASSERT_TRUE(test.ok()) << test.error().message();
    ASSERT_EQ(receiver.requests().size(), 1u);
    const json body = json::parse(receiver.requests()[0].body);
    // Without a public address the field is still in the body and holds null, which is not the
    // same as an empty text.
    EXPECT_EQ(body["url"], public_url.empty() ? json(nullptr) : json(public_url));
    EXPECT_EQ(body["message"].get<std::string>().find("dashboard.example"), std::string::npos);
    // The next round builds a new notifier with another address, so this one is stopped before its
    // options change.
    delivery_->Stop();
    delivery_.reset();
  }
}

TEST_F(DeliveryTest, AFailedTestIsTriedOnceAndAnsweredWithItsError) {
  Receiver receiver([](size_t) { return 500; });
  StartDelivery();
  const int64_t hook = AddChannel("hook", "webhook", {{"url", receiver.url()}});
  Result<DeliveryRow> test = delivery_->SendTest(hook, 10s);
  // A receiver that answers 500 is not an error of SendTest itself. The call succeeds, and the row
  // it returns tells what happened.
  ASSERT_TRUE(test.ok()) << test.error().message();
  EXPECT_EQ(test->state, DeliveryRow::State::kFailed);
  // A test is given up after one attempt although the options allow six, since someone is waiting
  // for the answer.
  EXPECT_EQ(test->attempts, 1);
  EXPECT_NE(test->last_error.find("answered 500"), std::string::npos) << test->last_error;
  // As long as the longest wait between retries, so a retry made by mistake would have reached the
  // receiver by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(json::parse(receiver.requests()[0].body)["kind"], "test");
}

}  // namespace
}  // namespace vorlix::dashboard::alerts
