// The reference dashboard: the peer an agent talks to. It serves the four
// client endpoints (JSON-RPC over WebSocket and POST, terminals, transfers,
// registration), keeps a table of hosts with their queued events, and records
// every message it receives for an observer (on_message) to see.
//
// Delivery of queued events:
// - on the RPC WebSocket an event is pushed as a request whose "id" is the
//   event id, and is done once the frame has been written;
// - over POST every request with an id gets the host's pending events in its
//   reply; an event handed out by POST stays pending (and is handed out again)
//   until an "ack_event_ids" list names it. An event handed out by POST is
//   never pushed on a WebSocket, so an agent that got it by pull does not run
//   it twice;
// - an "agent.pull" that finds nothing is held until an event is queued or
//   the hold time passes, then answered with what there is.
// Events past their expiry are dropped without being delivered.
//
// All methods are thread-safe. Callbacks (rules, transfer handlers, the
// message observer) run on the server's threads, possibly several at once;
// they may call back into the server (Stop excepted) and should return
// promptly, as each holds one of its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "dashboard/server/wire.h"
#include "link/rpc/limits.h"

namespace vorlix::dashboard {

namespace web {
class Handler;
}
class TestServer;

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Endpoint {
  kRpcWebSocket,  // a frame on "/api/clients/v2/rpc"
  kRpcPost,       // a POST to "/api/clients/v2/rpc"
  kTerminal,      // a frame on "/api/clients/terminal"
  kTransfer,      // a POST to "/api/clients/transfer/<id>"
  kRegister,      // a POST to "/api/clients/register"
  kOther,         // any other request (answered 404/405/401)
};
std::string_view EndpointName(Endpoint endpoint);

// One received request or WebSocket frame.
struct Message {
  Endpoint endpoint = Endpoint::kOther;
  uint64_t connection = 0;  // TCP connection number, from 1
  std::string host;         // name of the host whose token it carried; empty when unknown
  std::string host_uuid;
  std::string http_method;  // "POST", "GET"...; for frames that of the upgrade request
  std::string target;       // as received, token included: never log it unredacted
  Headers headers;          // names lower-cased; for frames those of the upgrade request
  std::string body;         // decoded body or frame data (raw when it could not be decoded)
  bool binary = false;      // a binary frame
  bool handshake = false;   // the WebSocket upgrade request itself, not a frame
  bool closed = false;      // the WebSocket ended (no data); for terminals and RPC sockets
  std::string method;       // JSON-RPC "method", when the body is a JSON-RPC message
  std::string rpc_id;       // JSON text of the JSON-RPC "id"; empty for notifications
  std::string channel;      // terminal request id or transfer id
  std::chrono::system_clock::time_point time;

  // First value of a header (name in any case); empty when absent.
  std::string Header(std::string_view name) const;
};

struct TransferReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  // A fault for tests, kept in the core as only the connection can cut its
  // own reply: the reply declares the whole body, but the connection is
  // closed after this many bytes of it.
  std::optional<size_t> cut_after;
};
using TransferHandler = std::function<TransferReply(const Message& request)>;

// A download range as the agent sent it to a transfer held by ExpectHostDownload.
struct TransferRange {
  int64_t offset = -1;  // "X-Vorlix-Transfer-Offset"; -1 when absent or not a number
  int64_t length = -1;  // "X-Vorlix-Transfer-Length"
  std::string content_range;  // "Content-Range" as sent; empty when absent
  Headers headers;            // names lower-cased
  std::string body;
};

// A change of a queued event's state, for the journal: queued; handed out
// in a POST reply (the first time); about to be written to a WebSocket;
// done (acknowledged, or written); dropped (expired, or its host removed).
struct EventChange {
  enum class Kind { kQueued, kHandedOut, kPushing, kDone, kDropped };
  Kind kind = Kind::kQueued;
  std::string host_uuid;
  std::string event_id;
  std::string method;       // set for kQueued
  std::string params_json;  // set for kQueued; empty: none
  std::chrono::system_clock::time_point created, expires;  // set for kQueued
};

