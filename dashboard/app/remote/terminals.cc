// Terminals: a browser socket relayed to the agent's terminal connection of
// the same request id. The browser may come and go; the agent keeps the
// shell for five minutes without a connection, so a browser that comes back
// asks the agent to connect again with the same id.
#include "common/log.h"
#include "dashboard/app/remote/core.h"

namespace vorlix::dashboard::remote {

struct Frame {
  std::string data;
  bool binary = false;
};

struct Terminal {
  std::string id;
  std::string host_uuid;

  // Guards the rest. Held while frames are handed to the sockets (which only
  // queue them), so that frames keep their order whoever hands them on.
  std::mutex mu;
  std::shared_ptr<web::SocketSink> browser;
  const void* owner = nullptr;  // the handler of the attached browser socket
  uint64_t agent_conn = 0;      // the agent's connection input goes to; 0: none
  // Agent connections on their way out: until they are gone, input could
  // still land on one of them, so it waits.
  std::map<uint64_t, SteadyClock::time_point> leaving;
  std::optional<SteadyClock::time_point> requested;  // last "agent.terminal.request"
  std::deque<Frame> to_agent;
  size_t to_agent_bytes = 0;
  std::deque<Frame> to_browser;
  size_t to_browser_bytes = 0;
  bool closing = false;  // the browser sent {"type":"close"}
  bool removed = false;
  SteadyClock::time_point idle_since;  // without a browser since
};

namespace {

// A leaving connection that never reports its end is given up after this.
constexpr auto kLeaveGrace = std::chrono::seconds(5);
// A request the agent has not acted on is sent again on the next attach after this.
constexpr auto kRequestAgain = std::chrono::seconds(10);
constexpr size_t kMaxToAgent = 1u << 20;
constexpr size_t kMaxToBrowser = 256u << 10;

bool IsCloseControl(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  return StringMember(j, "type") == "close";
}

class BrowserTerminal final : public web::SocketHandler {
 public:
  BrowserTerminal(std::weak_ptr<Core> core, std::shared_ptr<Terminal> terminal)
      : core_(std::move(core)), terminal_(std::move(terminal)) {}

