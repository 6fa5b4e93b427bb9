/*
 * Runs an upgraded connection as a WebSocket: it answers the handshake, then reads messages in a
 * loop while frames go out one at a time from a queue. RPC and terminal messages are recorded with
 * the server, browser messages go to the socket's handler. Start() leads to OnAccept(), which
 * attaches the session and begins the Read()/OnRead() loop; Send() feeds WriteNext() and
 * OnWrite(). The queue and flags have no mutex, so calls from outside are posted to the stream's
 * executor first.
 */
#include "dashboard/server/ws_session.h"

#include <deque>
#include <functional>

#include "common/log.h"
#include "link/deflate/inflating_stream.h"

namespace vorlix::dashboard::session {
namespace {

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

  // shared_from_this() no longer works in a destructor, so End() and RemoveConnection() identify
  // the session by raw pointer.
  ~WsSession() override {
    End();
    impl_.RemoveConnection(id_, this);
  }

  // Separate from the constructor because shared_from_this() needs an owning shared_ptr to exist
  // already. From here on each pending operation holds such a pointer and keeps the session alive.
  void Start(Request req) {
    impl_.ReplaceConnection(id_, this->shared_from_this());
    req_ = std::move(req);
    // The WebSocket stream has timeouts of its own; a deadline left on the TCP layer would still
    // fire and cut the connection.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Browsers answer pings without help, so a terminal left quiet stays open.
    timeout.keep_alive_pings = kind_ == WsKind::kBrowser;
    ws_.set_option(timeout);
    websocket::permessage_deflate deflate;
    deflate.server_enable = kind_ != WsKind::kBrowser;
    ws_.set_option(deflate);
    // A longer message fails the read, which ends the socket through the error path of OnRead().
    ws_.read_message_max(impl_.options.ws_message_limit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.async_accept(req_,
                     beast::bind_front_handler(&WsSession::OnAccept, this->shared_from_this()));
  }

  void Send(std::string data, bool binary, std::function<void(bool)> done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), data = std::move(data), binary,
                                    done = std::move(done)]() mutable {
      // Frames sent before the handshake is done are refused here, not kept; BrowserSink does the
      // waiting for browser sockets.
      if (self->closed_ || !self->attached_) {
        done(false);
        return;
      }
      self->out_.push_back({std::move(data), binary, std::move(done)});
      self->WriteNext();
    });
  }

  // Drops the connection without a closing handshake. Queued frames fail at once, but a frame
  // being written is left to OnWrite(), which still reports its result. Closing the TCP layer also
  // makes the pending read fail, and that leads to End().
  void Close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closed_ = true;
      self->FailQueued();
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  // Only sets a flag: with two frames queued, both are written first, and the WriteNext() call
  // that finds the queue empty starts the close.
  void CloseGracefully() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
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
      // The handler must hear OnClose() even though the handshake failed. The other kinds were
      // never attached, so End() would have nothing to report.
      if (kind_ == WsKind::kBrowser) End();
      return;
    }
    // Set before the socket is handed out, because Send() turns frames away until then.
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
      std::string data = beast::buffers_to_string(buffer_.data());
      // The bytes were copied out above; unless they are consumed, the next message would be
      // appended to them.
      buffer_.consume(buffer_.size());
      try {
        handler_->OnMessage(std::move(data), ws_.got_binary());
      } catch (const std::exception& e) {
        log::Printf("dashboard: browser socket handler failed: %s", e.what());
      }
      // The next read starts only after the handler returned, so messages arrive one by one and in
      // order. An exception from the handler does not end the socket.
      return Read();
    }
    Message m = base_;
    m.body = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    m.binary = ws_.got_binary();
    m.time = std::chrono::system_clock::now();
    if (kind_ == WsKind::kRpc) {
      const json j = ParseRpc(m);
      if (IsRpcMessage(j)) {
        impl_.TakeAcks(base_.host_uuid, j);
      } else {
        log::Printf("dashboard: bad WebSocket message from %q: %s", base_.host,
                    Snippet(m.body, 80));
      }
    }
    // An RPC message that failed the check above is logged and still recorded.
    impl_.Record(std::move(m));
    Read();
  }

  // Starts the next write if none is running. Beast allows one write at a time, so `writing_`
  // stays set until OnWrite().
  void WriteNext() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (close_after_writes_) {
        // Counts the closing handshake as a write, so neither a late frame nor a second
        // CloseGracefully() can start beside it.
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
    current_ = std::move(out_.front());
    out_.pop_front();
    ws_.text(!current_.binary);
    // asio::buffer() does not copy, so the bytes stay in `current_` until OnWrite() runs.
    ws_.async_write(asio::buffer(current_.data),
                    beast::bind_front_handler(&WsSession::OnWrite, this->shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    writing_ = false;
    Out done = std::move(current_);
    done.done(!ec);
    if (ec) {
      if (!Quiet(ec)) log::Printf("dashboard: WebSocket write failed: %s", ec.message());
      closed_ = true;
      FailQueued();
      return;
    }
    WriteNext();
  }

  void FailQueued() {
    // Swapped out first, so `out_` is already empty when the callbacks run.
    std::deque<Out> failed;
    failed.swap(out_);
    for (Out& out : failed) out.done(false);
  }

  // Runs once: when the read loop ends, or from the destructor.
  void End() {
    if (ended_) return;
    if (kind_ == WsKind::kBrowser) {
      ended_ = true;
      sink_->Ended();
      try {
        handler_->OnClose();
      } catch (const std::exception& e) {
        log::Printf("dashboard: browser socket handler failed: %s", e.what());
      }
      return;
    }
    // A socket that was never attached leaves no closing record.
    if (!attached_) return;
    ended_ = true;
    impl_.SocketEnded(this, kind_ == WsKind::kTerminal);
    Message m = base_;
    m.closed = true;
    m.body.clear();
    m.time = std::chrono::system_clock::now();
    impl_.Record(std::move(m));
  }

  // Must outlive the session, whose destructor still calls it.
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

template <class Stream>
void Launch(Server::Impl& impl, uint64_t id, Stream&& stream, WsKind kind, Message base,
           Request req, std::shared_ptr<web::SocketHandler> handler,
           std::shared_ptr<BrowserSink> sink) {
  // The temporary pointer dies with this statement; the handshake begun by Start() holds the
  // session from then on.
  std::make_shared<WsSession<Stream>>(impl, id, std::move(stream), kind, std::move(base),
                                      std::move(handler), std::move(sink))
      ->Start(std::move(req));
}

}  // namespace

void StartWebSocket(Server::Impl& impl, uint64_t id, PlainStream&& stream, WsKind kind,
                    Message base, Request req, std::shared_ptr<web::SocketHandler> handler,
                    std::shared_ptr<BrowserSink> sink) {
  Launch(impl, id, std::move(stream), kind, std::move(base), std::move(req), std::move(handler),
        std::move(sink));
}

void StartWebSocket(Server::Impl& impl, uint64_t id, TlsStream&& stream, WsKind kind,
                    Message base, Request req, std::shared_ptr<web::SocketHandler> handler,
                    std::shared_ptr<BrowserSink> sink) {
  Launch(impl, id, std::move(stream), kind, std::move(base), std::move(req), std::move(handler),
        std::move(sink));
}

}  // namespace vorlix::dashboard::session
