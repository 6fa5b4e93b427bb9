// The dashboard's network side: the listener, HTTP connections (plain or
// TLS) and the WebSockets they are upgraded to. Each connection runs on its
// own strand; the shared state is reached only through Server::Impl.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <type_traits>

#include "common/format.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "dashboard/server/web_types.h"
#include "dashboard/server/impl.h"
#include "link/deflate/inflating_stream.h"

namespace vorlix::dashboard {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Serves agents and browsers on one listening port. An accepted socket becomes an HttpSession,
// which reads a header, screens it, reads the body, handles the request and replies, then starts
// over or shuts down; an upgrade request moves its stream into a WsSession instead. Sessions stay
// alive through the shared pointers in their pending handlers, and their flags are touched only on
// their own strand, so calls from other threads are posted there. Web handlers run on the
// WorkerPool and post their results back. Start and StopLocked bring these parts up and down in a
// fixed order.
constexpr std::string_view kRpcPath = "/api/clients/v2/rpc";
constexpr std::string_view kTerminalPath = "/api/clients/terminal";
constexpr std::string_view kTransferPrefix = "/api/clients/transfer/";
constexpr std::string_view kRegisterPath = "/api/clients/register";
// Paths under this prefix belong to the agents even when a web handler is set: an unknown one such
// as /api/clients/x gets a 404 here and never reaches the web side.
constexpr std::string_view kClientPrefix = "/api/clients/";
constexpr std::string_view kServerName = "vorlix-dashboard";
constexpr size_t kMaxJsonDepth = 64;
constexpr size_t kMaxPemSize = 1 << 20;
constexpr size_t kBodyReadBuffer = 256 * 1024;
// How long, and how much, of a body left unread is taken in before the
// connection closes (see HttpSession::Drain).
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

// Ends a connection without a log line: the peer went away or timed out.
bool Quiet(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == websocket::error::closed ||
         ec == ssl::error::stream_truncated;
}

bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Compact output. Invalid UTF-8 in a string is replaced instead of making dump throw, which
// matters because ids taken from a peer's request are written back through here.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Copies everything but the body, which the caller fills in once it has been read and unpacked.
// Header names are lowercased, so lookups such as Header("authorization") do not depend on the
// peer's spelling; a repeated header keeps one entry for each occurrence.
Message RequestMessage(uint64_t connection, const Request& req) {
  Message m;
  m.connection = connection;
  m.http_method = std::string(req.method_string());
  m.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  m.time = std::chrono::system_clock::now();
  return m;
}

void SetHost(Message& m, const HostInfo& host) {
  m.host = host.name;
  m.host_uuid = host.uuid;
}

// Parses a JSON-RPC body and notes its method and id in the message. A
// discarded value when the body is not JSON.
json ParseRpc(Message& m) {
  // Nesting is checked on the raw text before the parser sees it. A body deeper than 64 levels
  // gives the same discarded value as broken JSON, so callers need only one error path.
  if (!JsonNestingWithin(m.body, kMaxJsonDepth)) return json(json::value_t::discarded);
  json j = json::parse(m.body, nullptr, false);
  if (!j.is_object()) return j;
  if (const auto it = j.find("method"); it != j.end() && it->is_string()) {
    m.method = it->get<std::string>();
  }
  // The id is kept as JSON text, so a number and a string stay distinct: 7 is stored as 7, while
  // "7" keeps its quotes.
  if (const auto it = j.find("id"); it != j.end()) m.rpc_id = Dump(*it);
  return j;
}

// The version has to be the string "2.0"; the number 2.0 does not match. The id is not checked,
// since a message without one is a valid notification.
bool IsRpcMessage(const json& j) {
  if (!j.is_object()) return false;
  const auto version = j.find("jsonrpc");
  const auto method = j.find("method");
  return version != j.end() && *version == "2.0" && method != j.end() && method->is_string();
}

// Builds the reply as text; id and message pass through Dump, so quotes in them are escaped. A
// null id with code -32700 and "parse error" gives
// {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}}.
std::string RpcError(const json& id, int code, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":)" + Dump(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + Dump(std::string(text)) + "}}";
}

// Headers the connection sets itself, so a handler cannot break the framing.
bool FramingHeader(std::string_view name) {
  return EqualFold(name, "content-length") || EqualFold(name, "transfer-encoding") ||
         EqualFold(name, "connection") || EqualFold(name, "server") || EqualFold(name, "upgrade");
}

// A value with a line break would start a header of its own.
bool SafeHeaderValue(std::string_view value) {
  // The explicit length of 3 puts the NUL into the search set; built from the literal alone, the
  // view would end before it and hold only CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// `head` is carried along because only Reply can leave the body out, after it has worked out the
// length to declare.
HttpReply BrowserReply(web::Response response, bool head) {
  HttpReply reply;
  reply.status = response.status;
  reply.body = std::move(response.body);
  reply.content_type = std::move(response.content_type);
  reply.headers = std::move(response.headers);
  reply.head = head;
  return reply;
}

// --- WebSocket ---

enum class WsKind { kRpc, kTerminal, kBrowser };

// The application's end of a browser WebSocket. Frames sent before the
// handshake is done wait here; after the socket ended they are dropped.
class BrowserSink final : public web::SocketSink {
 public:
  // The lock is held across the hand-over, so frames go out in the order of the Send calls,
  // including those made while Attach is passing on the waiting ones. Whether a frame was written
  // is not reported back.
  void Send(std::string data, bool binary) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || ended_) return;
    if (std::shared_ptr<Socket> socket = socket_.lock()) {
      socket->Send(std::move(data), binary, [](bool) {});
    } else {
      waiting_.emplace_back(std::move(data), binary);
    }
  }

  // Before the handshake is done there is no socket to close; closing_ then remembers the request
  // and Attach carries it out. From here on Send drops new frames, but frames accepted earlier
  // still go out.
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || ended_) return;
    closing_ = true;
    if (std::shared_ptr<Socket> socket = socket_.lock()) socket->CloseGracefully();
  }

  void Attach(const std::shared_ptr<Socket>& socket) {
    std::lock_guard<std::mutex> lock(mu_);
    socket_ = socket;
    // The waiting frames go first and the close last, so a handler that sent two frames and closed
    // during the upgrade still has both delivered before the close frame.
    for (auto& [data, binary] : waiting_) socket->Send(std::move(data), binary, [](bool) {});
    waiting_.clear();
    if (closing_) socket->CloseGracefully();
  }

  // Lets go of the socket and the waiting frames. The handler may keep the sink for longer; its
  // later Send and Close calls then return at once.
  void Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    socket_.reset();
    waiting_.clear();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<Socket> socket_;                          // guarded by mu_
  std::vector<std::pair<std::string, bool>> waiting_;     // guarded by mu_
  bool closing_ = false;                                  // guarded by mu_
  bool ended_ = false;                                    // guarded by mu_
};