  void OnMessage(std::string data, bool binary) override {
    if (std::shared_ptr<Core> core = core_.lock()) {
      core->TerminalInput(*terminal_, this, std::move(data), binary);
    }
  }
  void OnClose() override {
    if (std::shared_ptr<Core> core = core_.lock()) core->TerminalBrowserClosed(terminal_, this);
  }

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<Terminal> terminal_;
};

}  // namespace

web::Response Core::PostTerminal(const web::Request& request, const web::Context& context) {
  const std::string& host = context.params.at("uuid");
  if (auto missing = CheckHost(host)) return *missing;
  {
    std::lock_guard<std::mutex> lock(terminals_mu_);
    if (terminals_.size() >= kMaxTerminals) return web::Response::Fail(503, "too many terminals");
  }
  Result<std::string> id = RandomUuid();
  if (!id.ok()) return Failure(id.error(), "failed to create terminal");
  if (Error err = Audit(request, context, host, "terminal.open", *id)) {
    return Failure(err, "failed to write audit entry");
  }
  auto terminal = std::make_shared<Terminal>();
  terminal->id = *id;
  terminal->host_uuid = host;
  terminal->idle_since = SteadyClock::now();
  terminal->requested = terminal->idle_since;
  {
    std::lock_guard<std::mutex> lock(terminals_mu_);
    if (terminals_.size() >= kMaxTerminals) return web::Response::Fail(503, "too many terminals");
    terminals_[*id] = terminal;
  }
  const json params = {{"request_id", *id}};
  Result<std::string> queued =
      server_.QueueHostEvent(host, "agent.terminal.request", Dump(params));
  if (!queued.ok()) {
    ForgetTerminal(terminal);
    return Failure(queued.error(), "failed to queue terminal request");
  }
  return web::Response::Json(200, {{"id", *id}});
}

std::variant<web::Response, std::shared_ptr<web::SocketHandler>> Core::OpenTerminal(
    const web::Request& request, const web::Context& context,
    std::shared_ptr<web::SocketSink> sink) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return web::Response::Fail(503, "dashboard is stopping");
  }
  const std::string& id = context.params.at("id");
  const std::string host = request.parsed.Param("host");
  if (host.empty()) return web::Response::Fail(400, "host is required");
  if (auto missing = CheckHost(host)) return *missing;
  std::shared_ptr<Terminal> terminal;
  {
    std::lock_guard<std::mutex> lock(terminals_mu_);
    auto it = terminals_.find(id);
    if (it != terminals_.end() && it->second->host_uuid == host) terminal = it->second;
  }
  if (!terminal) return web::Response::Fail(404, "unknown terminal");
  if (Error err = Audit(request, context, host, "terminal.attach", id)) {
    return Failure(err, "failed to write audit entry");
  }
  auto handler = std::make_shared<BrowserTerminal>(weak_from_this(), terminal);
  std::shared_ptr<web::SocketSink> displaced;
  {
    std::lock_guard<std::mutex> lock(terminal->mu);
    if (terminal->removed || terminal->closing) {
      return web::Response::Fail(404, "unknown terminal");
    }
    const auto now = SteadyClock::now();
    if (terminal->agent_conn == 0 &&
        (!terminal->requested || now - *terminal->requested >= kRequestAgain)) {
      // The agent re-attaches its session of this id, or starts one.
      const json params = {{"request_id", id}};
      Result<std::string> queued =
          server_.QueueHostEvent(host, "agent.terminal.request", Dump(params));
      if (!queued.ok()) return Failure(queued.error(), "failed to queue terminal request");
      terminal->requested = now;
    }
    displaced = std::move(terminal->browser);
    terminal->browser = sink;
    terminal->owner = handler.get();
    for (Frame& frame : terminal->to_browser) sink->Send(std::move(frame.data), frame.binary);
    terminal->to_browser.clear();
    terminal->to_browser_bytes = 0;
  }
  // The newest browser socket takes over, as the agent's newest connection does.
  if (displaced) displaced->Close();
  return handler;
}

void Core::TerminalInput(Terminal& terminal, const void* owner, std::string data, bool binary) {
  std::lock_guard<std::mutex> lock(terminal.mu);
  if (terminal.owner != owner || terminal.removed) return;
  if (!binary && IsCloseControl(data)) terminal.closing = true;
  if (terminal.to_agent_bytes + data.size() > kMaxToAgent) {
    log::Printf("dashboard: terminal %s: input dropped while the agent is not connected",
                terminal.id);
    return;
  }
  terminal.to_agent_bytes += data.size();
  terminal.to_agent.push_back({std::move(data), binary});
  FlushToAgentLocked(terminal);
}

void Core::FlushToAgentLocked(Terminal& terminal) {
  if (terminal.agent_conn == 0 || !terminal.leaving.empty()) return;
  while (!terminal.to_agent.empty()) {
    const Frame& frame = terminal.to_agent.front();
    // Fails until the agent's connection is attached; the frame then waits.
    if (Error err = server_.SendTerminal(terminal.id, frame.data, frame.binary)) return;
    terminal.to_agent_bytes -= frame.data.size();
    terminal.to_agent.pop_front();
  }
}

void Core::TerminalBrowserClosed(const std::shared_ptr<Terminal>& terminal, const void* owner) {
  std::lock_guard<std::mutex> lock(terminal->mu);
  if (terminal->owner != owner) return;
  terminal->browser.reset();
  terminal->owner = nullptr;
  terminal->idle_since = SteadyClock::now();
  // A close still on its way to the agent must get there.
  if (terminal->closing) return;
  terminal->to_agent.clear();
  terminal->to_agent_bytes = 0;
  if (terminal->agent_conn != 0) {
    // The agent detaches and keeps the shell for five minutes.
    if (Error err = server_.CloseTerminal(terminal->id)) {
      log::Println("dashboard: terminal " + terminal->id + ":", err);
    }
    terminal->leaving[terminal->agent_conn] = terminal->idle_since + kLeaveGrace;
    terminal->agent_conn = 0;
  }
}

