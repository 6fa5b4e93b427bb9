// Ping tasks: kept in the store, sent as "agent.ping" to each task's hosts
// every interval by the scheduler, answered by "agent.pingResult".
#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/remote/core.h"

namespace vorlix::dashboard::remote {
namespace {

constexpr int64_t kMinInterval = 5;
constexpr int64_t kMaxInterval = 24 * 3600;
constexpr size_t kMaxName = 128;
constexpr size_t kMaxTarget = 256;
constexpr size_t kMaxHosts = 1000;
// Window GetHostPing uses when no "from" is given: 86,400,000 ms, one day back from "to".
constexpr Millis kDefaultSpan = 24 * 3600 * 1000;
// Tasks also change behind the routes' back (a removed host takes its tasks along).
constexpr auto kReloadEvery = std::chrono::seconds(30);

// An empty "hosts" array in the answer stands for every host, as PingTick reads it, not for a task
// without hosts.
json PingTaskJson(const store::PingTask& task) {
  return {{"id", task.id},
          {"name", task.name},
          {"type", task.type},
          {"target", task.target},
          {"interval", task.interval_seconds},
          {"hosts", task.host_uuids}};
}

// Refuses control characters, the space and DEL anywhere in the target. The cast to unsigned keeps
// bytes from 0x80 up, such as UTF-8 text, from counting as negative and so as control characters.
// An empty target passes, so the caller tests for that itself.
bool PlainTarget(std::string_view target) {
  return std::none_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

// Reads the store and not the scheduler's ping_tasks_, so a task just added or removed shows
// correctly before the next reload.
web::Response Core::GetPingTasks(const web::Request&, const web::Context&) {
  Result<std::vector<store::PingTask>> tasks = store_.PingTasks();
  if (!tasks.ok()) return Failure(tasks.error(), "failed to read ping tasks");
  json out = json::array();
  for (const auto& task : *tasks) out.push_back(PingTaskJson(task));
  return web::Response::Json(200, out);
}

// Validates the whole body first, then writes the audit entry, then the task, and last asks the
// scheduler to reload. A refused body therefore leaves no trace in the store.
web::Response Core::PostPingTask(const web::Request& request, const web::Context& context) {
  Result<json> body = BodyObject(request);
  if (!body.ok()) return web::Response::Fail(400, body.error().message());
  store::PingTask task;
  // A missing member or one of the wrong type becomes an empty string here and is then refused by
  // the checks below.
  task.name = StringMember(*body, "name").value_or("");
  task.type = StringMember(*body, "type").value_or("");
  task.target = StringMember(*body, "target").value_or("");
  if (task.name.empty() || task.name.size() > kMaxName) {
    return web::Response::Fail(400, "name is required (at most 128 bytes)");
  }
  if (task.type != "icmp" && task.type != "tcp" && task.type != "http") {
    return web::Response::Fail(400, "type must be icmp, tcp or http");
  }
  if (task.target.empty() || task.target.size() > kMaxTarget || !PlainTarget(task.target)) {
    return web::Response::Fail(400, "target is required (at most 256 bytes, no blanks)");
  }
  std::optional<int64_t> interval = IntMember(*body, "interval");
  if (!interval || *interval < kMinInterval || *interval > kMaxInterval) {
    return web::Response::Fail(400, "interval must be 5 to 86400 seconds");
  }
  task.interval_seconds = *interval;
  // Missing, null and [] all leave host_uuids empty, which makes the task run on every connected
  // host.
  if (const json* hosts = Member(*body, "hosts"); hosts != nullptr && !hosts->is_null()) {
    if (!hosts->is_array() || hosts->size() > kMaxHosts) {
      return web::Response::Fail(400, "hosts must be a list of host ids");
    }
    for (const json& host : *hosts) {
      if (!host.is_string()) return web::Response::Fail(400, "hosts must be a list of host ids");
      const std::string uuid = host.get<std::string>();
      // A repeated id is dropped, since PingTick queues one event per list entry and would ping
      // that host twice each round.
      if (std::find(task.host_uuids.begin(), task.host_uuids.end(), uuid) !=
          task.host_uuids.end()) {
        continue;
      }
      Result<std::optional<store::HostRow>> row = store_.HostByUuid(uuid);
      if (!row.ok()) return Failure(row.error(), "failed to look up host");
      if (!row->has_value()) return web::Response::Fail(400, "unknown host: " + uuid);
      task.host_uuids.push_back(uuid);
    }
  }
  task.created_at = NowMillis();
  // The audit entry comes before the change: without it the task is not added. If AddPingTask then
  // fails, the entry remains.
  if (Error err = Audit(request, context, "", "ping_task.add",
                        Format("%s: %s %s every %d s", task.name, task.type, task.target,
                               task.interval_seconds))) {
    return Failure(err, "failed to write audit entry");
  }
  Result<int64_t> id = store_.AddPingTask(task);
  if (!id.ok()) return Failure(id.error(), "failed to add ping task");
  task.id = *id;
  {
    // Only raises a flag. The scheduler thread does the reload on its next tick, so this route
    // never touches ping_tasks_ or ping_due_.
    std::lock_guard<std::mutex> lock(ping_mu_);
    ping_reload_ = true;
  }
  return web::Response::Json(200, PingTaskJson(task));
}

// Reads the task list before removing anything, because the audit entry needs the task's name and
// that is gone afterwards.
web::Response Core::DeletePingTask(const web::Request& request, const web::Context& context) {
  std::optional<int64_t> id = ParseDecimal(context.params.at("id"));
  if (!id) return web::Response::Fail(404, "unknown ping task");
  Result<std::vector<store::PingTask>> tasks = store_.PingTasks();
  if (!tasks.ok()) return Failure(tasks.error(), "failed to read ping tasks");
  auto task = std::find_if(tasks->begin(), tasks->end(),
                           [&](const store::PingTask& t) { return t.id == *id; });
  if (task == tasks->end()) return web::Response::Fail(404, "unknown ping task");
  if (Error err = Audit(request, context, "", "ping_task.remove",
                        Format("%d: %s", *id, task->name))) {
    return Failure(err, "failed to write audit entry");
  }
  if (Error err = store_.RemovePingTask(*id)) {
    // The task can vanish between the list read and this call, for example through a second delete
    // request, so not found is answered here too.
    if (err.Is(store::kNotFound)) return web::Response::Fail(404, "unknown ping task");
    return Failure(err, "failed to remove ping task");
  }
  {
    // Until the next tick reloads, ping_tasks_ still holds the task and OnPingResult still accepts
    // its results.
    std::lock_guard<std::mutex> lock(ping_mu_);
    ping_reload_ = true;
  }
  // Status 204 carries no body, so the content type is cleared as well.
  web::Response response;
  response.status = 204;
  response.content_type.clear();
  return response;
}

// Answers one host's results for one task within a time window. Only the host is looked up first;
// the task id goes into the store query as given.
web::Response Core::GetHostPing(const web::Request& request, const web::Context& context) {
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  std::optional<int64_t> task = ParseDecimal(request.parsed.Param("task"));
  if (!task) return web::Response::Fail(400, "task must be a ping task id");
  Millis to = NowMillis();
  if (const std::string text = request.parsed.Param("to"); !text.empty()) {
    std::optional<int64_t> value = ParseDecimal(text);
    if (!value) return web::Response::Fail(400, "to must be a time in milliseconds");
    to = *value;
  }
  // Counts back from the chosen "to", not from the present: to=100000000 gives from=13600000. A
  // "to" within the first day is clamped, so to=1000 gives 0 and not a negative time.
  Millis from = std::max<Millis>(0, to - kDefaultSpan);
  if (const std::string text = request.parsed.Param("from"); !text.empty()) {
    std::optional<int64_t> value = ParseDecimal(text);
    if (!value) return web::Response::Fail(400, "from must be a time in milliseconds");
    from = *value;
  }
  if (from > to) return web::Response::Fail(400, "from lies after to");
  Result<std::vector<store::PingResult>> results = store_.PingResults(*task, host, from, to);
  if (!results.ok()) return Failure(results.error(), "failed to read ping results");
  json out = json::array();
  for (const auto& result : *results) out.push_back({{"time", result.time}, {"value", result.value}});
  return web::Response::Json(200, out);
}

// Checks the sender against the scheduler's cached task list under ping_mu_, then stores and
// reports the result with the lock released, so that slow store work does not hold up PingTick or
// the routes.
void Core::OnPingResult(const Message& message, const json& params) {
  std::optional<int64_t> task_id = IntMember(params, "task_id");
  if (!task_id || *task_id <= 0) return;
  {
    std::lock_guard<std::mutex> lock(ping_mu_);
    // The search covers the cached list, so a result for a task that is not loaded there is
    // dropped silently. A task with an empty host list accepts any host.
    auto task = std::find_if(ping_tasks_.begin(), ping_tasks_.end(),
                             [&](const store::PingTask& t) { return t.id == *task_id; });
    // Only a host the task pings from may add to it.
    if (task == ping_tasks_.end() ||
        (!task->host_uuids.empty() &&
         std::find(task->host_uuids.begin(), task->host_uuids.end(), message.host_uuid) ==
             task->host_uuids.end())) {
      return;
    }
  }
  store::PingResult result;
  result.task_id = *task_id;
  result.host_uuid = message.host_uuid;
  // Stamped with the dashboard's clock on arrival, so results from hosts with differing clocks
  // share one time line.
  result.time = NowMillis();
  // A missing or non-integer value becomes -1 and anything lower is raised to it: -7 is stored as
  // -1, 12 stays 12.
  result.value = std::max<int64_t>(-1, IntMember(params, "value").value_or(-1));
  if (Error err = store_.AddPingResult(result)) {
    log::Println("dashboard: failed to store ping result:", err);
  }
  // The callback may be left empty in Deps, and calling an empty std::function would throw.
  if (on_ping_result_) on_ping_result_(result);
}

// Replaces the cached tasks and their due times with the store's present state. The store is read
// before ping_mu_ is taken. If the read fails, the old list stays in use and ping_loaded_ stays
// put, so the age check in PingTick brings on another try.
void Core::ReloadPingTasks() {
  Result<std::vector<store::PingTask>> tasks = store_.PingTasks();
  if (!tasks.ok()) {
    log::Println("dashboard: failed to read ping tasks:", tasks.error());
    return;
  }
  const auto now = SteadyClock::now();
  std::lock_guard<std::mutex> lock(ping_mu_);
  ping_tasks_ = std::move(*tasks);
  // Built anew so that due times of removed tasks disappear. Known tasks keep theirs: if a reload
  // reset them, a task with a 60 s interval would run at every 30 s reload.
  std::map<int64_t, SteadyClock::time_point> due;
  for (const auto& task : ping_tasks_) {
    auto it = ping_due_.find(task.id);
    due[task.id] = it == ping_due_.end() ? now : it->second;  // a new task runs at once
  }
  ping_due_ = std::move(due);
  ping_loaded_ = now;
}

// Works in three steps: reload if needed, collect the due tasks under ping_mu_, then queue their
// events without the lock. Called by SchedulerLoop on each tick, so a task runs at the first tick
// at or after its due time.
void Core::PingTick(SteadyClock::time_point now) {
  bool reload;
  {
    std::lock_guard<std::mutex> lock(ping_mu_);
    reload = ping_reload_ || now - ping_loaded_ >= kReloadEvery;
    // Cleared before the reload starts. A route that raises the flag while the store is being read
    // thus gets another reload on the next tick and is not lost.
    ping_reload_ = false;
  }
  if (reload) ReloadPingTasks();
  std::vector<store::PingTask> due;
  {
    std::lock_guard<std::mutex> lock(ping_mu_);
    for (const auto& task : ping_tasks_) {
      SteadyClock::time_point& next = ping_due_[task.id];
      if (next > now) continue;
      // Counted from now, not from the missed due time, so a late tick causes no burst: due at 100
      // s with a 5 s interval and a tick at 112 s gives one ping, and the next at 117 s.
      next = now + std::chrono::seconds(task.interval_seconds);
      // Copied, because the store and server calls below run without the lock and ping_tasks_ may
      // not be used there.
      due.push_back(task);
    }
  }
  if (due.empty()) return;
  // The full host list is read only if some due task needs it, and then shared by the others of
  // this tick.
  std::vector<std::string> every_host;
  bool every_loaded = false;
  for (const auto& task : due) {
    std::vector<std::string> hosts = task.host_uuids;
    if (hosts.empty()) {
      if (!every_loaded) {
        Result<std::vector<store::HostRow>> rows = store_.Hosts();
        if (!rows.ok()) {
          log::Println("dashboard: failed to read hosts:", rows.error());
          // The task misses this round, as its due time has already moved on. every_loaded stays
          // false, so the next due task without hosts tries the read again.
          continue;
        }
        for (const auto& row : *rows) every_host.push_back(row.uuid);
        every_loaded = true;
      }
      hosts = every_host;
    }
    const json params = {
        {"ping_task_id", task.id}, {"ping_type", task.type}, {"ping_target", task.target}};
    const std::string text = Dump(params);
    for (const auto& host : hosts) {
      // An offline host would find a pile of stale probes when it comes back.
      if (!server_.HostConnected(host)) continue;
      Result<std::string> queued = server_.QueueHostEvent(host, "agent.ping", text);
      // One host's failure is logged and the remaining hosts still get their event.
      if (!queued.ok()) log::Println("dashboard: failed to queue ping:", queued.error());
    }
  }
}

}  // namespace vorlix::dashboard::remote
