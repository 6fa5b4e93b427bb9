// One HTTP connection: reads requests, answers the agent endpoints, hands
// browser requests to the web workers, and upgrades to a WebSocket.
#include "dashboard/server/http_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/session.h"
#include "dashboard/server/ws_session.h"

namespace vorlix::dashboard {
namespace session {
namespace {

// Runs a connection as a loop of asynchronous steps: read a header, screen it, read the body,
// dispatch, reply, and read again while keep-alive holds. The session is owned by the handlers it
// has pending, so it ends when a step starts no further one. Fields and stream are touched on the
// connection's executor; browser handlers run on the worker pool and post their result back to it.
// An upgrade moves the stream into a WebSocket session, after which this object must leave it
// alone.
template <class Stream>
class HttpSession final : public Closable,
                          public PullWaiter,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(Server::Impl& impl, asio::any_io_executor executor, Args&&... args)
      : impl_(impl), executor_(executor), stream_(std::forward<Args>(args)...), timer_(executor) {}

  // Runs once no handler holds the session any more. A pull still counted as held is given back,
  // and the table entry goes only if this object still owns the id.
  ~HttpSession() override {
    Unhold();
    impl_.RemoveConnection(id_, this);
  }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr. When the
  // connection is turned away, no operation is started, so the caller's reference is the last one.
  void Run() {
    const std::optional<uint64_t> id = impl_.AddConnection(this->shared_from_this(), PeerAddress());
    if (!id) return;  // turned away at a cap: the socket closes with this session
    id_ = *id;
    if constexpr (kTls<Stream>) {
      // The handshake has a header_timeout of its own, and ReadHeader starts another: with 10 s
      // configured, a TLS peer gets up to 10 s for the handshake and 10 s more for its first
      // header.
      beast::get_lowest_layer(stream_).expires_after(impl_.options.header_timeout);
      stream_.async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
              if (!Quiet(ec)) log::Printf("dashboard: TLS handshake failed: %s", ec.message());
              return;
            }
            self->ReadHeader();
          });
    } else {
      ReadHeader();
    }
  }

  // May be called from another connection's thread, as AddConnection does with a displaced one, so
  // the work is posted to this executor. Setting closed_ before the cancel lets the woken timer
  // handlers see it and stop without a reply.
  void Close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
      // The stream now belongs to the WebSocket session, so this object no longer shuts it down.
      if (self->moved_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).close();
    });
  }

  // Ends the timer wait early, so that OnHold asks for an answer again. Because it is posted, a
  // wake that comes while HandleRpc is still running takes effect after the wait is armed and is
  // not lost.
  void Wake() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      // The timer also serves ReplyLater, whose handler ignores the error code: a cancel without
      // this check would send a scripted reply before its delay is over.
      if (self->holding_) self->timer_.cancel();
    });
  }

 private:
  void ReadHeader() {
    if (closed_) return;
    // Between requests the connection may be displaced; OnHeader takes that back as soon as a
    // header is complete.
    impl_.SetConnectionIdle(id_, true);
    // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(impl_.options.header_limit));
    // The path is not known yet, so the larger limit applies until OnHeader can choose the right
    // one.
    parser_->body_limit(std::max(impl_.options.body_limit, impl_.options.transfer_body_limit));
    beast::get_lowest_layer(stream_).expires_after(answered_ ? impl_.options.idle_timeout
                                                             : impl_.options.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&HttpSession::OnHeader, this->shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return ReadFailed(ec);
    impl_.SetConnectionIdle(id_, false);
    // Upgrades leave before Screen and make their own checks in Upgrade.
    if (websocket::is_upgrade(parser_->get())) return Upgrade(parser_->release());
    if (std::optional<HttpReply> refusal = Screen(parser_->get())) {
      impl_.CountRefusedBeforeBody();
      // Handle normally sets these from the request, but it is skipped here. A body left unread
      // would be parsed as the next request, so a refused POST that declares 5000 bytes ends the
      // connection, while a refused request without a body may keep it.
      version_ = parser_->get().version();
      unread_body_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
      keep_alive_ = !unread_body_ && parser_->get().keep_alive();
      return Reply(std::move(*refusal));
    }
    const bool transfer = parser_->get().target().starts_with(kTransferPrefix);
    const size_t limit = transfer ? impl_.options.transfer_body_limit : impl_.options.body_limit;
    // The parser checks a declared length only while it reads the header, against the
    // larger limit it had then.
    if (parser_->content_length().value_or(0) > limit) return ReadFailed(http::error::body_limit);
    // With a body_limit of 1 MiB and a transfer limit of 100 MiB, an RPC body declared as 5 MiB
    // passes the header read and is stopped just above. A chunked body declares no length and is
    // counted against this limit as it arrives.
    parser_->body_limit(limit);
    // One deadline for the whole body, not renewed by single reads, so a slow trickle of bytes
    // does not extend it.
    beast::get_lowest_layer(stream_).expires_after(impl_.options.request_timeout);
    // Comes after the screening and the size check, so a refused peer gets its final answer
    // without being asked for the body.
    if (EqualFold(parser_->get()[http::field::expect], "100-continue")) {
      // curl waits for this before it sends a large body.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
      // The handler shares ownership of the response, because the write refers to it until it
      // completes.
      http::async_write(stream_, *cont,
                        [self = this->shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->ReadFailed(ec);
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // Reads are as large as the buffer's free room (at least 512 bytes): a
    // small buffer would take a large body 512 bytes at a time.
    if (parser_->content_length().value_or(0) > kBodyReadBuffer ||
        parser_->chunked()) {
      buffer_.reserve(kBodyReadBuffer);
    }
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnBody, this->shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    if (ec) return ReadFailed(ec);
    Handle(parser_->release());
  }

  // Ends the connection after a failed read, since the place where the next request would begin is
  // no longer known. Errors that Quiet accepts get neither a log line nor an answer; with no new
  // operation started, the session is then released.
  void ReadFailed(beast::error_code ec) {
    keep_alive_ = false;
    if (ec == http::error::body_limit) {
      // Makes Shutdown take in part of the rest, so that the 413 can reach a peer that is still
      // sending.
      unread_body_ = true;
      return Reply({413, "body too large\n"});
    }
    if (ec == http::error::header_limit) return Reply({431, "header too large\n"});
    if (Quiet(ec) || closed_) return;
    log::Printf("dashboard: bad HTTP request: %s", ec.message());
    Reply({400, "bad request\n"});
  }

  // What an agent endpoint refuses from the request line and header alone
  // (an unknown token, transfer or path), so that no body is read, let
  // alone inflated, for a peer without a token. The refusal is recorded;
  // nothing means the body is to be read and handled.
  std::optional<HttpReply> Screen(const Request& req) {
    // A nullopt result records nothing: the request is recorded later, by Handle or what it calls,
    // when the body is there.
    Result<Target> target = ParseTarget(req.target());
    const bool client = target.ok() && target->path.starts_with(kClientPrefix);
    // With a web handler set, paths outside the client prefix are its own business and are not
    // screened here.
    if (target.ok() && !client && impl_.options.web) return std::nullopt;
    Message m = RequestMessage(id_, req);
    // Moves `m` into the record, so it must be the last use of `m`, and each call returns at once.
    // The capture is by reference: the endpoint and host filled in before the call are part of
    // what is recorded.
    auto refuse = [&](HttpReply reply) {
      impl_.Record(std::move(m));
      return std::optional<HttpReply>(std::move(reply));
    };
    if (!target.ok()) return refuse({400, "bad request target\n"});
    if (!client) return refuse({404, "not found\n"});
    const std::string& path = target->path;
    const bool post = req.method() == http::verb::post;
    if (path == kRegisterPath) {
      m.endpoint = Endpoint::kRegister;
      if (!post) return refuse(NotAllowed());
      const std::string auth = m.Header("authorization");
      // The prefix "bearer " is 7 characters long and at least one must follow: "Bearer abc" has
      // 10 and gives the key "abc", while "Bearer " alone has 7 and is refused.
      const bool bearer = auth.size() > 7 && EqualFold(auth.substr(0, 7), "bearer ");
      if (!bearer || !impl_.DiscoveryKeyValid(auth.substr(7))) {
        log::Printf("dashboard: registration with a wrong key from %s", RemoteAddress());
        return refuse({401, "invalid discovery key\n"});
      }
      return std::nullopt;
    }
    if (path == kTerminalPath) {
      m.endpoint = Endpoint::kTerminal;
      return refuse({426, "websocket required\n"});
    }
    if (path == kRpcPath) {
      m.endpoint = Endpoint::kRpcPost;
    } else if (path.starts_with(kTransferPrefix)) {
      m.endpoint = Endpoint::kTransfer;
      const std::string_view raw = std::string_view(path).substr(kTransferPrefix.size());
      Result<std::string> id = PercentDecode(raw, false);
      // The slash is looked for before decoding, so what follows the prefix must be a single,
      // non-empty segment.
      if (raw.find('/') != std::string_view::npos || !id.ok() || id->empty()) {
        return refuse({404, "unknown transfer\n"});
      }
      m.channel = std::move(*id);
    } else {
      return refuse({404, "not found\n"});
    }
    const std::optional<HostInfo> host = impl_.Authenticate(target->Param("token"));
    if (!host) {
      log::Printf("dashboard: unknown token from %s on %s", RemoteAddress(),
                  RedactTarget(req.target()));
      return refuse({401, "unknown token\n"});
    }
    SetHost(m, *host);
    // Checked after the token, so a peer without a valid one gets 401 whatever its method, and the
    // record of a 405 names the host.
    if (!post) return refuse(NotAllowed());
    if (m.endpoint == Endpoint::kTransfer) {
      // Three outcomes: nothing found is 404, a found transfer whose second member is false is
      // 403, and otherwise the body may be read.
      auto found = impl_.FindTransfer(m.host_uuid, m.channel, target->Param("transfer_token"));
      if (!found) return refuse({404, "unknown transfer\n"});
      if (!found->second) return refuse({403, "invalid transfer token\n"});
    }
    return std::nullopt;
  }

  static HttpReply NotAllowed() {
    return {405, "method not allowed\n", "text/plain", std::nullopt, {{"Allow", "POST"}}};
  }

  // Routes the complete request again, as Screen kept nothing but its verdict. The order is path,
  // content encoding, token, method, handler; each branch that answers an agent request itself
  // records it first.
  void Handle(Request req) {
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    Message m = RequestMessage(id_, req);
    Result<Target> target = ParseTarget(req.target());
    if (!target.ok()) {
      impl_.Record(std::move(m));
      return Reply({400, "bad request target\n"});
    }
    const std::string& path = target->path;
    if (path == kRpcPath) {
      m.endpoint = Endpoint::kRpcPost;
    } else if (path == kRegisterPath) {
      m.endpoint = Endpoint::kRegister;
    } else if (path.starts_with(kTransferPrefix)) {
      m.endpoint = Endpoint::kTransfer;
      const std::string_view raw = std::string_view(path).substr(kTransferPrefix.size());
      Result<std::string> id = PercentDecode(raw, false);
      if (raw.find('/') != std::string_view::npos || !id.ok() || id->empty()) {
        impl_.Record(std::move(m));
        return Reply({404, "unknown transfer\n"});
      }
      m.channel = std::move(*id);
    } else if (path == kTerminalPath) {
      m.endpoint = Endpoint::kTerminal;
      impl_.Record(std::move(m));
      return Reply({426, "websocket required\n"});
    } else if (!path.starts_with(kClientPrefix) && impl_.options.web) {
      // Takes the headers out of `m`, which is not recorded on this path.
      return HandleWeb(std::move(req), std::move(*target), std::move(m.headers));
    } else {
      impl_.Record(std::move(m));
      return Reply({404, "not found\n"});
    }

    const size_t limit = m.endpoint == Endpoint::kTransfer ? impl_.options.transfer_body_limit
                                                           : impl_.options.body_limit;
    const std::string_view encoding = req[http::field::content_encoding];
    if (EqualFold(encoding, "gzip") || EqualFold(encoding, "x-gzip")) {
      // The limit held for the compressed bytes while they were read, and holds again for the
      // inflated ones: with a limit of 1 MiB, a 10 KiB body that inflates to 50 MiB gets 413.
      Result<std::string> body = Gunzip(req.body(), limit);
      if (!body.ok()) {
        log::Printf("dashboard: %s body from %s: %v", EndpointName(m.endpoint), RemoteAddress(),
                    body.error());
        // The record keeps the body as it was received, since there is no decoded one.
        m.body = std::move(req.body());
        impl_.Record(std::move(m));
        return Reply(body.error().Is(kTooLarge) ? HttpReply{413, "body too large\n"}
                                                : HttpReply{400, "invalid gzip body\n"});
      }
      m.body = std::move(*body);
    } else if (encoding.empty() || EqualFold(encoding, "identity")) {
      m.body = std::move(req.body());
    } else {
      m.body = std::move(req.body());
      impl_.Record(std::move(m));
      return Reply({415, "unsupported content encoding\n"});
    }

    // Registration comes before the token check: it is how an agent obtains its token, and it
    // proves itself with the discovery key instead.
    if (m.endpoint == Endpoint::kRegister) return HandleRegister(std::move(m), *target);

    // On false the 401 is already on its way and `m` has been moved from, so nothing more may be
    // done here.
    if (!Authenticated(m, *target, req)) return;
    if (req.method() != http::verb::post) {
      impl_.Record(std::move(m));
      return Reply({405, "method not allowed\n"}, "POST");
    }
    if (m.endpoint == Endpoint::kTransfer) return HandleTransfer(std::move(m), *target);
    HandleRpc(std::move(m));
  }

  void HandleRpc(Message m) {
    const json j = ParseRpc(m);
    impl_.Record(m);
    // Asked before the JSON is judged, so a rule can also script the answer to a malformed body.
    // The request is on record by then.
    if (std::optional<PostReply> scripted = impl_.ScriptedReply(m)) {
      return ReplyLater({scripted->status, std::move(scripted->body), scripted->content_type},
                        scripted->delay);
    }
    if (j.is_discarded()) {
      return Reply({400, RpcError(nullptr, -32700, "parse error"), "application/json"});
    }
    if (!IsRpcMessage(j)) {
      // Echoes the request's id if there is one; a body that is an array or has no id is answered
      // with null.
      const json id = j.is_object() && j.contains("id") ? j["id"] : json(nullptr);
      return Reply({400, RpcError(id, -32600, "invalid request"), "application/json"});
    }
    // A message without an id expects no RPC result: its acks are taken and the answer is an empty
    // 200.
    if (!j.contains("id")) {
      impl_.TakeAcks(m.host_uuid, j);
      return Reply({200, "", "application/json"});
    }
    const bool pull = m.method == "agent.pull" && impl_.options.pull_hold.count() > 0;
    std::shared_ptr<PullWaiter> waiter;
    // Passing a waiter allows AnswerRpc to return nothing, in which case the request is held and
    // Wake is expected when there may be something to send.
    if (pull) waiter = this->shared_from_this();
    if (std::optional<HttpReply> reply = impl_.AnswerRpc(m.host_uuid, j, waiter)) {
      return Reply(std::move(*reply));
    }
    holding_ = true;
    impl_.PullHeld(1);
    hold_host_ = m.host_uuid;
    hold_request_ = j;
    // Set once per request, so wakes that bring no answer do not lengthen the hold. The request is
    // stored because OnHold must ask with it again.
    hold_deadline_ = SteadyClock::now() + impl_.options.pull_hold;
    WaitHold();
  }

  // With a hold of 30 s, a wake after 12 s that yields no reply leads back here for the remaining
  // 18 s.
  void WaitHold() {
    timer_.expires_at(hold_deadline_);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->OnHold(); });
  }

  // Reached both at the deadline and through a cancel by Wake or Close, so the error code is
  // ignored: closed_ and the clock tell the cases apart.
  void OnHold() {
    if (closed_) return Unhold();
    const bool last = SteadyClock::now() >= hold_deadline_;
    std::shared_ptr<PullWaiter> waiter;
    // Past the deadline no waiter is passed, which asks for a final answer instead of another
    // round of waiting.
    if (!last) waiter = this->shared_from_this();
    std::optional<HttpReply> reply = impl_.AnswerRpc(hold_host_, hold_request_, waiter);
    if (!reply) return WaitHold();
    Unhold();
    Reply(std::move(*reply));
  }

  // Balances the PullHeld(1) of HandleRpc exactly once: holding_ is cleared first, so the later
  // call from the destructor does nothing.
  void Unhold() {
    if (!holding_) return;
    holding_ = false;
    impl_.PullHeld(-1);
  }

  // The browser side: the handler runs on a worker, the reply is written here.
  void HandleWeb(Request req, Target target, Headers headers) {
    // The worker outlives this call, so it gets its own copy of what it needs, in shared
    // ownership. The peer address is read here too, because the stream must not be touched from a
    // worker.
    auto request = std::make_shared<web::Request>();
    request->method = std::string(req.method_string());
    request->target = std::string(req.target());
    request->parsed = std::move(target);
    request->headers = std::move(headers);
    request->body = std::move(req.body());
    request->peer = PeerAddress();
    const bool head = req.method() == http::verb::head;
    const bool posted =
        impl_.web_pool_.Post([self = this->shared_from_this(), request, head] {
          web::Response response;
          // An exception must not leave the task on the worker; it becomes a 500 like any other
          // response.
          try {
            response = self->impl_.options.web->Handle(*request);
          } catch (const std::exception& e) {
            log::Printf("dashboard: web handler failed: %s", e.what());
            response = {500, "text/plain", "internal error\n", {}};
          }
          // Reply uses the stream and the session's fields, so it has to run on the connection's
          // executor, not on the worker.
          asio::post(self->executor_, [self, reply = BrowserReply(std::move(response), head)]() mutable {
            self->Reply(std::move(reply));
          });
        });
    // The task was not taken, so nobody else will answer; the peer is told to try again in a
    // second.
    if (!posted) Reply({503, "busy\n", "text/plain", {}, {{"Retry-After", "1"}}});
  }

  // A browser WebSocket: the handler decides on a worker; an accepted socket
  // then runs on this connection's strand like the agent's.
  void UpgradeWeb(Request req, Target target, Headers headers) {
    auto request = std::make_shared<web::Request>();
    request->method = std::string(req.method_string());
    request->target = std::string(req.target());
    request->parsed = std::move(target);
    request->headers = std::move(headers);
    request->peer = PeerAddress();
    auto upgrade = std::make_shared<Request>(std::move(req));
    // Made before the handler exists, because Upgrade receives it and the handler may keep it; the
    // socket is attached to it only after the decision.
    auto sink = std::make_shared<BrowserSink>();
    const bool posted = impl_.web_pool_.Post([self = this->shared_from_this(), request, upgrade,
                                              sink] {
      std::variant<web::Response, std::shared_ptr<web::SocketHandler>> result;
      try {
        result = self->impl_.options.web->Upgrade(*request, sink);
      } catch (const std::exception& e) {
        log::Printf("dashboard: web handler failed: %s", e.what());
        result = web::Response{500, "text/plain", "internal error\n", {}};
      }
      asio::post(self->executor_, [self, upgrade, sink, result = std::move(result)]() mutable {
        self->FinishWebUpgrade(std::move(*upgrade), sink, std::move(result));
      });
    });
    if (!posted) Reply({503, "busy\n", "text/plain", {}, {{"Retry-After", "1"}}});
  }

  void FinishWebUpgrade(Request req, const std::shared_ptr<BrowserSink>& sink,
                        std::variant<web::Response, std::shared_ptr<web::SocketHandler>> result) {
    if (auto* refusal = std::get_if<web::Response>(&result)) {
      if (refusal->status < 200) refusal->status = 500;  // never a 101 without a socket
      return Reply(BrowserReply(std::move(*refusal), false));
    }
    std::shared_ptr<web::SocketHandler> handler =
        std::move(std::get<std::shared_ptr<web::SocketHandler>>(result));
    if (!handler) return Reply({500, "internal error\n"});
    // The connection can be closed while the worker decides. The handler it made is then told that
    // its socket has ended, although none was started.
    if (closed_) {
      sink->Ended();
      handler->OnClose();
      return;
    }
    // Set before the stream is moved away, so that a Close running later does not touch the
    // moved-from stream.
    moved_ = true;
    Message base;
    base.connection = id_;
    StartWebSocket(impl_, id_, std::move(stream_), WsKind::kBrowser, std::move(base),
                   std::move(req), std::move(handler), sink);
  }

  void HandleRegister(Message m, const Target& target) {
    if (m.http_method != "POST") {
      impl_.Record(std::move(m));
      return Reply({405, "method not allowed\n"}, "POST");
    }
    const std::string auth = m.Header("authorization");
    const bool bearer = auth.size() > 7 && EqualFold(auth.substr(0, 7), "bearer ");
    if (!bearer || !impl_.DiscoveryKeyValid(auth.substr(7))) {
      impl_.Record(std::move(m));
      log::Printf("dashboard: registration with a wrong key from %s", RemoteAddress());
      return Reply({401, "invalid discovery key\n"});
    }
    // From here each step runs only while `err` is empty, so `*host` is not read after a failed
    // NewHost.
    Result<HostInfo> host = Server::Impl::NewHost(target.Param("name"));
    Error err = host.error();
    if (!err && impl_.options.on_register) {
      try {
        // Runs before InsertHost, so a callback that fails or throws leaves no host behind in the
        // table.
        err = impl_.options.on_register(*host);
      } catch (const std::exception& e) {
        err = Errorf("%s", e.what());
      }
    }
    if (!err) err = impl_.InsertHost(*host, SecretDigest(host->token));
    if (err) {
      impl_.Record(std::move(m));
      log::Println("dashboard: registration failed:", err);
      return Reply({500, "registration failed\n"});
    }
    SetHost(m, *host);
    impl_.Record(std::move(m));
    log::Printf("dashboard: registered host %q as %s", host->name, host->uuid);
    // Gives the agent its uuid and token. The literals leave out the quotes around both values
    // because Dump writes them as JSON strings.
    Reply({200,
           R"({"status":"success","message":"registered","data":{"uuid":)" + Dump(host->uuid) +
               R"(,"token":)" + Dump(host->token) + "}}",
           "application/json"});
  }

  void HandleTransfer(Message m, const Target& target) {
    impl_.Record(m);
    // Looked up again although Screen did so: the transfer may have changed while the body was
    // being read.
    auto found = impl_.FindTransfer(m.host_uuid, m.channel, target.Param("transfer_token"));
    if (!found) return Reply({404, "unknown transfer\n"});
    if (!found->second) return Reply({403, "invalid transfer token\n"});
    TransferReply reply;
    try {
      // Runs directly on the connection's executor, not on the worker pool, so a slow handler
      // delays this connection's other work.
      reply = found->first(m);
    } catch (const std::exception& e) {
      log::Printf("dashboard: transfer handler failed: %s", e.what());
      return Reply({500, "transfer failed\n"});
    }
    Reply({reply.status, std::move(reply.body), std::move(reply.content_type), reply.cut_after});
  }

  // Does the routing, token check and recording that Screen and Handle do for plain requests. A
  // failure at any point is answered as ordinary HTTP, since the stream has not been handed over
  // yet.
  void Upgrade(Request req) {
    keep_alive_ = false;  // a refused upgrade ends the connection
    version_ = req.version();
    Message m = RequestMessage(id_, req);
    m.handshake = true;
    Result<Target> target = ParseTarget(req.target());
    if (!target.ok()) {
      impl_.Record(std::move(m));
      return Reply({400, "bad request target\n"});
    }
    WsKind kind;
    if (target->path == kRpcPath) {
      kind = WsKind::kRpc;
      m.endpoint = Endpoint::kRpcWebSocket;
    } else if (target->path == kTerminalPath) {
      kind = WsKind::kTerminal;
      m.endpoint = Endpoint::kTerminal;
      m.channel = target->Param("id");
    } else if (!target->path.starts_with(kClientPrefix) && impl_.options.web) {
      return UpgradeWeb(std::move(req), std::move(*target), std::move(m.headers));
    } else {
      impl_.Record(std::move(m));
      return Reply({404, "not found\n"});
    }
    if (!Authenticated(m, *target, req)) return;
    if (kind == WsKind::kRpc) {
      // The upgrade policy applies to RPC sockets that have passed the token check; a terminal
      // socket must instead name a channel announced for this very host.
      const WebSocketUpgrade policy = impl_.upgrade();
      if (!policy.accept) {
        impl_.Record(std::move(m));
        return Reply({policy.status, "websocket refused\n"});
      }
    } else if (m.channel.empty() || !impl_.TerminalAnnounced(m.host_uuid, m.channel)) {
      impl_.Record(std::move(m));
      return Reply({404, "unknown terminal request\n"});
    }
    impl_.Record(m);
    // The handshake is on record; `m` now goes on as the base message of the socket, so the mark
    // is taken off.
    m.handshake = false;
    moved_ = true;
    StartWebSocket(impl_, id_, std::move(stream_), kind, std::move(m), std::move(req));
  }

  // Shares timer_ with the pull hold, which works because a connection handles one request at a
  // time. A delay of zero or less answers at once; Close cancels the wait, and closed_ then
  // suppresses the reply.
  void ReplyLater(HttpReply reply, std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return Reply(std::move(reply));
    timer_.expires_after(delay);
    timer_.async_wait(
        [self = this->shared_from_this(), reply = std::move(reply)](beast::error_code) mutable {
          if (self->closed_) return;
          self->Reply(std::move(reply));
        });
  }

  // Files the host that the request's token names into `m`; otherwise
  // records the request, answers 401 and returns false.
  bool Authenticated(Message& m, const Target& target, const Request& req) {
    const std::optional<HostInfo> host = impl_.Authenticate(target.Param("token"));
    if (!host) {
      impl_.Record(std::move(m));
      log::Printf("dashboard: unknown token from %s on %s", RemoteAddress(),
                  RedactTarget(req.target()));
      Reply({401, "unknown token\n"});
      return false;
    }
    SetHost(m, *host);
    return true;
  }

  // Ordinary HTTP answers leave through here, and its write handler decides whether the connection
  // goes on. After Close nothing is written.
  void Reply(HttpReply reply, std::string_view allow = {}) {
    if (closed_) return;
    // Beast throws on a status above 999, and handlers or test rules may supply odd numbers: 0 or
    // 1000 is sent as 500.
    const int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    auto res = std::make_shared<Response>();
    res->result(static_cast<unsigned>(status));
    res->version(version_);
    res->set(http::field::server, kServerName);
    if (!allow.empty()) res->set(http::field::allow, allow);
    if (!reply.body.empty()) res->set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) {
      // The length and connection headers are set here, so a handler's header that FramingHeader
      // matches is dropped, as is one whose name or value SafeHeaderValue rejects.
      if (FramingHeader(name) || !SafeHeaderValue(name) || !SafeHeaderValue(value)) continue;
      // insert keeps repeated names, where set would replace the earlier one, so a handler can
      // send several cookies.
      res->insert(name, value);
    }
    // For a body of 1000 bytes cut after 400, the header says 1000 and 400 are sent. The peer
    // would take a next response for the missing 600, so keep-alive must be off before the header
    // is built.
    if (reply.cut_after && *reply.cut_after < reply.body.size()) keep_alive_ = false;
    answered_ = true;
    res->keep_alive(keep_alive_);
    res->body() = std::move(reply.body);
    try {
      res->prepare_payload();
    } catch (const std::exception&) {
      res->body().clear();  // a body where the status allows none (1xx, 204, 304)
      res->prepare_payload();
    }
    // A HEAD answer declares the length the body would have had but sends none of it: a page of
    // 2048 bytes gives Content-Length 2048 and no body.
    if (reply.head) {
      const size_t length = res->body().size();
      res->body().clear();
      if (length > 0) res->content_length(length);
    }
    // The length stays declared in full; the connection ends after the part.
    if (reply.cut_after && *reply.cut_after < res->body().size()) {
      res->body().resize(*reply.cut_after);
    }
    // The earlier deadline may have passed during a hold, a delay or a worker's run, and would
    // fail the write at once, so a new one is set.
    beast::get_lowest_layer(stream_).expires_after(impl_.options.request_timeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) {
                          if (!Quiet(ec)) {
                            log::Printf("dashboard: HTTP write failed: %s", ec.message());
                          }
                          return;
                        }
                        // The message's own flag is asked, which also reflects its HTTP version.
                        if (res->keep_alive()) return self->ReadHeader();
                        self->Shutdown();
                      });
  }

  void Shutdown() {
    if constexpr (kTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(impl_.options.request_timeout);
      // The empty handler keeps the session, and so the socket, alive until the TLS shutdown is
      // finished or times out.
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      // Closes the sending side alone: the peer sees the end of the answer while this side can
      // still read.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (unread_body_) {
        // Lingering connections count as idle, so one that is merely being drained gives way to a
        // newcomer at the cap.
        impl_.SetConnectionIdle(id_, true);
        stream_.expires_after(kLinger);
        Drain(0);
      }
    }
  }

  // Closing on unread bytes resets the connection, which can destroy the
  // answer before the peer has read it; so some of a refused body is taken
  // in, and dropped, before the socket closes.
  void Drain(size_t taken) {
    // Checked before a read, so up to 16 KiB less one byte more than kLingerBytes may be taken.
    // The time limit set in Shutdown covers the reads together.
    if (closed_ || taken >= kLingerBytes) return;
    if (drain_.empty()) drain_.resize(16 * 1024);
    stream_.async_read_some(asio::buffer(drain_), [self = this->shared_from_this(), taken](
                                                      beast::error_code ec, size_t n) {
      if (!ec) self->Drain(taken + n);
    });
  }

  // The peer's address alone: a reconnect from the same machine is the same peer.
  std::string PeerAddress() {
    beast::error_code ec;
    const tcp::endpoint remote = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (ec) return "unknown peer";
    return remote.address().to_string();
  }

  std::string RemoteAddress() {
    beast::error_code ec;
    const tcp::endpoint remote = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (ec) return "unknown peer";
    return remote.address().to_string() + ":" + std::to_string(remote.port());
  }

  Server::Impl& impl_;
  const asio::any_io_executor executor_;
  // Stays 0 when the connection is not admitted.
  uint64_t id_ = 0;
  Stream stream_;
  asio::steady_timer timer_;  // pull hold and scripted delays
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Beast's form of the version, major times ten plus minor: 11 is HTTP/1.1. Used as it stands if
  // reading fails before a first request is complete.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool answered_ = false;     // a request was answered: later ones are keep-alive
  bool unread_body_ = false;  // the connection ends with a body left unread
  std::string drain_;         // scratch for Drain
  bool closed_ = false;
  bool moved_ = false;  // the stream went to a WebSocket
  bool holding_ = false;
  // This and the next two fields have meaning only while holding_ is true.
  std::string hold_host_;
  json hold_request_;
  SteadyClock::time_point hold_deadline_;
};

}  // namespace
}  // namespace session

void StartHttpSession(Server::Impl& impl, boost::asio::ip::tcp::socket socket) {
  using namespace session;
  // Taken before the socket is moved away. The session posts its own work to the same executor
  // that runs the stream's handlers.
  const asio::any_io_executor executor = socket.get_executor();
  if (impl.tls_) {
    // The pointer made here is temporary: once Run returns, the operation it started is what keeps
    // the session alive.
    std::make_shared<HttpSession<TlsStream>>(impl, executor, std::move(socket), *impl.tls_)->Run();
  } else {
    std::make_shared<HttpSession<PlainStream>>(impl, executor, std::move(socket))->Run();
  }
}

}  // namespace vorlix::dashboard
