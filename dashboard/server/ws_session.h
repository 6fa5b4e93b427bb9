// The dashboard's WebSockets (RPC, terminal, browser): an upgraded
// connection's stream runs on as one of these, on that connection's strand.
// Only the core's .cc files include this.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/server/session.h"

namespace vorlix::dashboard::session {

enum class WsKind { kRpc, kTerminal, kBrowser };

// The application's end of a browser WebSocket. Frames sent before the
// handshake is done wait here; after the socket ended they are dropped.
class BrowserSink final : public web::SocketSink {
 public:
  void Send(std::string data, bool binary) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || ended_) return;
    if (std::shared_ptr<Socket> socket = socket_.lock()) {
      socket->Send(std::move(data), binary, [](bool) {});
    } else {
      waiting_.emplace_back(std::move(data), binary);
    }
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || ended_) return;
    closing_ = true;
    if (std::shared_ptr<Socket> socket = socket_.lock()) socket->CloseGracefully();
  }

  void Attach(const std::shared_ptr<Socket>& socket) {
    std::lock_guard<std::mutex> lock(mu_);
    socket_ = socket;
    for (auto& [data, binary] : waiting_) socket->Send(std::move(data), binary, [](bool) {});
    waiting_.clear();
    if (closing_) socket->CloseGracefully();
  }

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

// Takes over an upgraded connection (its number `id` and its stream) and
// answers the handshake `req`. A browser socket comes with its handler and
// the sink that handler was given.
void StartWebSocket(Server::Impl& impl, uint64_t id, PlainStream&& stream, WsKind kind,
                    Message base, Request req,
                    std::shared_ptr<web::SocketHandler> handler = nullptr,
                    std::shared_ptr<BrowserSink> sink = nullptr);
void StartWebSocket(Server::Impl& impl, uint64_t id, TlsStream&& stream, WsKind kind,
                    Message base, Request req,
                    std::shared_ptr<web::SocketHandler> handler = nullptr,
                    std::shared_ptr<BrowserSink> sink = nullptr);

}  // namespace vorlix::dashboard::session