template <class Stream>
class WsSession final : public Socket, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Server::Impl& impl, uint64_t id, Stream&& stream, WsKind kind, Message base,
            std::shared_ptr<web::SocketHandler> handler = nullptr,
            std::shared_ptr<BrowserSink> sink = nullptr)
      : impl_(impl),
        id_(id),
        ws_(std::move(stream)),
        kind_(kind),
        base_(std::move(base)),
        handler_(std::move(handler)),
        sink_(std::move(sink)) {}

  // End does nothing when the read loop has already run it; here it covers sessions whose handlers
  // are destroyed without being called, as when the io_context goes away.
  ~WsSession() override {
    End();
    impl_.RemoveConnection(id_, this);
  }

  // Call once, on a session owned by a shared_ptr. The connection number moves from the HTTP
  // session to this object first, so that a close through the connection table reaches the new
  // owner of the stream.
  void Start(Request req) {
    impl_.ReplaceConnection(id_, this->shared_from_this());
    req_ = std::move(req);
    // The HTTP deadline on the TCP stream would otherwise cut the WebSocket off; from here the
    // timeouts set on ws_ itself apply.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Browsers answer pings without help, so a terminal left quiet stays open.
    timeout.keep_alive_pings = kind_ == WsKind::kBrowser;
    ws_.set_option(timeout);
    websocket::permessage_deflate deflate;
    // Compression is offered to agents only, not to browsers.
    deflate.server_enable = kind_ != WsKind::kBrowser;
    ws_.set_option(deflate);
    ws_.read_message_max(impl_.options.ws_message_limit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.async_accept(req_,
                     beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
  }

  // May be called from any thread, since the work is posted to the strand. `done` is called with
  // false if the connection is closed or its handshake is not finished; otherwise the frame joins
  // out_ and `done` waits for its write to end.
  void Send(std::string data, bool binary, std::function<void(bool)> done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), data = std::move(data), binary,
                                    done = std::move(done)]() mutable {
      if (self->closed_ || !self->attached_) {
        done(false);
        return;
      }
      self->out_.push_back({std::move(data), binary, std::move(done)});
      self->WriteNext();
    });
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // Set first, so that nothing queued afterwards is written. Frames in out_ are reported as
      // failed here, while one already being written is reported by OnWrite once the closed socket
      // ends it. The pending read fails as well, and OnRead then runs End.
      self->closed_ = true;
      self->FailQueued();
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void CloseGracefully() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // Only sets a flag: WriteNext sends the close frame once out_ is empty, so frames queued
      // before this call still go out.
      self->close_after_writes_ = true;
      self->WriteNext();
    });
  }

 private:
  struct Out {
    std::string data;
    bool binary;
    std::function<void(bool)> done;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      if (!Quiet(ec)) log::Printf("dashboard: WebSocket handshake failed: %s", ec.message());
      closed_ = true;
      // A browser handler exists before the handshake and must learn that its socket is gone. An
      // agent socket was never attached, so there is nothing to take back.
      if (kind_ == WsKind::kBrowser) End();
      return;
    }
    // Must be set before the attach calls: frames those calls queue are posted to the strand, and
    // Send fails them while this is false.
    attached_ = true;
    switch (kind_) {
      case WsKind::kRpc:
        impl_.AttachRpcSocket(base_.host_uuid, this->shared_from_this());
        break;
      case WsKind::kTerminal:
        impl_.AttachTerminal(base_.channel, this->shared_from_this());
        break;
      case WsKind::kBrowser:
        sink_->Attach(this->shared_from_this());
        break;
    }
    Read();
  }

  void Read() {
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&WsSession::OnRead, this->shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec) {
      if (!Quiet(ec)) log::Printf("dashboard: WebSocket read failed: %s", ec.message());
      closed_ = true;
      FailQueued();
      End();
      return;
    }
    if (kind_ == WsKind::kBrowser) {
      // The data is copied out and the buffer emptied before the handler runs; otherwise the next
      // read would append to this message.
      std::string data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      // An exception from the handler costs only this message; the socket stays open and reads on.
      // The handler runs on the connection's strand, so a slow one holds up reads and writes here.
      try {
        handler_->OnMessage(std::move(data), ws_.got_binary());
      } catch (const std::exception& e) {
        log::Printf("dashboard: browser socket handler failed: %s", e.what());
      }
      return Read();
    }
    // Each message starts as a copy of the upgrade request's details, so host, endpoint and
    // channel are already filled in.
    Message m = base_;
    m.body = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    m.binary = ws_.got_binary();
    m.time = std::chrono::system_clock::now();
    if (kind_ == WsKind::kRpc) {
      const json j = ParseRpc(m);
      // A malformed message on the RPC socket is logged and still recorded, but its acks are not
      // taken and the connection stays open.
      if (IsRpcMessage(j)) {
        impl_.TakeAcks(base_.host_uuid, j);
      } else {
        log::Printf("dashboard: bad WebSocket message from %q: %s", base_.host,
                    Snippet(m.body, 80));
      }
    }
    impl_.Record(std::move(m));
    Read();
  }

  void WriteNext() {
    // A WebSocket stream allows one write at a time. writing_ covers data frames and the close
    // frame alike, so whoever calls this during a write can leave; OnWrite calls it again.
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (close_after_writes_) {
        // Stays set for the duration of the close, which keeps any later frame from starting a
        // write beside it.
        writing_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code) {
                          self->writing_ = false;
                          self->closed_ = true;
                        });
      }
      return;
    }
    writing_ = true;
    // The frame moves into a member because async_write refers to its bytes until OnWrite runs; a
    // local copy would be gone by then.
    current_ = std::move(out_.front());
    out_.pop_front();
    ws_.text(!current_.binary);
    ws_.async_write(asio::buffer(current_.data),
                    beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    // Cleared before `done` is called, and the frame is moved out of current_, so the session is
    // ready for its next write whatever the callback does.
    writing_ = false;
    Out done = std::move(current_);
    done.done(!ec);
    if (ec) {
      if (!Quiet(ec)) log::Printf("dashboard: WebSocket write failed: %s", ec.message());
      // After a failed write nothing more can be sent, so the rest of the queue fails too. End is
      // left to the read loop or the destructor.
      closed_ = true;
      FailQueued();
      return;
    }
    WriteNext();
  }

  void FailQueued() {
    // The queue is swapped out first, so callbacks run over a list that nothing else changes.
    std::deque<Out> failed;
    failed.swap(out_);
    for (Out& out : failed) out.done(false);
  }

  // Runs once: when the read loop ends, or from the destructor.
  void End() {
    if (ended_) return;
    if (kind_ == WsKind::kBrowser) {
      // Set before calling out, so OnClose runs once even if the destructor follows. It is due
      // even when the handshake failed, hence no check of attached_ on this branch.
      ended_ = true;
      sink_->Ended();
      try {
        handler_->OnClose();
      } catch (const std::exception& e) {
        log::Printf("dashboard: browser socket handler failed: %s", e.what());
      }
      return;
    }
    // An agent socket that never attached is in no table and gets no closing record. ended_ is
    // left unset, so a later call simply takes this exit again.
    if (!attached_) return;
    ended_ = true;
    impl_.SocketEnded(this, kind_ == WsKind::kTerminal);
    Message m = base_;
    m.closed = true;
    m.body.clear();
    m.time = std::chrono::system_clock::now();
    impl_.Record(std::move(m));
  }

  Server::Impl& impl_;
  const uint64_t id_;
  // Reads through InflatingStream: Beast 1.81 loses compressed messages.
  websocket::stream<ws::InflatingStream<Stream>> ws_;
  const WsKind kind_;
  const Message base_;  // the upgrade request: endpoint, host, headers
  const std::shared_ptr<web::SocketHandler> handler_;  // browser sockets only
  const std::shared_ptr<BrowserSink> sink_;            // browser sockets only
  Request req_;
  beast::flat_buffer buffer_;
  std::deque<Out> out_;
  Out current_;
  bool writing_ = false;
  bool close_after_writes_ = false;
  bool closed_ = false;
  bool attached_ = false;
  bool ended_ = false;
};

