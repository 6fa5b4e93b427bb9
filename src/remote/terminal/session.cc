#include "remote/terminal/session.h"

#include <atomic>
#include <condition_variable>

#include "common/format.h"
#include "common/json_bind.h"
#include "common/log.h"
#include "common/task_group.h"
#include "config/config.h"
#include "link/ws/safe_conn.h"

namespace vorlix::terminal {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOutputChunk = 4096;

class webSocketConnection final : public Connection {
 public:
  explicit webSocketConnection(std::shared_ptr<ws::SafeConn> conn) : conn_(std::move(conn)) {}

  Result<std::string> Read(MessageKind* kind) override {
    ws::MessageType type = ws::MessageType::kText;
    Result<std::string> message = conn_->ReadMessage(&type);
    if (message.ok() && kind) {
      *kind = type == ws::MessageType::kBinary ? MessageKind::kBinary : MessageKind::kText;
    }
    return message;
  }
  Error Write(MessageKind kind, std::string_view data) override {
    return conn_->WriteMessage(
        kind == MessageKind::kBinary ? ws::MessageType::kBinary : ws::MessageType::kText, data);
  }
  void Close() override { (void)conn_->Close(); }

 private:
  std::shared_ptr<ws::SafeConn> conn_;
};

// The package's table of sessions and the owner of their threads. Never
// destroyed: a process that exits must not wait here for a shell.
struct registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<terminalSession>> sessions;  // guarded by mu
  bool stopped = false;                                              // guarded by mu
  int serving = 0;  // StartTerminal calls past their checks; guarded by mu
  std::condition_variable served;
  std::function<Result<terminalImpl>()> factory;  // guarded by mu
  std::atomic<int64_t> detach_timeout_ms{300 * 1000};
  TaskGroup tasks;  // output pumps, detach timers, shells closed in the background
};

registry& terminalSessions() {
  static registry* r = new registry();
  return *r;
}

Result<terminalImpl> makeTerminal() {
  std::function<Result<terminalImpl>()> factory;
  {
    std::lock_guard<std::mutex> lock(terminalSessions().mu);
    factory = terminalSessions().factory;
  }
  return factory ? factory() : newTerminalImpl();
}

// Counts a StartTerminal call for ShutdownSessions.
class servingScope {
 public:
  servingScope() {
    std::lock_guard<std::mutex> lock(terminalSessions().mu);
    ++terminalSessions().serving;
  }
  ~servingScope() {
    std::lock_guard<std::mutex> lock(terminalSessions().mu);
    if (--terminalSessions().serving == 0) terminalSessions().served.notify_all();
  }
  servingScope(const servingScope&) = delete;
  servingScope& operator=(const servingScope&) = delete;
};

void refuse(const std::shared_ptr<Connection>& conn, std::string_view text) {
  (void)conn->Write(MessageKind::kText, text);
  conn->Close();
}

}  // namespace

std::shared_ptr<Connection> wrapWebSocket(std::shared_ptr<ws::SafeConn> conn) {
  return std::make_shared<webSocketConnection>(std::move(conn));
}

std::optional<controlMessage> decodeControlMessage(std::string_view text) {
  // Only an object can be a record; anything else is typed input, and is
  // not worth parsing (a paste may be large).
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  controlMessage record;
  const BindField fields[] = {{"type", &record.type},
                              {"cols", &record.cols},
                              {"rows", &record.rows},
                              {"input", &record.input}};
  if (!BindJSON(text, fields).ok()) return std::nullopt;
  return record;
}

void StartTerminal(const std::shared_ptr<Connection>& conn, const std::string& request_id) {
  if (GlobalConfig().DisableWebSsh) return refuse(conn, kWebSshDisabledText);
  if (request_id.empty()) return refuse(conn, kRequestIdRequiredText);
  servingScope serving;
  Result<acquiredSession> acquired = acquireSession(request_id, conn);
  if (!acquired.ok()) return refuse(conn, Format("Error: %v\r\n", acquired.error()));
  acquired->session->handleInput(conn);
  conn->Close();
}

Result<acquiredSession> acquireSession(const std::string& request_id,
                                       const std::shared_ptr<Connection>& conn) {
  registry& reg = terminalSessions();
  std::unique_lock<std::mutex> lock(reg.mu);
  if (reg.stopped) return Error::New("terminal sessions are shut down");
  acquiredSession out;
  if (auto it = reg.sessions.find(request_id); it != reg.sessions.end()) {
    out.session = it->second;
  } else {
    lock.unlock();
    Result<terminalImpl> impl = makeTerminal();
    if (!impl.ok()) return impl.error();
    auto made = std::make_shared<terminalSession>(request_id, impl->term);
    lock.lock();
    if (reg.stopped) {
      lock.unlock();
      (void)gracefulClose(*made->term);
      return Error::New("terminal sessions are shut down");
    }
    if (auto it = reg.sessions.find(request_id); it != reg.sessions.end()) {
      out.session = it->second;
      reg.tasks.Start([term = made->term] { (void)gracefulClose(*term); });
    } else {
      reg.sessions.emplace(request_id, made);
      out.session = made;
      out.fresh = true;
    }
  }

  std::shared_ptr<Connection> previous;
  std::shared_ptr<detachTimer> timer;
  {
    std::lock_guard<std::mutex> session_lock(out.session->mu);
    out.session->removed = false;
    timer = std::move(out.session->timer);
    previous = std::move(out.session->conn);
    out.session->conn = conn;
  }
  // Only once the connection is attached: the shell's first output (its
  // prompt) would otherwise be read while nobody is attached, and dropped.
  if (out.fresh) {
    reg.tasks.Start([session = out.session] { session->readOutput(); });
  }
  lock.unlock();
  if (timer) timer->cancel.Close();
  // Its input loop then fails to read; its detach finds another connection attached.
  if (previous && previous != conn) previous->Close();
  return out;
}

