/*
 * Runs the shared machinery behind the remote actions: it registers the routes, starts and stops
 * the work, and passes agents' messages on to their handlers. A browser request passes through
 * Guard into a Core method. Agent answers come back over the bus into OnMessage, which stores them
 * or wakes a waiting route. The mutex mu_ guards the stop flag, the count of running routes and
 * the pending file requests, and the condition variable changed_ announces changes to them. A
 * scheduler thread drives pings and housekeeping about once a second. Routes are registered on a
 * Core held by a shared_ptr, and Stop ends everything in a fixed order.
 */
#include "dashboard/app/remote/remote.h"

#include <exception>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/remote/core.h"

namespace vorlix::dashboard::remote {

// RunFileOp tags its errors with these two, and Failure turns them into 504 and 503.
const ErrorTag kNoAnswer{"no answer"};
const ErrorTag kStopping{"stopping"};

namespace {

constexpr size_t kMaxBodyDepth = 32;
constexpr size_t kMaxAuditDetail = 1024;
constexpr auto kTick = std::chrono::seconds(1);

}  // namespace

// Wall clock time for what is stored or shown. Deadlines and due times use SteadyClock, which does
// not jump when the system time is set.
Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes compact JSON. Agents and browsers can supply strings that are not valid UTF-8; the
// replace handler puts U+FFFD in their place, where the default would throw.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Decodes each sequence and checks the resulting code point. E2 82 AC, for example, has two
// continuation bytes, builds up 0x2, 0x82 and 0x20AC, and passes. Empty text is valid.
bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + extra and must lie within the text; this keeps the
    // loop below from reading past the end.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes. C0 AF decodes to 0x2F, below the 0x80
    // that two bytes must reach, and is refused; ED A0 80 decodes to 0xD800, a surrogate.
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Accepts digits only, without sign or blanks, so a result is never negative. The limit of 18
// characters, leading zeros included, makes overflow impossible: 18 nines are still below
// INT64_MAX.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Returns a pointer into the object, valid only while that object lives unchanged. Anything that
// is not an object gives nullptr, which covers a failed parse too. A member set to JSON null gives
// a real pointer, so callers test for null themselves.
const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> StringMember(const json& object, std::string_view key) {
  const json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Takes JSON integers only; 5.0 and "5" both give nullopt.
std::optional<int64_t> IntMember(const json& object, std::string_view key) {
  const json* value = Member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    // The library keeps large positive integers as unsigned. Without this test, a value above
    // INT64_MAX would come out negative.
    if (value->is_number_unsigned() &&
        value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value->get<int64_t>();
  }
  return std::nullopt;
}

// Builds an object with the same members whatever the agent sent: missing strings become empty,
// and a missing result or an empty error becomes null. "ok" is true only for a real JSON true.
json BrowserFileResult(const json& agent, const std::string& op) {
  json out = json::object();
  out["uuid"] = StringMember(agent, "uuid").value_or("");
  out["request_id"] = StringMember(agent, "request_id").value_or("");
  out["op"] = op;
  const json* ok = Member(agent, "ok");
  out["ok"] = ok != nullptr && ok->is_boolean() && ok->get<bool>();
  std::optional<std::string> error = StringMember(agent, "error");
  out["error"] = error && !error->empty() ? json(*error) : json(nullptr);
  const json* data = Member(agent, "result");
  out["data"] = data != nullptr ? *data : json(nullptr);
  return out;
}

// --- RemoteActions ---

struct RemoteActions::Impl {
  // Has to be a shared_ptr: Core::Register calls weak_from_this, which yields an empty pointer if
  // no shared_ptr owns the object, and every route would then answer 503.
  std::shared_ptr<Core> core;
};

RemoteActions::RemoteActions(Deps deps)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Core>(deps)})) {}

// Stops explicitly, because a route that is still running can hold the last reference to the Core
// and put off its destructor.
RemoteActions::~RemoteActions() { Stop(); }

void RemoteActions::Register(web::Router& router) { impl_->core->Register(router); }

