/*
 * Records notifications as rows in the store and sends them from background threads. Enqueue and
 * SendTest write rows, the scheduler thread moves those that are due to queue_, and workers take
 * them out, make one attempt each through RunAttempt and write the outcome back. The store holds
 * the truth: queue_ and busy_channels_ only hand work between threads and can be dropped on a
 * stop. All threads share mu_ and one condition variable, so each wait tests its own condition and
 * every wake-up is a notify_all. mu_ is released during store calls and network I/O.
 */
#include "dashboard/app/alerts/delivery.h"

#include <pthread.h>

#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/alerts/message.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using store::DeliveryRow;
using store::Millis;

constexpr size_t kDuePerRound = 256;
// The scheduler looks at the store at least this often (pruning, rows
// added by another process).
constexpr auto kIdleWake = std::chrono::seconds(30);
constexpr auto kPruneEvery = std::chrono::hours(1);
constexpr size_t kMaxError = 1000;

Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Shorten(std::string text) {
  if (text.size() > kMaxError) text.resize(kMaxError);
  return text;
}

}  // namespace

Delivery::Delivery(store::Store& store, SecretBox box, DeliveryOptions options)
    : store_(store), box_(box), options_(std::move(options)) {}

Delivery::~Delivery() { Stop(); }

// The lock is held until all threads exist, and each thread takes mu_ before it works, so none
// runs on a half-started object. A second call does nothing; a call after Stop starts afresh.
Error Delivery::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Error();
  started_ = true;
  stopping_ = false;
  scheduler_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "notify-sched");
    SchedulerLoop();
  });
  for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "notify-send");
      WorkerLoop();
    });
  }
  return Error();
}

void Delivery::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    // Set together with the cancelling under one lock: RunAttempt tests stopping_ under mu_ before
    // it joins running_, so an attempt is either cancelled here or never begins.
    stopping_ = true;
    for (alerts::Attempt* a : running_) a->Cancel();
  }
  wake_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  std::lock_guard lock(mu_);
  // Rows dropped here are still pending in the store. Their channels must be freed too, or a later
  // Start would find them busy and never send to them.
  queue_.clear();
  busy_channels_.clear();
  started_ = false;
}

// Writes one row for each distinct channel that is enabled, or for a test any that exists, and
// leaves the sending to the threads. Only a store failure gives an error.
Error Delivery::Enqueue(const std::vector<int64_t>& channel_ids, const Notification& n) {
  Result<std::vector<store::ChannelRow>> channels = store_.Channels();
  if (!channels.ok()) return Error::Wrap("failed to queue a notification", channels.error());
  std::vector<std::string> unknown;
  std::vector<DeliveryRow> rows;
  const Millis now = NowMillis();
  // Serialized once, so the rows and their later retries carry the notification as it was now,
  // whatever changes in the rule or host.
  const std::string body = NotificationToJson(n).dump();
  std::set<int64_t> seen;
  for (int64_t id : channel_ids) {
    if (!seen.insert(id).second) continue;
    const auto it = std::find_if(channels->begin(), channels->end(),
                                 [id](const store::ChannelRow& c) { return c.id == id; });
    if (it == channels->end()) {
      unknown.push_back(std::to_string(id));
      continue;
    }
    if (!it->enabled && n.kind != Notification::Kind::kTest) continue;
    DeliveryRow row;
    row.channel_id = id;
    row.alert_event_id = n.alert_event_id;
    row.kind = std::string(KindName(n.kind));
    row.repeat_key = n.kind == Notification::Kind::kReminder ? n.time : 0;
    row.notification_json = body;
    row.next_attempt_at = now;
    row.created_at = now;
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) {
    Result<std::vector<int64_t>> added = store_.AddDeliveries(rows);
    if (!added.ok()) return Error::Wrap("failed to queue a notification", added.error());
    {
      // Set after the rows are stored and under mu_: the scheduler either sees it before it sleeps
      // or is woken, and its next read finds the rows.
      std::lock_guard lock(mu_);
      dirty_ = true;
    }
    wake_.notify_all();
  }
  // A rule may still name a channel removed since: it is skipped, as
  // evaluation must not retry what can never be delivered.
  if (n.kind != Notification::Kind::kTest) {
    log::Printf("dashboard: alert notification (%s) %q on host %q for %d channels%s", KindName(n.kind),
                n.rule_name, n.host_name, rows.size(),
                unknown.empty() ? std::string() : Format(" (no channel %s: skipped)", unknown));
  }
  return Error();
}

