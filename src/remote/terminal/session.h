// Terminal sessions: a shell per request id, relayed over the terminal
// WebSocket, that outlives a dropped connection for a while.
//
// Threads: per session one output pump for its whole life and, while it is
// detached, one timer; both belong to the registry and ShutdownSessions joins
// them. The input loop of a connection runs on the caller of StartTerminal.
// Locks: the registry lock may be held while a session's `mu` is taken, never
// the reverse; neither is held during network or terminal I/O.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "remote/terminal/terminal.h"

namespace vorlix::ws {
class SafeConn;
}

namespace vorlix::terminal {

enum class MessageKind { kText, kBinary };

// The terminal WebSocket as the sessions use it.
class Connection {
 public:
  virtual ~Connection() = default;
  // The next message; fails once the connection is closed or broken.
  virtual Result<std::string> Read(MessageKind* kind) = 0;
  virtual Error Write(MessageKind kind, std::string_view data) = 0;
  // Closes at once, from any thread; pending and later reads and writes fail.
  virtual void Close() = 0;
};

std::shared_ptr<Connection> wrapWebSocket(std::shared_ptr<ws::SafeConn> conn);

// Sent (as text) when remote control is off.
inline constexpr std::string_view kWebSshDisabledText =
    "\n\nWeb SSH is disabled. Enable it by running without the --disable-web-ssh flag.";
static_assert(kWebSshDisabledText.size() == 79);
inline constexpr std::string_view kRequestIdRequiredText = "Terminal request ID is required.\r\n";

// A text message from the server that is a control record.
struct controlMessage {
  std::string type;
  int64_t cols = 0;
  int64_t rows = 0;
  std::string input;
};

// The record in `text`, or nothing when the text is not a JSON object with
// members of the right types (it is then input for the shell).
std::optional<controlMessage> decodeControlMessage(std::string_view text);

struct detachTimer {
  Signal cancel;
};

struct terminalSession : std::enable_shared_from_this<terminalSession> {
  terminalSession(std::string id, std::shared_ptr<Terminal> term)
      : id(std::move(id)), term(std::move(term)) {}

  // Relays the connection's messages to the shell until it fails (then
  // detaches it) or sends "close" (then ends the session).
  void handleInput(const std::shared_ptr<Connection>& conn);
  // Sends the shell's output to the attached connection until the shell is
  // gone, then ends the session. Output while none is attached is dropped.
  void readOutput();
  // Forgets `conn` if it is the attached one and starts the detach timer.
  void detach(const std::shared_ptr<Connection>& conn);

  const std::string id;
  const std::shared_ptr<Terminal> term;

  std::mutex mu;
  std::shared_ptr<Connection> conn;    // guarded by mu
  std::shared_ptr<detachTimer> timer;  // guarded by mu
  bool removed = false;                // guarded by mu
};

struct acquiredSession {
  std::shared_ptr<terminalSession> session;
  bool fresh = false;
};

// Serves one terminal connection until it ends, then closes it.
void StartTerminal(const std::shared_ptr<Connection>& conn, const std::string& request_id);

// Finds or creates the session of `request_id` and attaches `conn`,
// closing a connection attached before. A new session's output pump is
// started here, while the registry still holds it.
Result<acquiredSession> acquireSession(const std::string& request_id,
                                       const std::shared_ptr<Connection>& conn);

// Ends `session` for good, once, if the registry still maps the id to it.
void closeSession(const std::string& request_id, const std::shared_ptr<terminalSession>& session);

// Ends every session and waits until their threads and the input loops of
// their connections have finished. Later connections are refused. Called
// when the agent stops.
void ShutdownSessions();

// ---- test seams

// How long an unattached session lives (300 s unless changed).
void setDetachTimeoutForTest(std::chrono::milliseconds timeout);
// How shells are made; an empty function restores newTerminalImpl.
void setTerminalFactoryForTest(std::function<Result<terminalImpl>()> factory);
// Accepts sessions again after ShutdownSessions.
void reopenSessionsForTest();
// The session of the id in the registry, or null.
std::shared_ptr<terminalSession> findSessionForTest(const std::string& request_id);

}  // namespace vorlix::terminal