Error RemoteActions::Start() { return impl_->core->Start(); }

void RemoteActions::Stop() { impl_->core->Stop(); }

// --- Core ---

Core::Core(Deps deps)
    : server_(deps.server),
      store_(deps.store),
      bus_(deps.bus),
      on_ping_result_(std::move(deps.on_ping_result)) {}

// Runs Stop again after RemoteActions has already called it, so every step in there must bear a
// second call.
Core::~Core() { Stop(); }

void Core::Register(web::Router& router) {
  router.Add("POST", "/api/web/hosts/{uuid}/exec", Guard(&Core::PostExec));
  router.Add("GET", "/api/web/hosts/{uuid}/tasks", Guard(&Core::GetHostTasks));
  router.Add("GET", "/api/web/tasks/{task_id}", Guard(&Core::GetTask));
  router.Add("POST", "/api/web/hosts/{uuid}/terminals", Guard(&Core::PostTerminal));
  router.Add("POST", "/api/web/hosts/{uuid}/files", Guard(&Core::PostFileOp));
  router.Add("POST", "/api/web/hosts/{uuid}/uploads", Guard(&Core::PostUpload));
  router.Add("PUT", "/api/web/uploads/{upload_id}", Guard(&Core::PutChunk));
  router.Add("POST", "/api/web/uploads/{upload_id}/commit", Guard(&Core::CommitUpload));
  router.Add("DELETE", "/api/web/uploads/{upload_id}", Guard(&Core::CancelUpload));
  router.Add("GET", "/api/web/hosts/{uuid}/download", Guard(&Core::GetDownload));
  router.Add("GET", "/api/web/ping-tasks", Guard(&Core::GetPingTasks));
  router.Add("POST", "/api/web/ping-tasks", Guard(&Core::PostPingTask));
  router.Add("DELETE", "/api/web/ping-tasks/{id}", Guard(&Core::DeletePingTask));
  router.Add("GET", "/api/web/hosts/{uuid}/ping", Guard(&Core::GetHostPing));

  // A socket route returns a variant that Guard cannot wrap, so this lambda does its own weak lock
  // and exception handling.
  std::weak_ptr<Core> weak = weak_from_this();
  router.AddSocket("/api/web/terminals/{id}",
                   [weak](const web::Request& request, const web::Context& context,
                          std::shared_ptr<web::SocketSink> sink)
                       -> std::variant<web::Response, std::shared_ptr<web::SocketHandler>> {
                     std::shared_ptr<Core> self = weak.lock();
                     if (!self) return web::Response::Fail(503, "dashboard is stopping");
                     try {
                       return self->OpenTerminal(request, context, std::move(sink));
                     } catch (const std::exception& e) {
                       log::Printf("dashboard: terminal route failed: %s", e.what());
                       return web::Response::Fail(500, "internal error");
                     }
                   });
}

// Wraps a handler so that it runs only while the Core lives and is not stopping, and so that Stop
// can wait for it. The weak pointer lets the router outlive the Core; the locked one keeps the
// Core alive until the handler has returned.
web::Route Core::Guard(Handler handler) {
  std::weak_ptr<Core> weak = weak_from_this();
  return [weak, handler](const web::Request& request,
                         const web::Context& context) -> web::Response {
    std::shared_ptr<Core> self = weak.lock();
    if (!self) return web::Response::Fail(503, "dashboard is stopping");
    {
      // The stop flag is tested and the route counted under one lock. Otherwise Stop could see a
      // count of zero in between and go on while the handler starts.
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->stopping_) return web::Response::Fail(503, "dashboard is stopping");
      ++self->routes_running_;
    }
    web::Response response;
    try {
      response = (self.get()->*handler)(request, context);
    } catch (const std::exception& e) {
      // Library code (JSON) is the only source; answer instead of ending the worker.
      log::Printf("dashboard: %s %s failed: %s", request.method, request.parsed.path, e.what());
      response = web::Response::Fail(500, "internal error");
    }
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Reached after a caught exception too. A count left too high would make Stop wait forever.
      --self->routes_running_;
    }
    self->changed_.notify_all();
    return response;
  };
}