// --- HTTP ---

template <class Stream>
class HttpSession final : public Closable,
                          public PullWaiter,
                          public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // The extra arguments build stream_: the socket alone for plain HTTP, the socket and the TLS
  // context for TLS. The timer uses the same executor as the stream, so its callbacks need no
  // lock.
  template <class... Args>
  HttpSession(Server::Impl& impl, asio::any_io_executor executor, Args&&... args)
      : impl_(impl), executor_(executor), stream_(std::forward<Args>(args)...), timer_(executor) {}

  // A session destroyed while a pull is held must still give back its count. The owner pointer
  // goes along with the id because a WebSocket may have taken over that connection number.
  ~HttpSession() override {
    Unhold();
    impl_.RemoveConnection(id_, this);
  }

  // Call once, right after construction and through a shared_ptr: the handler of the first read or
  // handshake then holds the session, and whenever no handler is left it is destroyed and the
  // socket closes.
  void Run() {
    const std::optional<uint64_t> id = impl_.AddConnection(this->shared_from_this(), PeerAddress());
    if (!id) return;  // turned away at a cap: the socket closes with this session
    id_ = *id;
    if constexpr (kTls<Stream>) {
      // A peer that connects and never completes the handshake is dropped after the header
      // timeout.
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

  void Close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      // A pull hold or delayed reply may be waiting on the timer; cancelling it runs that
      // callback, which sees closed_ and gives up.
      self->closed_ = true;
      self->timer_.cancel();
      // stream_ has been moved from, so it must not be touched; the WebSocket now owns the
      // connection.
      if (self->moved_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).close();
    });
  }

  void Wake() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      // Cancelling the timer is the wake-up: OnHold runs early and asks for events again. The
      // check matters because timer_ also times scripted delays, which a wake must not cut short.
      if (self->holding_) self->timer_.cancel();
    });
  }

 private:
  void ReadHeader() {
    if (closed_) return;
    impl_.SetConnectionIdle(id_, true);
    // A request parser serves one message only, so each request gets a new one; buffer_ is kept,
    // as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(impl_.options.header_limit));
    // The path is not known yet, so the larger of the two limits applies while the header is read;
    // OnHeader then sets the one that fits.
    parser_->body_limit(std::max(impl_.options.body_limit, impl_.options.transfer_body_limit));
    // The first request has to arrive within the header timeout, while a connection that has been
    // answered before may wait for the idle timeout.
    beast::get_lowest_layer(stream_).expires_after(answered_ ? impl_.options.idle_timeout
                                                             : impl_.options.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&HttpSession::OnHeader, this->shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return ReadFailed(ec);
    impl_.SetConnectionIdle(id_, false);
    // Upgrades leave before Screen, as a WebSocket request has no body to hold back; Upgrade does
    // its own checks.
    if (websocket::is_upgrade(parser_->get())) return Upgrade(parser_->release());
    if (std::optional<HttpReply> refusal = Screen(parser_->get())) {
      impl_.CountRefusedBeforeBody();
      version_ = parser_->get().version();
      // A chunked body counts as unread even if it turns out to be empty, since its length is not
      // known yet.
      unread_body_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
      // Bytes of an unread body would be taken for the next request, so the connection can only go
      // on when there are none. A refused POST with Content-Length 5 ends it; a refused GET
      // without a body does not.
      keep_alive_ = !unread_body_ && parser_->get().keep_alive();
      return Reply(std::move(*refusal));
    }
    const bool transfer = parser_->get().target().starts_with(kTransferPrefix);
    const size_t limit = transfer ? impl_.options.transfer_body_limit : impl_.options.body_limit;
    // The parser checks a declared length only while it reads the header, against the
    // larger limit it had then.
    if (parser_->content_length().value_or(0) > limit) return ReadFailed(http::error::body_limit);
    parser_->body_limit(limit);
    // One deadline from here to the end of the body; ReadBody does not renew it for each read.
    beast::get_lowest_layer(stream_).expires_after(impl_.options.request_timeout);
    // Asked only after Screen and the length check, so a refused peer is never invited to send its
    // body.
    if (EqualFold(parser_->get()[http::field::expect], "100-continue")) {
      // curl waits for this before it sends a large body.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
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

  void ReadFailed(beast::error_code ec) {
    // After a failed read the position in the byte stream is unknown, so no further request can be
    // read from it.
    keep_alive_ = false;
    if (ec == http::error::body_limit) {
      unread_body_ = true;
      return Reply({413, "body too large\n"});
    }
    if (ec == http::error::header_limit) return Reply({431, "header too large\n"});
    // No answer for a peer that left or timed out. Returning starts no new operation, so the
    // session ends and the socket closes.
    if (Quiet(ec) || closed_) return;
    log::Printf("dashboard: bad HTTP request: %s", ec.message());
    Reply({400, "bad request\n"});
  }

  // What an agent endpoint refuses from the request line and header alone
  // (an unknown token, transfer or path), so that no body is read, let
  // alone inflated, for a peer without a token. The refusal is recorded;
  // nothing means the body is to be read and handled.
  std::optional<HttpReply> Screen(const Request& req) {
    Result<Target> target = ParseTarget(req.target());
    const bool client = target.ok() && target->path.starts_with(kClientPrefix);
    // A path outside the agent prefix goes to the web handler, whatever its method or token; that
    // handler does its own checking.
    if (target.ok() && !client && impl_.options.web) return std::nullopt;
    Message m = RequestMessage(id_, req);
    // Moves m into the record, so a refusal has to be the last use of it. When Screen lets a
    // request pass nothing is recorded, because Handle builds and records its own message.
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
      // "bearer " has 7 characters and the scheme is compared without regard to case: "Bearer abc"
      // yields the key "abc", while "Bearer " with nothing behind it is refused.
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
      // The slash is looked for in the raw text, before decoding. "t1" is accepted as an id, while
      // "t1/x" and an empty id are unknown transfers.
      Result<std::string> id = PercentDecode(raw, false);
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
    if (!post) return refuse(NotAllowed());
    if (m.endpoint == Endpoint::kTransfer) {
      // The transfer is looked up under the authenticated host, so a token that belongs to another
      // host gives 404 and not 403.
      auto found = impl_.FindTransfer(m.host_uuid, m.channel, target->Param("transfer_token"));
      if (!found) return refuse({404, "unknown transfer\n"});
      if (!found->second) return refuse({403, "invalid transfer token\n"});
    }
    return std::nullopt;
  }

  static HttpReply NotAllowed() {
    return {405, "method not allowed\n", "text/plain", std::nullopt, {{"Allow", "POST"}}};
  }

  // Runs once the body is in. It routes and checks again from the request itself, not from
  // Screen's result, since hosts and transfers may have changed while the body arrived.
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
      // The web side receives the body as it was sent: a Content-Encoding is left for the handler
      // to deal with.
      return HandleWeb(std::move(req), std::move(*target), std::move(m.headers));
    } else {
      impl_.Record(std::move(m));
      return Reply({404, "not found\n"});
    }

    const size_t limit = m.endpoint == Endpoint::kTransfer ? impl_.options.transfer_body_limit
                                                           : impl_.options.body_limit;
    const std::string_view encoding = req[http::field::content_encoding];
    if (EqualFold(encoding, "gzip") || EqualFold(encoding, "x-gzip")) {
      // The limit applies to the unpacked size here; the parser has only checked the size on the
      // wire.
      Result<std::string> body = Gunzip(req.body(), limit);
      if (!body.ok()) {
        log::Printf("dashboard: %s body from %s: %v", EndpointName(m.endpoint), RemoteAddress(),
                    body.error());
        // The record keeps the body still packed, as there is no usable unpacked form.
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

    if (m.endpoint == Endpoint::kRegister) return HandleRegister(std::move(m), *target);

    if (!Authenticated(m, *target, req)) return;
    if (req.method() != http::verb::post) {
      impl_.Record(std::move(m));
      return Reply({405, "method not allowed\n"}, "POST");
    }
    if (m.endpoint == Endpoint::kTransfer) return HandleTransfer(std::move(m), *target);
    HandleRpc(std::move(m));
  }

  void HandleRpc(Message m) {
    // Comes before Record and ScriptedReply, because it fills in the method and id that go into m.
    const json j = ParseRpc(m);
    impl_.Record(m);
    if (std::optional<PostReply> scripted = impl_.ScriptedReply(m)) {
      return ReplyLater({scripted->status, std::move(scripted->body), scripted->content_type},
                        scripted->delay);
    }
    if (j.is_discarded()) {
      return Reply({400, RpcError(nullptr, -32700, "parse error"), "application/json"});
    }
    if (!IsRpcMessage(j)) {
      const json id = j.is_object() && j.contains("id") ? j["id"] : json(nullptr);
      return Reply({400, RpcError(id, -32600, "invalid request"), "application/json"});
    }
    // A notification expects no result: its acks are taken and an empty 200 goes back.
    if (!j.contains("id")) {
      impl_.TakeAcks(m.host_uuid, j);
      return Reply({200, "", "application/json"});
    }
    const bool pull = m.method == "agent.pull" && impl_.options.pull_hold.count() > 0;
    // Without a waiter AnswerRpc always produces a reply, so only an agent.pull, and only with a
    // hold time configured, can go on to be held.
    std::shared_ptr<PullWaiter> waiter;
    if (pull) waiter = this->shared_from_this();
    if (std::optional<HttpReply> reply = impl_.AnswerRpc(m.host_uuid, j, waiter)) {
      return Reply(std::move(*reply));
    }
    // The waiter is already registered, so a Wake may come from another thread at this moment. It
    // is posted to this strand and therefore runs only after this method has set holding_ and
    // started the timer.
    holding_ = true;
    impl_.PullHeld(1);
    hold_host_ = m.host_uuid;
    // The parsed request is kept because each later attempt in OnHold has to be answered with the
    // same id.
    hold_request_ = j;
    hold_deadline_ = SteadyClock::now() + impl_.options.pull_hold;
    WaitHold();
  }

  void WaitHold() {
    // The deadline is absolute, so a pull that is woken and finds nothing goes on waiting for the
    // time left, not for a fresh hold period.
    timer_.expires_at(hold_deadline_);
    // The error code is ignored on purpose: a cancelled timer means a wake or a close, and OnHold
    // tells the cases apart by closed_ and the clock.
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->OnHold(); });
  }

  void OnHold() {
    if (closed_) return Unhold();
    const bool last = SteadyClock::now() >= hold_deadline_;
    std::shared_ptr<PullWaiter> waiter;
    // At the deadline no waiter is passed, which makes AnswerRpc reply even with no events, so the
    // pull is not held again.
    if (!last) waiter = this->shared_from_this();
    std::optional<HttpReply> reply = impl_.AnswerRpc(hold_host_, hold_request_, waiter);
    if (!reply) return WaitHold();
    Unhold();
    Reply(std::move(*reply));
  }

  void Unhold() {
    // Makes the call repeatable: OnHold and the destructor can both get here, and PullHeld(-1)
    // must match PullHeld(1) exactly once.
    if (!holding_) return;
    holding_ = false;
    impl_.PullHeld(-1);
  }

  // The browser side: the handler runs on a worker, the reply is written here.
  void HandleWeb(Request req, Target target, Headers headers) {
    // Everything the handler needs is copied or moved out first, so the worker does not touch the
    // session's stream, buffer or parser.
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
          try {
            response = self->impl_.options.web->Handle(*request);
          } catch (const std::exception& e) {
            log::Printf("dashboard: web handler failed: %s", e.what());
            response = {500, "text/plain", "internal error\n", {}};
          }
          // Back to the strand before Reply, which uses the stream and the session's flags. If the
          // connection was closed meanwhile, Reply drops the answer.
          asio::post(self->executor_, [self, reply = BrowserReply(std::move(response), head)]() mutable {
            self->Reply(std::move(reply));
          });
        });
    // A full or closed pool is answered at once instead of letting requests pile up; the
    // connection can be used again for the retry.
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
    // Created before the handler runs, so the handler can send from within Upgrade; those frames
    // wait in the sink until the handshake is done.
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
      // The socket is built on the strand, not on the worker, because it takes over stream_.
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
    // The handler accepted, but the connection closed while it was deciding. No WsSession will
    // exist to report the end, so it is reported here.
    if (closed_) {
      sink->Ended();
      handler->OnClose();
      return;
    }
    // From here on Close leaves stream_ alone, and nothing in this session may use it any more.
    moved_ = true;
    Message base;
    // Only the connection number is filled in, as messages from browser sockets go to their
    // handler and are not recorded.
    base.connection = id_;
    auto ws = std::make_shared<WsSession<Stream>>(impl_, id_, std::move(stream_), WsKind::kBrowser,
                                                  std::move(base), std::move(handler), sink);
    ws->Start(std::move(req));
  }

  void HandleRegister(Message m, const Target& target) {
    if (m.http_method != "POST") {
      impl_.Record(std::move(m));
      return Reply({405, "method not allowed\n"}, "POST");
    }
    const std::string auth = m.Header("authorization");
    const bool bearer = auth.size() > 7 && EqualFold(auth.substr(0, 7), "bearer ");
    // Checked again with the body in, as in Screen; this path does not go through Authenticated
    // because a registering agent has no token yet.
    if (!bearer || !impl_.DiscoveryKeyValid(auth.substr(7))) {
      impl_.Record(std::move(m));
      log::Printf("dashboard: registration with a wrong key from %s", RemoteAddress());
      return Reply({401, "invalid discovery key\n"});
    }
    Result<HostInfo> host = Server::Impl::NewHost(target.Param("name"));
    Error err = host.error();
    // The application's hook runs before the host enters the table and can veto it by returning an
    // error or throwing; the agent then gets a 500 and the table stays unchanged.
    if (!err && impl_.options.on_register) {
      try {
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
    // Tells the agent its token, which its later requests have to carry as the token parameter.
    // Both strings go through Dump, so they arrive quoted and escaped.
    Reply({200,
           R"({"status":"success","message":"registered","data":{"uuid":)" + Dump(host->uuid) +
               R"(,"token":)" + Dump(host->token) + "}}",
           "application/json"});
  }

  void HandleTransfer(Message m, const Target& target) {
    impl_.Record(m);
    // A transfer may have gone since Screen found it, as a long body can take a while to arrive;
    // so existence and token are both checked again.
    auto found = impl_.FindTransfer(m.host_uuid, m.channel, target.Param("transfer_token"));
    if (!found) return Reply({404, "unknown transfer\n"});
    if (!found->second) return Reply({403, "invalid transfer token\n"});
    TransferReply reply;
    try {
      // Runs on the connection's strand, hence on a network thread: a handler that blocks keeps
      // that thread from serving other connections.
      reply = found->first(m);
    } catch (const std::exception& e) {
      log::Printf("dashboard: transfer handler failed: %s", e.what());
      return Reply({500, "transfer failed\n"});
    }
    Reply({reply.status, std::move(reply.body), std::move(reply.content_type), reply.cut_after});
  }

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
      // The upgrade policy decides on RPC sockets only; a terminal socket instead needs an id that
      // was announced for this host.
      const WebSocketUpgrade policy = impl_.upgrade();
      if (!policy.accept) {
        impl_.Record(std::move(m));
        return Reply({policy.status, "websocket refused\n"});
      }
    } else if (m.channel.empty() || !impl_.TerminalAnnounced(m.host_uuid, m.channel)) {
      impl_.Record(std::move(m));
      return Reply({404, "unknown terminal request\n"});
    }
    // Recorded once as the handshake; the flag is then cleared, because m becomes the template for
    // each message of the socket.
    impl_.Record(m);
    m.handshake = false;
    // Set before the stream is moved out, as in FinishWebUpgrade. The HTTP session ends once its
    // remaining handlers are done.
    moved_ = true;
    auto ws =
        std::make_shared<WsSession<Stream>>(impl_, id_, std::move(stream_), kind, std::move(m));
    ws->Start(std::move(req));
  }

  void ReplyLater(HttpReply reply, std::chrono::milliseconds delay) {
    // Without a delay the timer is not used at all. It can be shared with pull holds because a
    // request is either delayed or held, never both.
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
    // On failure m is moved into the record and the reply has been sent, so a caller that gets
    // false must simply return.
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

  void Reply(HttpReply reply, std::string_view allow = {}) {
    if (closed_) return;
    // Beast throws on a status above 999, so anything outside 100 to 999 is sent as 500; a
    // handler's 0 or 1000 both end up there.
    const int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    auto res = std::make_shared<Response>();
    res->result(static_cast<unsigned>(status));
    res->version(version_);
    res->set(http::field::server, kServerName);
    if (!allow.empty()) res->set(http::field::allow, allow);
    if (!reply.body.empty()) res->set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) {
      // Unsuitable headers are skipped and the answer still goes out. insert, unlike set, keeps
      // headers of the same name, so a handler can send several Set-Cookie lines.
      if (FramingHeader(name) || !SafeHeaderValue(name) || !SafeHeaderValue(value)) continue;
      res->insert(name, value);
    }
    // A body shorter than its declared length can only be told from a complete one by the
    // connection ending, so it must not stay open.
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
    // A HEAD answer declares the length that a GET would have had: for a 120-byte body it says
    // Content-Length 120 and sends none of it.
    if (reply.head) {
      const size_t length = res->body().size();
      res->body().clear();
      if (length > 0) res->content_length(length);
    }
    // The length stays declared in full; the connection ends after the part.
    if (reply.cut_after && *reply.cut_after < res->body().size()) {
      // Done after prepare_payload, which fixed the length: a 10-byte body with cut_after 4
      // declares 10 and sends 4.
      res->body().resize(*reply.cut_after);
    }
    beast::get_lowest_layer(stream_).expires_after(impl_.options.request_timeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) {
                          if (!Quiet(ec)) {
                            log::Printf("dashboard: HTTP write failed: %s", ec.message());
                          }
                          return;
                        }
                        // The next request is read only after this answer is out, so pipelined
                        // requests wait in buffer_ and are answered in order.
                        if (res->keep_alive()) return self->ReadHeader();
                        self->Shutdown();
                      });
  }

  void Shutdown() {
    if constexpr (kTls<Stream>) {
      // Bounds the wait for the peer's side of the TLS goodbye; the empty handler only keeps the
      // session alive until then.
      beast::get_lowest_layer(stream_).expires_after(impl_.options.request_timeout);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      // Ends the sending side only: the peer sees the end of the answer, while its remaining bytes
      // can still be read.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (unread_body_) {
        // Nothing more will be served here, so the connection may be displaced at a cap.
        impl_.SetConnectionIdle(id_, true);
        // Set once for the whole drain, so a peer that sends slowly gets 2 seconds in total, not 2
        // seconds for each read.
        stream_.expires_after(kLinger);
        Drain(0);
      }
    }
  }

  // Closing on unread bytes resets the connection, which can destroy the
  // answer before the peer has read it; so some of a refused body is taken
  // in, and dropped, before the socket closes.
  void Drain(size_t taken) {
    // Each read takes at most 16384 bytes, so the limit of 1048576 is reached after 64 full reads
    // or more small ones. Stopping starts no new read, which ends the session and closes the
    // socket.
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
  uint64_t id_ = 0;
  Stream stream_;
  asio::steady_timer timer_;  // pull hold and scripted delays
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // HTTP/1.1, used for answers given before any request was parsed, such as 431.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool answered_ = false;     // a request was answered: later ones are keep-alive
  bool unread_body_ = false;  // the connection ends with a body left unread
  std::string drain_;         // scratch for Drain
  bool closed_ = false;
  bool moved_ = false;  // the stream went to a WebSocket
  bool holding_ = false;
  std::string hold_host_;
  json hold_request_;
  SteadyClock::time_point hold_deadline_;
};

