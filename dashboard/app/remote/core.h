// Inside of RemoteActions: the state that its routes, its bus listener and
// its scheduler share. Routes hold the core by shared_ptr, so one that runs
// after Stop finds it (and answers 503) rather than a freed object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "dashboard/app/remote/remote.h"

namespace vorlix::dashboard::remote {

using json = nlohmann::json;
using store::Millis;

// Carried by errors of an agent that did not answer in time (504).
extern const ErrorTag kNoAnswer;
// Carried by errors of a core that is stopping (503).
extern const ErrorTag kStopping;

inline constexpr auto kFileWait = std::chrono::seconds(60);
// Chunks, commits and download ranges move megabytes through the agent.
inline constexpr auto kTransferWait = std::chrono::seconds(120);
inline constexpr int64_t kChunkSize = int64_t{4} << 20;
inline constexpr int64_t kMaxUploadSize = int64_t{1} << 40;
// A download is answered from memory: larger files are fetched in ranges.
inline constexpr int64_t kMaxDownloadReply = int64_t{256} << 20;
inline constexpr int64_t kDownloadPiece = int64_t{32} << 20;
// How long a terminal id waits for its browser, and an upload for its next chunk.
inline constexpr auto kTerminalIdle = std::chrono::minutes(5);
inline constexpr auto kUploadIdle = std::chrono::hours(1);
inline constexpr size_t kMaxTerminals = 256;
inline constexpr size_t kMaxUploads = 256;

Millis NowMillis();
std::string Dump(const json& value);
bool ValidUtf8(std::string_view text);
// A non-negative decimal number of at most 18 digits; nothing otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Members of a JSON object by type; nothing when absent or of another type.
const json* Member(const json& object, std::string_view key);
std::optional<std::string> StringMember(const json& object, std::string_view key);
std::optional<int64_t> IntMember(const json& object, std::string_view key);

// The agent's file result in the browser's form:
// {"uuid","request_id","op","ok","error","data"}.
json BrowserFileResult(const json& agent_result, const std::string& op);

struct Terminal;
struct Upload;

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Deps deps);
  ~Core();

  void Register(web::Router& router);
  Error Start();
  void Stop();

  // --- shared (remote.cc) ---
  using Handler = web::Response (Core::*)(const web::Request&, const web::Context&);
  web::Route Guard(Handler handler);
  // 404 when the host is unknown; nothing when it exists.
  std::optional<web::Response> CheckHost(const std::string& uuid);
  // The audit entry goes in before the action: what cannot be recorded is not done.
  Error Audit(const web::Request& request, const web::Context& context,
              const std::string& host_uuid, std::string action, std::string detail);
  // The request body as a JSON object, or a 400 response.
  static Result<json> BodyObject(const web::Request& request);
  static web::Response Failure(const Error& err, std::string_view context);
  // Queues one "agent.file" operation and waits for its result (the agent's
  // params object). Errors carry kNoAnswer or kStopping where they apply.
  Result<json> RunFileOp(const std::string& host_uuid, const std::string& op, json args,
                         std::chrono::seconds timeout);
  void OnMessage(const Message& message);
  void SchedulerLoop();

  // --- tasks.cc ---
  web::Response PostExec(const web::Request&, const web::Context&);
  web::Response GetHostTasks(const web::Request&, const web::Context&);
  web::Response GetTask(const web::Request&, const web::Context&);
  void OnTaskResult(const Message& message, const json& params);

  // --- terminals.cc ---
  web::Response PostTerminal(const web::Request&, const web::Context&);
  std::variant<web::Response, std::shared_ptr<web::SocketHandler>> OpenTerminal(
      const web::Request&, const web::Context&, std::shared_ptr<web::SocketSink> sink);
  void OnTerminalMessage(const Message& message);
  void TerminalInput(Terminal& terminal, const void* owner, std::string data, bool binary);
  void TerminalBrowserClosed(const std::shared_ptr<Terminal>& terminal, const void* owner);
  void TerminalHousekeeping(SteadyClock::time_point now);
  void FlushToAgentLocked(Terminal& terminal);
  void ForgetTerminal(const std::shared_ptr<Terminal>& terminal);
  void CloseAllTerminals();

  // --- files.cc ---
  web::Response PostFileOp(const web::Request&, const web::Context&);
  web::Response PostUpload(const web::Request&, const web::Context&);
  web::Response PutChunk(const web::Request&, const web::Context&);
  web::Response CommitUpload(const web::Request&, const web::Context&);
  web::Response CancelUpload(const web::Request&, const web::Context&);
  web::Response GetDownload(const web::Request&, const web::Context&);
  void UploadHousekeeping(SteadyClock::time_point now);

  // --- ping.cc ---
  web::Response GetPingTasks(const web::Request&, const web::Context&);
  web::Response PostPingTask(const web::Request&, const web::Context&);
  web::Response DeletePingTask(const web::Request&, const web::Context&);
  web::Response GetHostPing(const web::Request&, const web::Context&);
  void OnPingResult(const Message& message, const json& params);
  void PingTick(SteadyClock::time_point now);
  void ReloadPingTasks();

  Server& server_;
  store::Store& store_;
  MessageBus& bus_;
  const std::function<void(const store::PingResult&)> on_ping_result_;

  std::mutex mu_;
  std::condition_variable changed_;  // file results, finished tasks, stop, routes done
  bool started_ = false;
  bool stopping_ = false;
  int routes_running_ = 0;
  uint64_t tasks_finished_ = 0;  // bumped on every finished task, for GET ?wait=
  struct PendingFile {
    std::string host_uuid;
    std::optional<json> result;
  };
  std::map<std::string, PendingFile> pending_files_;  // by request id
  std::map<std::string, std::shared_ptr<Upload>> uploads_;

  std::mutex terminals_mu_;  // taken before any Terminal::mu
  std::map<std::string, std::shared_ptr<Terminal>> terminals_;

  std::mutex ping_mu_;
  std::vector<store::PingTask> ping_tasks_;
  std::map<int64_t, SteadyClock::time_point> ping_due_;
  SteadyClock::time_point ping_loaded_{};
  bool ping_reload_ = true;

  MessageBus::Subscription subscription_;
  Signal stop_;
  std::thread scheduler_;
};

}  // namespace vorlix::dashboard::remote