void Core::OnTerminalMessage(const Message& message) {
  std::shared_ptr<Terminal> terminal;
  {
    std::lock_guard<std::mutex> lock(terminals_mu_);
    auto it = terminals_.find(message.channel);
    if (it == terminals_.end()) return;
    terminal = it->second;
  }
  if (terminal->host_uuid != message.host_uuid) return;
  std::shared_ptr<web::SocketSink> to_close;
  bool forget = false;
  {
    std::lock_guard<std::mutex> lock(terminal->mu);
    if (terminal->removed) return;
    const auto now = SteadyClock::now();
    if (message.handshake) {
      if (terminal->agent_conn != 0 && terminal->agent_conn != message.connection) {
        // The agent closes the connection it had when the new one attaches.
        terminal->leaving[terminal->agent_conn] = now + kLeaveGrace;
      }
      terminal->agent_conn = message.connection;
      terminal->requested.reset();
      FlushToAgentLocked(*terminal);
      return;
    }
    if (message.closed) {
      terminal->leaving.erase(message.connection);
      if (message.connection != terminal->agent_conn) {
        FlushToAgentLocked(*terminal);
        return;
      }
      terminal->agent_conn = 0;
      terminal->to_agent.clear();
      terminal->to_agent_bytes = 0;
      to_close = std::move(terminal->browser);
      terminal->owner = nullptr;
      if (to_close) terminal->idle_since = now;
      forget = terminal->closing;
      if (forget) terminal->removed = true;
    } else {
      // Output proves the connection attached: input can follow it.
      if (message.connection == terminal->agent_conn) FlushToAgentLocked(*terminal);
      if (terminal->browser) {
        terminal->browser->Send(message.body, message.binary);
      } else {
        // Kept for the browser that is about to attach (the new shell's
        // greeting comes before it does).
        terminal->to_browser.push_back({message.body, message.binary});
        terminal->to_browser_bytes += message.body.size();
        while (terminal->to_browser_bytes > kMaxToBrowser && !terminal->to_browser.empty()) {
          terminal->to_browser_bytes -= terminal->to_browser.front().data.size();
          terminal->to_browser.pop_front();
        }
      }
    }
  }
  if (to_close) to_close->Close();
  if (forget) ForgetTerminal(terminal);
}

void Core::TerminalHousekeeping(SteadyClock::time_point now) {
  std::vector<std::shared_ptr<Terminal>> terminals;
  {
    std::lock_guard<std::mutex> lock(terminals_mu_);
    for (const auto& [id, terminal] : terminals_) terminals.push_back(terminal);
  }
  for (const auto& terminal : terminals) {
    bool expired;
    {
      std::lock_guard<std::mutex> lock(terminal->mu);
      std::erase_if(terminal->leaving, [&](const auto& entry) { return entry.second <= now; });
      FlushToAgentLocked(*terminal);
      expired = terminal->removed ||
                (!terminal->browser && now - terminal->idle_since >= kTerminalIdle);
      if (expired && !terminal->removed) {
        terminal->removed = true;
        // The agent's own five minutes start when its connection goes.
        if (terminal->agent_conn != 0) (void)server_.CloseTerminal(terminal->id);
        terminal->agent_conn = 0;
      }
    }
    if (expired) ForgetTerminal(terminal);
  }
}

void Core::ForgetTerminal(const std::shared_ptr<Terminal>& terminal) {
  std::lock_guard<std::mutex> lock(terminals_mu_);
  auto it = terminals_.find(terminal->id);
  if (it != terminals_.end() && it->second == terminal) terminals_.erase(it);
}

void Core::CloseAllTerminals() {
  std::map<std::string, std::shared_ptr<Terminal>> terminals;
  {
    std::lock_guard<std::mutex> lock(terminals_mu_);
    terminals.swap(terminals_);
  }
  for (const auto& [id, terminal] : terminals) {
    std::shared_ptr<web::SocketSink> browser;
    {
      std::lock_guard<std::mutex> lock(terminal->mu);
      terminal->removed = true;
      terminal->owner = nullptr;
      browser = std::move(terminal->browser);
    }
    if (browser) browser->Close();
  }
}

}  // namespace vorlix::dashboard::remote