// --- listener ---

Result<std::string> ReadPem(const std::string& path) {
  // The size is checked after each 8192-byte piece, so `out` never grows beyond the limit by more
  // than one piece.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxPemSize) return Errorf("read %s: larger than %d bytes", path, kMaxPemSize);
  }
  return out;
}

// Both files are read before either is put into the context. The caller drops the context on an
// error, so a half-configured one is never used.
Error LoadTls(ssl::context& ctx, const ServerOptions& options) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  Result<std::string> cert = ReadPem(options.tls_cert_file);
  if (!cert.ok()) return Error::Wrap("tls certificate", cert.error());
  Result<std::string> key = ReadPem(options.tls_key_file);
  if (!key.ok()) return Error::Wrap("tls key", key.error());
  beast::error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Errorf("tls certificate %s: %s", options.tls_cert_file, ec.message());
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Errorf("tls key %s: %s", options.tls_key_file, ec.message());
  return Error();
}

// Whether tls_ is set decides the type of each session. The socket's executor is the strand it was
// created with; passing it on puts the timer, the posted calls and the stream on that one strand.
void StartSession(Server::Impl& impl, tcp::socket socket) {
  const asio::any_io_executor executor = socket.get_executor();
  if (impl.tls_) {
    std::make_shared<HttpSession<TlsStream>>(impl, executor, std::move(socket), *impl.tls_)->Run();
  } else {
    std::make_shared<HttpSession<PlainStream>>(impl, executor, std::move(socket))->Run();
  }
}