void terminalSession::handleInput(const std::shared_ptr<Connection>& from) {
  for (;;) {
    MessageKind kind = MessageKind::kText;
    Result<std::string> message = from->Read(&kind);
    if (!message.ok()) {
      detach(from);
      return;
    }
    if (kind == MessageKind::kBinary) {
      (void)term->Write(*message);
      continue;
    }
    std::optional<controlMessage> record = decodeControlMessage(*message);
    if (!record) {
      (void)term->Write(*message);
      continue;
    }
    if (record->type == "close") {
      closeSession(id, shared_from_this());
      return;
    }
    if (record->type == "input") {
      if (!record->input.empty()) (void)term->Write(record->input);
    } else if (record->type == "resize") {
      if (record->cols >= 1 && record->rows >= 1) (void)term->Resize(record->cols, record->rows);
    }
  }
}

void terminalSession::readOutput() {
  std::unique_ptr<char[]> buffer(new char[kOutputChunk]);
  for (;;) {
    Result<size_t> n = term->Read(buffer.get(), kOutputChunk);
    if (!n.ok()) {
      closeSession(id, shared_from_this());
      return;
    }
    std::shared_ptr<Connection> to;
    {
      std::lock_guard<std::mutex> lock(mu);
      to = conn;
    }
    if (!to) continue;
    if (!to->Write(MessageKind::kBinary, std::string_view(buffer.get(), *n)).ok()) {
      detach(to);
      to->Close();  // so that its input loop stops reading a broken connection
    }
  }
}

void terminalSession::detach(const std::shared_ptr<Connection>& from) {
  registry& reg = terminalSessions();
  std::lock_guard<std::mutex> lock(mu);
  if (removed || conn != from) return;
  conn.reset();
  if (timer) return;
  timer = std::make_shared<detachTimer>();
  auto timeout = std::chrono::milliseconds(reg.detach_timeout_ms.load());
  reg.tasks.Start([timer = timer, self = shared_from_this(), timeout] {
    if (!timer->cancel.WaitFor(timeout)) closeSession(self->id, self);
  });
}

void closeSession(const std::string& request_id, const std::shared_ptr<terminalSession>& session) {
  registry& reg = terminalSessions();
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    auto it = reg.sessions.find(request_id);
    if (it == reg.sessions.end() || it->second != session) return;
    reg.sessions.erase(it);
  }
  std::shared_ptr<Connection> conn;
  std::shared_ptr<detachTimer> timer;
  {
    std::lock_guard<std::mutex> lock(session->mu);
    if (session->removed) return;
    session->removed = true;
    timer = std::move(session->timer);
    conn = std::move(session->conn);
  }
  if (timer) timer->cancel.Close();
  if (conn) conn->Close();
  (void)gracefulClose(*session->term);
}

void ShutdownSessions() {
  registry& reg = terminalSessions();
  std::map<std::string, std::shared_ptr<terminalSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    reg.stopped = true;
    sessions = reg.sessions;
  }
  // Side by side: each shell may take its full grace period.
  for (const auto& [id, session] : sessions) {
    reg.tasks.Start([id = id, session = session] { closeSession(id, session); });
  }
  {
    std::unique_lock<std::mutex> lock(reg.mu);
    reg.served.wait(lock, [&] { return reg.serving == 0; });
  }
  do {
    reg.tasks.Wait();
  } while (reg.tasks.running() != 0);
}

void setDetachTimeoutForTest(std::chrono::milliseconds timeout) {
  terminalSessions().detach_timeout_ms.store(timeout.count());
}

void setTerminalFactoryForTest(std::function<Result<terminalImpl>()> factory) {
  std::lock_guard<std::mutex> lock(terminalSessions().mu);
  terminalSessions().factory = std::move(factory);
}

void reopenSessionsForTest() {
  std::lock_guard<std::mutex> lock(terminalSessions().mu);
  terminalSessions().stopped = false;
}

std::shared_ptr<terminalSession> findSessionForTest(const std::string& request_id) {
  std::lock_guard<std::mutex> lock(terminalSessions().mu);
  auto it = terminalSessions().sessions.find(request_id);
  return it == terminalSessions().sessions.end() ? nullptr : it->second;
}

}  // namespace vorlix::terminal