struct HostInfo {
  std::string name;
  std::string uuid;
  std::string token;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // an IP literal: "127.0.0.1", "::1", ...
  uint16_t port = 0;                  // 0: any free port
  // PEM files; both set: TLS on every connection (https/wss).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Key that "/api/clients/register" accepts; empty: registration refused.
  // Only its digest is kept; Server::SetDiscoveryKeyDigest replaces it.
  std::string discovery_key;
  // Sees a host that registered before the agent is answered, so that a
  // store can keep it; it may change the name (to keep names unique). An
  // error refuses the registration (500) and the host is not added.
  std::function<Error(HostInfo& host)> on_register;
  size_t threads = 2;
  // TCP connections at once, in all and from one AddressKey (an IPv4
  // address, an IPv6 /64); 0: no cap. The total is lowered to what the
  // descriptor limit leaves room for. At a cap the connection idle longest
  // gives way; with none idle the newcomer is closed (see ConnectionLimits).
  size_t max_connections = 10000;
  size_t max_connections_per_address = 256;
  std::chrono::milliseconds pull_hold{30000};
  std::chrono::milliseconds event_ttl{5 * 60 * 1000};  // below the agent's 10-minute seen window
  std::chrono::milliseconds idle_timeout{60000};       // idle keep-alive HTTP connection
  // A new connection's TLS handshake and first request header: a client
  // sends these at once, so a socket that stays silent goes early.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds request_timeout{120000};   // reading one request's body, replying
  size_t header_limit = 16 * 1024;
  // RPC and registration bodies, after gunzip; never below what the agent sends.
  size_t body_limit = rpc::kMaxRPCBodyBytes;
  size_t transfer_body_limit = 128u << 20;  // the agent's largest download range
  size_t ws_message_limit = 64u << 20;
  // Sees every message as it is recorded.
  std::function<void(const Message&)> on_message;
  // Requests outside "/api/clients/" (the browser side); none: 404. Its
  // calls run on a pool of `web_workers` threads, never on the network
  // threads; requests beyond `web_queue_limit` waiting for a worker get 503.
  // Such requests are not recorded and never reach on_message.
  std::shared_ptr<web::Handler> web;
  size_t web_workers = 16;  // threads that run web::Handler::Handle
  size_t web_queue_limit = 1024;
  // Event journal: sees every change of an event's state so that a store can
  // keep events across restarts (see RestoreEvent). Changes of one server
  // arrive one at a time and in the order they happened, each before its
  // effect is visible to the agent (a push is journalled before the frame is
  // written, an ack before the reply). It must not call the server.
  std::function<void(const EventChange&)> on_event;
};

struct Stats {
  uint64_t tcp_accepted = 0;
  uint64_t websockets_accepted = 0;  // RPC WebSockets
  uint64_t websockets_open = 0;
  uint64_t terminals_accepted = 0;
  uint64_t terminals_open = 0;
  uint64_t pulls_held = 0;  // pulls waiting right now
  uint64_t connections_open = 0;       // TCP connections held right now
  uint64_t connections_refused = 0;    // closed at once: a cap was reached, none idle
  uint64_t connections_displaced = 0;  // idle ones closed to make room
  // Agent-endpoint requests answered from their header alone (unknown
  // token, transfer or path), their body left unread.
  uint64_t refused_before_body = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads. Once per server.
  Error Start();
  // Closes every connection and joins the threads. Idempotent.
  void Stop();

  uint16_t port() const;
  // "http://127.0.0.1:PORT", "https://[::1]:PORT": the agent's endpoint.
  std::string endpoint() const;

  // A new host with a random uuid and token.
  Result<HostInfo> AddHostInfo(const std::string& name);
  // The token of a new host; empty if the random source failed.
  std::string AddHost(const std::string& name);
  std::vector<HostInfo> Hosts() const;

  // Replaces the discovery key by its digest; nothing refuses registration.
  void SetDiscoveryKeyDigest(std::optional<Digest> digest);

  // Hosts of a store, known by the digest of their token only. Adding a
  // host again with the same uuid and digest does nothing.
  Error AddKnownHost(const std::string& name, const std::string& uuid, const Digest& token_digest);
  Error RemoveHost(std::string_view host_uuid);
  // True while the host holds an RPC WebSocket or a held pull.
  bool HostConnected(std::string_view host_uuid) const;
  // Queues an event for the host; `params_json` is a JSON text or empty for
  // none. An "agent.terminal.request" announces its "request_id" to the
  // terminal endpoint. Returns the event id.
  Result<std::string> QueueHostEvent(std::string_view host_uuid, std::string_view method,
                                     std::string_view params_json = {});
  // Transfers held for the browser side: see TakeDownload.
  Error ExpectHostDownload(std::string_view host_uuid, std::string transfer_id,
                           std::string transfer_token);
  Error OfferHostUpload(std::string_view host_uuid, std::string transfer_id,
                        std::string transfer_token, std::string chunk);
  // Queues an event kept from before a restart under its own id and state
  // (one handed out by POST stays handed out; one that was being pushed is
  // not pushed again). Call before Start.
  Error RestoreEvent(const std::string& host_uuid, const std::string& event_id,
                     std::string_view method, std::string_view params_json,
                     std::chrono::system_clock::time_point created,
                     std::chrono::system_clock::time_point expires, bool handed_out);

  // Transfers held for the browser side.
  // Download (ExpectHostDownload): the first POST to the transfer whose body
  // matches its "X-Vorlix-Transfer-Length" is kept (answered 200; a mismatch
  // 400, a second POST 409) until TakeDownload hands it over.
  // Waits for the range of such a transfer; the transfer is forgotten once
  // taken.
  std::optional<TransferRange> TakeDownload(std::string_view transfer_id,
                                            std::chrono::milliseconds timeout);
  // Upload (OfferHostUpload): `chunk` is the whole body of the reply to the
  // agent's POST. It is handed out once; the transfer is forgotten then.

  // Drops a transfer held by ExpectHostDownload or OfferHostUpload that is no longer
  // waited for (the agent never came, or came for nothing); a later request
  // for it is refused. Unknown ids are ignored.
  void ForgetTransfer(std::string_view transfer_id);

  // Sends to the newest terminal connection of that request id.
  Error SendTerminal(std::string_view request_id, std::string data, bool binary = true);
  Error CloseTerminal(std::string_view request_id);

  Stats stats() const;

  struct Impl;

 private:
  // The test controls (dashboard/server/testing) reach the hooks in Impl:
  // scripted POST replies, the upgrade answer, the record of messages.
  friend class TestServer;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlix::dashboard