void AcceptLoop(Server::Impl& impl);

// Accepts with accept4 so the new descriptor is close-on-exec from birth.
void AcceptReady(Server::Impl& impl) {
  tcp::acceptor& acceptor = *impl.acceptor_;
  // One readiness event can stand for many waiting connections, so the loop takes them until
  // accept4 reports that none is left.
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // An interrupted call, or a connection that was gone before it could be accepted, says
      // nothing about the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptLoop(impl);
      const Error err = Error::FromErrno(errno, "accept");
      log::Println("dashboard:", err);
      // Out of descriptors or memory: try again a little later instead of spinning.
      auto pause = std::make_shared<asio::steady_timer>(*impl.accept_strand_,
                                                        std::chrono::milliseconds(200));
      pause->async_wait([&impl, pause](beast::error_code ec) {
        if (!ec) AcceptLoop(impl);
      });
      return;
    }
    beast::error_code ec;
    // Each connection gets its own strand: its handlers never run at the same time, while
    // different connections can use different threads.
    tcp::socket socket(asio::make_strand(*impl.io_));
    socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      log::Printf("dashboard: accept: %s", ec.message());
      continue;
    }
    StartSession(impl, std::move(socket));
  }
}

void AcceptLoop(Server::Impl& impl) {
  // Waits without accepting, so that accept4 can be called by hand. One wait gives one callback,
  // and AcceptReady has to arm the next.
  impl.acceptor_->async_wait(
      tcp::acceptor::wait_read,
      asio::bind_executor(*impl.accept_strand_, [&impl](beast::error_code ec) {
        if (ec) {
          // Closing the acceptor cancels the wait; that is a normal stop and not worth a log line.
          if (ec != asio::error::operation_aborted)
            log::Printf("dashboard: listen: %s", ec.message());
          return;
        }
        AcceptReady(impl);
      }));
}

