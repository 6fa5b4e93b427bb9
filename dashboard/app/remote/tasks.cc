// Command tasks: stored when asked for, queued as "agent.exec", finished by
// the agent's "agent.taskResult".
#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/remote/core.h"

namespace vorlix::dashboard::remote {
namespace {

constexpr size_t kMaxCommand = 64 * 1024;
constexpr size_t kTaskListLimit = 50;
constexpr int64_t kMaxWaitSeconds = 30;
// The agent sends up to 64 MiB of output; the list of 50 tasks carries
// every output, so what is kept per task is bounded.
constexpr size_t kMaxStoredOutput = 4u << 20;

// exit_code and finished_at are null until the task is finished, so a browser cannot take their
// stored defaults for real values.
json TaskJson(const store::CommandTask& task) {
  return {{"task_id", task.task_id},
          {"host", task.host_uuid},
          {"command", task.command},
          {"operator", task.operator_name},
          {"created_at", task.created_at},
          {"finished", task.finished},
          {"output", task.output},
          {"exit_code", task.finished ? json(task.exit_code) : json(nullptr)},
          {"finished_at", task.finished ? json(task.finished_at) : json(nullptr)}};
}

// Also true for empty text, as all_of holds for an empty range, so PostExec needs no separate
// test.
bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

// Checks host and command, then writes the audit entry, stores the task and queues it. Answers
// with the task id at once; the outcome is fetched through GetTask.
web::Response Core::PostExec(const web::Request& request, const web::Context& context) {
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  Result<json> body = BodyObject(request);
  if (!body.ok()) return web::Response::Fail(400, body.error().message());
  std::optional<std::string> command = StringMember(*body, "command");
  if (!command || Blank(*command)) return web::Response::Fail(400, "command is required");
  if (command->size() > kMaxCommand) return web::Response::Fail(400, "command is too long");

  Result<std::string> task_id = RandomUuid();
  if (!task_id.ok()) return Failure(task_id.error(), "failed to create task");
  // Audit keeps only the start of a long command; the task stored below keeps it whole.
  if (Error err = Audit(request, context, host, "exec", *command)) {
    return Failure(err, "failed to write audit entry");
  }
  store::CommandTask task;
  task.task_id = *task_id;
  task.host_uuid = host;
  task.operator_name = context.operator_name;
  task.command = *command;
  task.created_at = NowMillis();
  // Stored before it is queued: a quick result must find its task.
  if (Error err = store_.AddCommandTask(task)) return Failure(err, "failed to store task");
  const json params = {{"task_id", *task_id}, {"command", *command}};
  Result<std::string> queued = server_.QueueHostEvent(host, "agent.exec", Dump(params));
  if (!queued.ok()) {
    const std::string text = "failed to queue command: " + queued.error().message();
    // The agent will never answer for this task, so it is finished here with exit code -1 and the
    // reason as output. Otherwise it would stay open for good.
    Result<bool> finished = store_.FinishCommandTask(*task_id, text, -1, NowMillis());
    if (!finished.ok()) log::Println("dashboard: failed to finish task:", finished.error());
    return Failure(queued.error(), "failed to queue command");
  }
  return web::Response::Json(200, {{"task_id", *task_id}});
}

web::Response Core::GetHostTasks(const web::Request&, const web::Context& context) {
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  Result<std::vector<store::CommandTask>> tasks = store_.CommandTasks(host, kTaskListLimit);
  if (!tasks.ok()) return Failure(tasks.error(), "failed to read tasks");
  // Newest first; tasks created in the same millisecond keep the order the store gave.
  std::stable_sort(tasks->begin(), tasks->end(), [](const auto& a, const auto& b) {
    return a.created_at > b.created_at;
  });
  json out = json::array();
  for (const auto& task : *tasks) out.push_back(TaskJson(task));
  return web::Response::Json(200, out);
}

// Answers at once if the task is finished or no wait was asked for. Otherwise it sleeps until some
// task finishes, then reads its own again, up to the deadline.
web::Response Core::GetTask(const web::Request& request, const web::Context& context) {
  const std::string& task_id = context.params.at("task_id");
  int64_t wait = 0;
  if (const std::string text = request.parsed.Param("wait"); !text.empty()) {
    std::optional<int64_t> seconds = ParseDecimal(text);
    if (!seconds) return web::Response::Fail(400, "wait must be a number of seconds");
    // Longer waits are shortened, not refused: wait=90 becomes 30.
    wait = std::min(*seconds, kMaxWaitSeconds);
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(wait);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Must be read before the store. If the result lands between the store read and the wait,
      // the counter has gone from, say, 7 to 8 and the wait ends at once; read later, that change
      // would go unnoticed until the deadline.
      seen = tasks_finished_;
    }
    Result<std::optional<store::CommandTask>> task = store_.CommandTaskById(task_id);
    if (!task.ok()) return Failure(task.error(), "failed to read task");
    if (!task->has_value()) return web::Response::Fail(404, "unknown task");
    if ((*task)->finished || SteadyClock::now() >= deadline) {
      return web::Response::Json(200, TaskJson(**task));
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return stopping_ || tasks_finished_ != seen; });
    // Answers with the state read last instead of waiting on, as Stop is held up until this route
    // returns.
    if (stopping_) return web::Response::Json(200, TaskJson(**task));
  }
}

// Checks that the task belongs to the sending host, cuts oversized output, stores the outcome and
// then wakes the routes waiting in GetTask.
void Core::OnTaskResult(const Message& message, const json& params) {
  std::optional<std::string> task_id = StringMember(params, "task_id");
  std::optional<std::string> output = StringMember(params, "result");
  if (!task_id || task_id->empty()) return;
  Result<std::optional<store::CommandTask>> task = store_.CommandTaskById(*task_id);
  if (!task.ok()) {
    log::Println("dashboard: failed to read task:", task.error());
    return;
  }
  // A host answers for its own tasks only.
  if (!task->has_value() || (*task)->host_uuid != message.host_uuid) {
    log::Printf("dashboard: result for unknown task %q from %s", *task_id, message.host_uuid);
    return;
  }
  std::string text = output.value_or("");
  if (text.size() > kMaxStoredOutput) {
    const size_t full = text.size();
    text.resize(kMaxStoredOutput);
    // Do not leave half a UTF-8 sequence at the cut.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
      text.pop_back();
    }
    // Drops the lead byte after its continuation bytes are gone. For a cut after E2 82, the loop
    // removes 82 and this line E2. A character that ended exactly at the cut is dropped too, which
    // costs at most four bytes.
    if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
    // The size is taken before the note is appended, so it counts the agent's output alone. The
    // stored text may exceed kMaxStoredOutput by the length of the note.
    text += Format("\n[output cut: %d of %d bytes kept]", static_cast<int64_t>(text.size()),
                   static_cast<int64_t>(full));
  }
  const int64_t exit_code = IntMember(params, "exit_code").value_or(-1);
  Result<bool> finished = store_.FinishCommandTask(*task_id, text, exit_code, NowMillis());
  if (!finished.ok()) {
    log::Println("dashboard: failed to finish task:", finished.error());
    return;
  }
  // Counted only after the store holds the result, so that a woken GetTask finds the task
  // finished. The change is made under mu_, or a waiter between its test and its sleep could miss
  // the wakeup.
  std::lock_guard<std::mutex> lock(mu_);
  ++tasks_finished_;
  changed_.notify_all();
}

}  // namespace vorlix::dashboard::remote