// Works once per object. started_ stays set even if the thread cannot be created, so a second call
// is refused in that case as well.
Error Core::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Error::New("remote actions: already stopped");
    if (started_) return Error::New("remote actions: already started");
    started_ = true;
  }
  // Subscribed before the scheduler starts, so that answers to its first pings find a listener.
  subscription_ = bus_.Subscribe([this](const Message& message) { OnMessage(message); });
  try {
    scheduler_ = std::thread([this] { SchedulerLoop(); });
  } catch (const std::exception& e) {
    subscription_.Reset();
    return Errorf("remote actions: start scheduler: %s", e.what());
  }
  return Error();
}

// Refuses new routes and waits for the running ones, then ends the scheduler, the subscription and
// the terminals in that order. Must not be called from a route or from the scheduler thread, since
// it waits for both.
void Core::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    // Waits in routes end at once on stopping_; what remains is bounded work.
    changed_.wait(lock, [&] { return routes_running_ == 0; });
  }
  // Closing stop_ ends the wait in SchedulerLoop. The thread is not joinable if Start never ran or
  // Stop has already been here, and joining it then would throw.
  stop_.Close();
  if (scheduler_.joinable()) scheduler_.join();
  subscription_.Reset();
  CloseAllTerminals();
}

// Returns nothing if the host exists, otherwise the response that the route should send as it is.
std::optional<web::Response> Core::CheckHost(const std::string& uuid) {
  Result<std::optional<store::HostRow>> host = store_.HostByUuid(uuid);
  if (!host.ok()) return Failure(host.error(), "failed to look up host");
  if (!host->has_value()) return web::Response::Fail(404, "unknown host");
  return std::nullopt;
}

// Routes call this before the action itself and give up if it fails. Details over 1024 bytes are
// cut and marked, so at most 1027 bytes are stored.
Error Core::Audit(const web::Request& request, const web::Context& context,
                  const std::string& host_uuid, std::string action, std::string detail) {
  if (detail.size() > kMaxAuditDetail) {
    detail.resize(kMaxAuditDetail);
    detail += "...";
  }
  store::AuditEntry entry;
  entry.time = NowMillis();
  entry.operator_name = context.operator_name;
  entry.host_uuid = host_uuid;
  entry.action = std::move(action);
  entry.detail = std::move(detail);
  entry.peer = request.peer;
  return store_.AddAudit(entry);
}

Result<json> Core::BodyObject(const web::Request& request) {
  // Nesting is checked on the raw text, before the parser builds any values from it. The parse
  // call is told not to throw and reports bad input as a discarded value.
  if (!JsonNestingWithin(request.body, kMaxBodyDepth)) {
    return Error::New("request body nests too deep");
  }
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Error::New("request body must be a JSON object");
  }
  return body;
}

// Tagged errors get their own status and pass their message on. Any other error is logged in full,
// while the browser gets only the context text with status 500.
web::Response Core::Failure(const Error& err, std::string_view context) {
  if (err.Is(kStopping)) return web::Response::Fail(503, "dashboard is stopping");
  if (err.Is(kNoAnswer)) return web::Response::Fail(504, err.message());
  if (err.Is(store::kNotFound)) return web::Response::Fail(404, err.message());
  if (err.Is(store::kConflict)) return web::Response::Fail(409, err.message());
  log::Println(std::string("dashboard: ") + std::string(context) + ":", err);
  return web::Response::Fail(500, std::string(context));
}