// On an error after assign the acceptor owns the descriptor, so Listen just returns and Start
// closes it by resetting the acceptor.
Error Listen(Server::Impl& impl) {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(impl.options.address, ec);
  if (ec) return Errorf("invalid listen address %q", impl.options.address);
  const tcp::endpoint endpoint(address, impl.options.port);
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  impl.accept_strand_.emplace(asio::make_strand(*impl.io_));
  impl.acceptor_.emplace(*impl.accept_strand_);
  impl.acceptor_->assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("listen: %s", ec.message());
  }
  impl.acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  impl.acceptor_->bind(endpoint, ec);
  if (ec) return Errorf("listen on %s: %s", impl.options.address, ec.message());
  impl.acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on %s: %s", impl.options.address, ec.message());
  const tcp::endpoint local = impl.acceptor_->local_endpoint(ec);
  if (ec) return Errorf("listen: %s", ec.message());
  std::lock_guard<std::mutex> lock(impl.mu_);
  // Written under mu_, unlike the network parts around it, which Start sets up under
  // lifecycle_mu_.
  impl.port_ = local.port();
  return Error();
}

}  // namespace

// limit_ and running_ are set before any thread exists, so Post works as soon as this returns. If
// a thread cannot be created, those already running are stopped and joined before the error is
// returned.
Error WorkerPool::Start(size_t threads, size_t queue_limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = queue_limit;
    running_ = true;
  }
  try {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        // Linux allows at most 15 characters for a thread name; this one has 13.
        pthread_setname_np(pthread_self(), "dashboard-web");
        Run();
      });
    }
  } catch (const std::system_error& e) {
    Close();
    Join();
    return Errorf("start web workers: %s", e.what());
  }
  return Error();
}

