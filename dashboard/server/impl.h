// Inside of dashboard::Server: the shared state (hosts, events, records) and
// the interfaces through which it reaches the connections. Only the
// core's own .cc files and its test library include this.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "dashboard/server/connection_limits.h"
#include "dashboard/server/hooks.h"
#include "dashboard/server/server.h"
#include "dashboard/server/wire.h"
#include "dashboard/server/worker_pool.h"

namespace vorlix::dashboard {

namespace asio = boost::asio;
using json = nlohmann::json;

// Every connection: Close may be called from any thread and drops the TCP
// connection without a goodbye (it posts to the connection's strand).
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// A WebSocket as the state sees it.
class Socket : public Closable {
 public:
  // Queues one frame; `done(written)` runs on the connection's strand.
  virtual void Send(std::string data, bool binary, std::function<void(bool)> done) = 0;
  // Sends a close frame (normal closure), then ends.
  virtual void CloseGracefully() = 0;
};

// An HTTP connection holding an "agent.pull": Wake asks it to look again.
class PullWaiter {
 public:
  virtual ~PullWaiter() = default;
  virtual void Wake() = 0;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::optional<size_t> cut_after;  // see TransferReply
  Headers headers;                  // extra ones (framing headers are left out)
  bool head = false;                // the answer to a HEAD: the length, not the body
};

// A host named by its token (the agent's side, tests) or by its uuid (the
// application, whose store keeps token digests only).
struct HostRef {
  static HostRef Token(std::string_view token) { return {token, {}}; }
  static HostRef Uuid(std::string_view uuid) { return {{}, uuid}; }
  std::string_view token;
  std::string_view uuid;
};

struct Server::Impl {
  explicit Impl(ServerOptions options);
  ~Impl();

  // --- network (listener.cc) ---
  Error Start();
  void Stop();
  void StopLocked();  // lifecycle_mu_ held

  // --- state (state.cc, connections.cc, transfers.cc); each takes mu_ itself ---
  Result<HostInfo> AddHost(const std::string& name);
  // A host with a random uuid and token, not yet in the table.
  static Result<HostInfo> NewHost(const std::string& name);
  Error InsertHost(const HostInfo& info, const Digest& digest);
  bool DiscoveryKeyValid(std::string_view key) const;
  // The host whose token this is, compared in constant time.
  std::optional<HostInfo> Authenticate(std::string_view token) const;
  bool TerminalAnnounced(const std::string& host_uuid, const std::string& request_id) const;

  Result<std::string> QueueEvent(HostRef host, std::string_view method,
                                 std::string_view params_json);
  Error RegisterTransfer(HostRef host, std::string transfer_id, std::string transfer_token,
                         TransferHandler handler);
  Error ExpectDownload(HostRef host, std::string transfer_id, std::string transfer_token);
  Error OfferUpload(HostRef host, std::string transfer_id, std::string transfer_token,
                    std::string chunk);
  // Takes the request's acks, then answers it with the host's pending events.
  // With a waiter and nothing to hand out, registers the waiter and returns
  // nothing: the pull is held.
  std::optional<HttpReply> AnswerRpc(const std::string& host_uuid, const json& request,
                                     const std::shared_ptr<PullWaiter>& waiter);
  void TakeAcks(const std::string& host_uuid, const json& request);
  void PullHeld(int delta);

  void AttachRpcSocket(const std::string& host_uuid, const std::shared_ptr<Socket>& socket);
  void AttachTerminal(const std::string& request_id, const std::shared_ptr<Socket>& socket);
  // Takes a WebSocket out of the tables once its read loop has ended.
  void SocketEnded(const Socket* socket, bool terminal);

  std::optional<PostReply> ScriptedReply(const Message& request);
  WebSocketUpgrade upgrade() const;
  // Handler and whether the token matched; no handler when unknown to that host.
  std::optional<std::pair<TransferHandler, bool>> FindTransfer(const std::string& host_uuid,
                                                               const std::string& transfer_id,
                                                               std::string_view transfer_token);