Result<DeliveryRow> Delivery::SendTest(int64_t channel_id, std::chrono::milliseconds wait) {
  const std::string what = Format("failed to test channel %d", channel_id);
  Notification n = SampleNotification();
  n.kind = Notification::Kind::kTest;
  n.alert_event_id = 0;
  n.rule_id = 0;
  // The sample host has no page: a test links to the dashboard, if known.
  n.url = options_.public_url;
  n.time = NowMillis();
  DeliveryRow row;
  row.channel_id = channel_id;
  // RunAttempt compares this text: it lets a disabled channel through and stops after one failure.
  row.kind = "test";
  row.notification_json = NotificationToJson(n).dump();
  row.next_attempt_at = n.time;
  row.created_at = n.time;
  Result<std::vector<int64_t>> added = store_.AddDeliveries({row});
  if (!added.ok()) return Error::Wrap(what, added.error());
  if (added->empty()) return Errorf("%s: not recorded", what);
  const int64_t id = added->front();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  dirty_ = true;
  wake_.notify_all();
  for (;;) {
    lock.unlock();
    Result<std::optional<DeliveryRow>> current = store_.DeliveryById(id);
    lock.lock();
    if (!current.ok()) return Error::Wrap(what, current.error());
    if (!current->has_value()) return Errorf("%s: the channel was removed", what);
    // A counted attempt is the sign that the test is over. wake_ also fires for other channels, so
    // the row is read again after a wake-up, and once more at the deadline.
    if ((*current)->attempts > 0 || stopping_ || std::chrono::steady_clock::now() >= deadline) {
      return **current;
    }
    const uint64_t seen = finished_;
    wake_.wait_until(lock, deadline, [&] { return finished_ != seen || stopping_; });
  }
}

Result<ChannelSettings> Delivery::SettingsOf(const store::ChannelRow& row) const {
  ChannelSettings settings;
  // With exceptions off, bad JSON parses to a discarded value, which is no object, so the one test
  // below catches both broken text and JSON of another type.
  settings.plain = json::parse(row.settings_json, nullptr, false);
  if (!settings.plain.is_object()) {
    return Errorf("channel %d: the stored settings are not a JSON object", row.id);
  }
  if (!row.secrets.empty()) {
    Result<std::string> opened = box_.Open(row.secrets);
    if (!opened.ok()) return Error::Wrap(Format("channel %d", row.id), opened.error());
    settings.secret = json::parse(*opened, nullptr, false);
    if (!settings.secret.is_object()) {
      return Errorf("channel %d: the stored secrets are not a JSON object", row.id);
    }
  }
  return settings;
}

Error Delivery::Fill(store::ChannelRow& row, const ChannelSettings& settings) const {
  row.settings_json = settings.plain.dump();
  // Cleared first, so a channel whose secrets were taken away keeps no old sealed text. If sealing
  // fails the row is already changed and must not be stored.
  row.secrets.clear();
  if (settings.secret.empty()) return Error();
  Result<std::string> sealed = box_.Seal(settings.secret.dump());
  if (!sealed.ok()) return sealed.error();
  row.secrets = std::move(*sealed);
  return Error();
}

Millis Delivery::Backoff(int64_t failures) const {
  // With the defaults, failure 1 waits 10 s, failure 2 waits 20 s, failure 9 waits 2560 s, and
  // failure 10 would give 5120 s but is cut to 3600 s. The loop stops at the limit, so a large
  // count cannot overflow.
  Millis wait = options_.first_retry.count();
  for (int64_t i = 1; i < failures && wait < options_.max_retry.count(); ++i) wait *= 2;
  return std::min<Millis>(wait, options_.max_retry.count());
}