bool WorkerPool::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  // The limit counts waiting jobs, not running ones: with one worker and a limit of 2, one job can
  // run while two wait, and the next is refused.
  if (closed_ || !running_ || jobs_.size() >= limit_) return false;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void WorkerPool::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Wakes every worker so that each sees closed_. Jobs already running are finished; waiting ones
  // are not started.
  closed_ = true;
  wake_.notify_all();
}

void WorkerPool::Join() {
  // Close must come first, or the workers wait for jobs for ever. A job must not call this, as its
  // thread would be joining itself.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Declared before the lock, so it is destroyed after the lock is released: a dropped job may
  // hold the last reference to a session, whose destructor should not run under mu_.
  std::deque<std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(jobs_);
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      // Checked before a job is taken, so closing wins even when jobs are still waiting.
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      // Runs without mu_, so other workers and Post are not held up by a long job.
      job();
    } catch (const std::exception& e) {
      log::Printf("dashboard: web job failed: %s", e.what());
    }
  }
}

Error Server::Impl::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (started_) return Error::New("dashboard: already started");
  // Never cleared: after a failed Start another call is refused as well.
  started_ = true;
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return Error::New("dashboard: a TLS certificate needs its key, and a key its certificate");
  }
  if (!options.tls_cert_file.empty()) {
    tls_.emplace(ssl::context::tls_server);
    if (Error err = LoadTls(*tls_, options)) {
      tls_.reset();
      return Error::Wrap("dashboard", err);
    }
  }
  // Before anything is accepted, so that no request finds the pool unready.
  if (options.web) {
    if (Error err = web_pool_.Start(std::max<size_t>(options.web_workers, 1),
                                    std::max<size_t>(options.web_queue_limit, 1))) {
      tls_.reset();
      return Error::Wrap("dashboard", err);
    }
  }
  // Created only now, because Listen needs it for the strand and the acceptor; StopLocked also
  // takes its presence as the sign that there is something to tear down.
  io_.emplace(static_cast<int>(std::max<size_t>(options.threads, 1)));
  if (Error err = Listen(*this)) {
    web_pool_.Close();
    web_pool_.Join();
    acceptor_.reset();
    accept_strand_.reset();
    io_.reset();
    return Error::Wrap("dashboard", err);
  }
  work_.emplace(asio::make_work_guard(*io_));
  // Posted before the threads exist; the first thread to enter run() starts accepting.
  asio::post(*accept_strand_, [this] { AcceptLoop(*this); });
  try {
    for (size_t i = 0; i < std::max<size_t>(options.threads, 1); ++i) {
      threads_.emplace_back([this] {
        // A plain return from run() ends the thread; an exception from a handler is logged and the
        // loop goes back in, so one bad handler does not cost a network thread.
        for (;;) {
          try {
            io_->run();
            return;
          } catch (const std::exception& e) {
            log::Printf("dashboard: handler failed: %s", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    StopLocked();
    return Errorf("dashboard: start threads: %s", e.what());
  }
  return Error();
}

void Server::Impl::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  StopLocked();
}

void Server::Impl::StopLocked() {
  if (!io_ || stopped_) return;
  stopped_ = true;
  // Closed first, so requests that still arrive are turned away while the rest is taken down.
  web_pool_.Close();
  CloseAll();
  work_.reset();
  // Closes posted by CloseAll may not have run by now; their sessions then end when the context is
  // destroyed below.
  io_->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Handlers still running post their replies to the stopped context, which
  // must outlive them.
  web_pool_.Join();
  beast::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  acceptor_.reset();
  accept_strand_.reset();
  // Session destructors run in here and call back into this Impl, which takes mu_; so StopLocked
  // must not be called with mu_ held.
  io_.reset();  // destroys the handlers left, and with them the connections
  tls_.reset();
}

}  // namespace vorlix::dashboard