// Turns the asynchronous exchange with an agent into a blocking call: it registers a request id,
// queues the event and sleeps on changed_ until OnMessage fills in the result, the time runs out
// or Stop begins. The entry in pending_files_ is removed on each of these ways out.
Result<json> Core::RunFileOp(const std::string& host_uuid, const std::string& op, json args,
                             std::chrono::seconds timeout) {
  Result<std::string> suffix = RandomHex(12);
  if (!suffix.ok()) return Error::Wrap("file operation", suffix.error());
  const std::string request_id = "fr-" + *suffix;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Error::Tagged(kStopping, "dashboard is stopping");
    // Before the event is queued, so that no answer comes in unexpected.
    pending_files_[request_id] = PendingFile{host_uuid, std::nullopt};
  }
  const json params = {
      {"uuid", host_uuid}, {"request_id", request_id}, {"op", op}, {"args", std::move(args)}};
  Result<std::string> queued = server_.QueueHostEvent(host_uuid, "agent.file", Dump(params));
  std::unique_lock<std::mutex> lock(mu_);
  if (!queued.ok()) {
    pending_files_.erase(request_id);
    return Error::Wrap("file operation", queued.error());
  }
  // The answer may arrive before this wait begins; the condition is tested first, so it is not
  // missed. It also filters wakeups meant for others, as changed_ is shared.
  changed_.wait_for(lock, timeout, [&] {
    return stopping_ || pending_files_[request_id].result.has_value();
  });
  std::optional<json> result = std::move(pending_files_[request_id].result);
  pending_files_.erase(request_id);
  // A result that is present wins over stopping and over the timeout, so an answer that came in at
  // the last moment still counts.
  if (result) return std::move(*result);
  if (stopping_) return Error::Tagged(kStopping, "dashboard is stopping");
  return Error::Tagged(kNoAnswer, Format("the agent did not answer %s in %d s", op,
                                         static_cast<int64_t>(timeout.count())));
}

// Handles terminal messages apart, then lets through only the three result methods arriving over
// the RPC endpoints. Messages without a host id are dropped first, because the handlers rely on it
// to tell who is answering.
void Core::OnMessage(const Message& message) {
  if (message.host_uuid.empty()) return;
  if (message.endpoint == Endpoint::kTerminal) {
    OnTerminalMessage(message);
    return;
  }
  if (message.endpoint != Endpoint::kRpcPost && message.endpoint != Endpoint::kRpcWebSocket) return;
  if (message.handshake || message.closed) return;
  const std::string& method = message.method;
  if (method != "agent.file.result" && method != "agent.taskResult" &&
      method != "agent.pingResult") {
    return;
  }
  // Does not throw on bad JSON: the discarded value is no object, so Member returns nullptr and
  // the message ends in the log line below.
  const json body = json::parse(message.body, nullptr, false);
  const json* params = Member(body, "params");
  if (params == nullptr || !params->is_object()) {
    log::Printf("dashboard: %s from %s without params", method, message.host_uuid);
    return;
  }
  try {
    if (method == "agent.taskResult") {
      OnTaskResult(message, *params);
    } else if (method == "agent.pingResult") {
      OnPingResult(message, *params);
    } else {
      std::optional<std::string> request_id = StringMember(*params, "request_id");
      if (!request_id) return;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_files_.find(*request_id);
      // Another host cannot answer for this one; a late answer finds nobody waiting.
      if (it == pending_files_.end() || it->second.host_uuid != message.host_uuid) return;
      it->second.result = *params;
      // Wakes all waiters, since file requests, task polls and Stop share changed_ and waking a
      // single one could pick the wrong one.
      changed_.notify_all();
    }
  } catch (const std::exception& e) {
    log::Printf("dashboard: %s from %s: %s", method, message.host_uuid, e.what());
  }
}

void Core::SchedulerLoop() {
  Ticker ticker(kTick);
  for (;;) {
    // Index 0 is stop_, so the loop ends as soon as Stop closes it, without waiting out the tick.
    if (WaitFirst({&stop_}, ticker.next()) == 0) return;
    const auto now = SteadyClock::now();
    ticker.Fire(now);
    // An exception costs the rest of this tick only. If it left the thread function, the whole
    // process would be terminated.
    try {
      PingTick(now);
      TerminalHousekeeping(now);
      UploadHousekeeping(now);
    } catch (const std::exception& e) {
      log::Printf("dashboard: remote scheduler: %s", e.what());
    }
  }
}

}  // namespace vorlix::dashboard::remote