void Delivery::SchedulerLoop() {
  auto next_prune = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Cleared before the store is read, so a row added during the read sets it again and the wait
    // below returns at once.
    dirty_ = false;
    // An attempt that ends while the store is read frees its channel: what
    // was read may then be stale (that row is done), so it is read again.
    const uint64_t finished_before = finished_;
    lock.unlock();
    const auto steady_now = std::chrono::steady_clock::now();
    if (steady_now >= next_prune) {
      next_prune = steady_now + kPruneEvery;
      if (Error err = store_.PruneDeliveries(NowMillis() - options_.keep.count())) {
        log::Println("[warn] dashboard:", err);
      }
    }
    const Millis now = NowMillis();
    Result<std::vector<DeliveryRow>> due = store_.DueDeliveries(now, kDuePerRound);
    Result<std::optional<Millis>> next = store_.NextDeliveryDue();
    lock.lock();
    if (!due.ok()) log::Println("[warn] dashboard:", due.error());
    if (!next.ok()) log::Println("[warn] dashboard:", next.error());
    bool handed = false;
    if (finished_ != finished_before) continue;
    if (due.ok()) {
      for (DeliveryRow& row : *due) {
        // Inserting the channel claims it until WorkerLoop erases it after the attempt. Just the
        // first due row of a channel is taken; its others stay in the store for a later round.
        if (!busy_channels_.insert(row.channel_id).second) continue;
        queue_.push_back(std::move(row));
        handed = true;
      }
    }
    if (handed) wake_.notify_all();
    auto wake_at = std::chrono::steady_clock::now() + kIdleWake;
    // Only a future time shortens the sleep. An overdue row whose channel is busy would put
    // wake_at in the past and make the loop spin.
    if (next.ok() && next->has_value() && **next > now) {
      wake_at = std::min(wake_at, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(**next - now));
    }
    // Rows due now whose channel is busy wait for that attempt (dirty_ is
    // set when it ends).
    wake_.wait_until(lock, wake_at, [&] { return stopping_ || dirty_; });
  }
}

void Delivery::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    DeliveryRow row = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    const int64_t channel = row.channel_id;
    RunAttempt(std::move(row));
    lock.lock();
    // Freed only after RunAttempt has returned, and so after it wrote the outcome; freed earlier,
    // the same row could be picked up again.
    busy_channels_.erase(channel);
    dirty_ = true;
    ++finished_;
    wake_.notify_all();
  }
}

void Delivery::RunAttempt(DeliveryRow row) {
  alerts::Attempt attempt;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The attempt lives on this stack, so it must leave running_ before the function returns; Stop
    // would otherwise cancel a dead object.
    running_.insert(&attempt);
  }
  Error err;
  // Read anew for each attempt, so changed settings also apply to rows queued before. What goes
  // wrong before the send counts as a failed attempt, just like a failed send.
  Result<std::optional<store::ChannelRow>> channel = store_.ChannelById(row.channel_id);
  if (!channel.ok()) {
    err = channel.error();
  } else if (!channel->has_value()) {
    err = Error::New("the channel was removed");
  } else if (!(*channel)->enabled && row.kind != "test") {
    err = Error::New("the channel is disabled");
  } else {
    const store::ChannelRow& c = **channel;
    Result<Notification> n = NotificationFromJson(row.notification_json);
    Result<ChannelSettings> settings = SettingsOf(c);
    if (!n.ok()) {
      err = n.error();
    } else if (!settings.ok()) {
      err = settings.error();
    } else {
      Result<Outgoing> out = BuildOutgoing(c.type, *settings, *n);
      if (!out.ok()) {
        err = out.error();
      } else if (out->is_mail) {
        SmtpOptions smtp;
        smtp.policy = options_.policy;
        smtp.step_timeout = options_.smtp_step_timeout;
        smtp.ca_file = options_.ca_file;
        err = SendMail(attempt, out->server, out->mail, smtp);
      } else {
        HttpOptions http;
        http.policy = options_.policy;
        http.step_timeout = options_.http_step_timeout;
        http.ca_file = options_.ca_file;
        err = PostHttp(attempt, out->post, http);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    running_.erase(&attempt);
  }
  // Cut short by the dashboard stopping: not the channel's fault, not counted.
  if (err && err.Is(kCancelled)) return;

  const Millis now = NowMillis();
  row.attempts += 1;
  const std::string name = channel.ok() && channel->has_value() ? (*channel)->name : "";
  if (!err) {
    row.state = DeliveryRow::State::kDelivered;
    row.delivered_at = now;
    row.last_error.clear();
  } else {
    row.last_error = Shorten(err.message());
    // attempts already includes this one: with max_attempts 12, failure 11 is retried and failure
    // 12 gives up.
    const bool last = row.kind == "test" || row.attempts >= options_.max_attempts;
    row.state = last ? DeliveryRow::State::kFailed : DeliveryRow::State::kPending;
    row.next_attempt_at = last ? row.next_attempt_at : now + Backoff(row.attempts);
    log::Printf("dashboard: delivery %d to channel %q failed (attempt %d%s): %s", row.id, name,
                row.attempts, last ? ", giving up" : "", row.last_error);
  }
  if (Error e = store_.RecordAttempt(row); e && !e.Is(store::kNotFound)) {
    log::Println("[warn] dashboard:", e);
  }
  if (Error e = store_.SetChannelOutcome(row.channel_id, row.last_error, now)) {
    log::Println("[warn] dashboard:", e);
  }
}

}  // namespace vorlix::dashboard::alerts