  // Connection number of a new connection from `address` (see
  // ConnectionLimits); nothing when it is turned away.
  std::optional<uint64_t> AddConnection(const std::shared_ptr<Closable>& connection,
                                        const std::string& address);
  // An idle connection (waiting for a request) may be displaced at a cap.
  void SetConnectionIdle(uint64_t id, bool idle);
  void CountRefusedBeforeBody();
  // Moves connection `id` to a new owner (an upgraded WebSocket).
  void ReplaceConnection(uint64_t id, const std::shared_ptr<Closable>& connection);
  void RemoveConnection(uint64_t id, const Closable* owner);
  void CloseAll();

  void Record(Message message);

  struct Event {
    enum class State { kQueued, kHandedOut, kPushing };
    std::string id;
    std::string method;
    json params;  // null: none
    std::chrono::system_clock::time_point created;
    std::chrono::system_clock::time_point expires;
    State state = State::kQueued;
  };
  struct Host {
    HostInfo info;
    Digest digest;
    std::deque<Event> events;
    std::set<std::string> terminal_ids;
    std::vector<std::weak_ptr<Socket>> sockets;  // newest last
    std::vector<std::weak_ptr<PullWaiter>> pulls;
  };
  struct Transfer {
    std::string host_uuid;
    Digest token;
    TransferHandler handler;
  };
  struct Connection {
    const Closable* owner;
    std::weak_ptr<Closable> connection;
  };
  // What ExpectDownload and OfferUpload hold (transfers.cc).
  struct HeldTransfer {
    bool download = false;
    std::optional<TransferRange> range;  // a download's, once received
    std::string chunk;                   // an upload's, until handed out
  };

  // What a change of events leaves to do once mu_ is released: journal
  // entries and frames to push, in order.
  struct Deferred {
    struct Push {
      std::shared_ptr<Socket> socket;
      std::string frame;
      std::string host_uuid;
      std::string event_id;
    };
    std::vector<EventChange> changes;
    std::vector<Push> pushes;
  };

  Host* FindHostLocked(std::string_view token);
  const Host* FindHostLocked(std::string_view token) const;
  Host* FindHostLocked(HostRef ref);
  Host* HostByUuidLocked(const std::string& uuid);
  void DropExpiredLocked(Host& host, Deferred& deferred);
  void PushQueuedLocked(Host& host, Deferred& deferred);
  void WakePullsLocked(Host& host);
  void EventPushed(const std::string& host_uuid, const std::string& event_id, bool written);
  std::string EventsReplyLocked(Host& host, const json& id, Deferred& deferred);
  void NoteLocked(Deferred& deferred, EventChange::Kind kind, const std::string& host_uuid,
                  const Event& event) const;
  // Releases `lock` (on mu_), then journals and pushes what `deferred` holds
  // under journal_mu_, taken before mu_ is released so that the order of
  // the changes is kept.
  void Finish(std::unique_lock<std::mutex>& lock, Deferred& deferred);

  const ServerOptions options;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t version_ = 0;  // bumped on every change WaitFor may look at
  std::vector<std::unique_ptr<Host>> hosts_;
  std::map<std::string, Transfer> transfers_;
  std::map<std::string, HeldTransfer> held_transfers_;
  std::map<std::string, std::weak_ptr<Socket>> terminals_;
  // Test hooks (see hooks.h and TestServer); unset in the product.
  std::deque<std::pair<PostReply, int>> scripted_;
  PostRule post_rule_;
  WebSocketUpgrade upgrade_;
  size_t record_limit_ = 0;  // messages kept in received_, the oldest go first
  std::deque<Message> received_;
  Stats stats_;
  uint64_t next_connection_ = 0;
  uint64_t next_event_ = 0;
  std::map<uint64_t, Connection> connections_;
  ConnectionLimits limits_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<Digest> discovery_digest_;
  // Serialises the journal and the pushes (see Finish); taken after mu_.
  std::mutex journal_mu_;
  WorkerPool web_pool_;

  // Network parts; set up by Start, torn down by Stop in this order.
  std::optional<asio::ssl::context> tls_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  std::mutex lifecycle_mu_;  // serialises Start and Stop
};

}  // namespace vorlix::dashboard
