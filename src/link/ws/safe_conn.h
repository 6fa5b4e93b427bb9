// A client WebSocket connection that many tasks may write to.
//
// All I/O of the connection runs on one thread that the connection owns, so
// the stream is never touched by two threads at once; the calls below hand
// their work to that thread and wait for it. Writes are serialised (one
// message at a time, under `mu`); only one task may read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/error.h"

namespace vorlix::ws {

enum class MessageType { kText, kBinary, kPing };

struct DialOptions {
  // A connected TCP stream to the server, or a tunnel to it through a proxy
  // (see net::Connect).
  int fd = -1;
  // Behind a https proxy: the TLS session to the proxy on `fd`, which the
  // tunnel runs inside. The connection takes it over.
  SSL* proxy_tls = nullptr;
  // "ws" or "wss".
  bool tls = false;
  std::string host;  // server host, for TLS name checks and the Host header
  std::string port;    // always given, also when it is the default one
  std::string target;  // path and query
  bool verify_certificate = true;
  bool compression = true;  // offer permessage-deflate
  std::chrono::seconds handshake_timeout{15};
  std::chrono::seconds tls_handshake_timeout{10};
  // Largest message accepted from the server; a larger one fails the read.
  size_t max_message_bytes = 64 << 20;
};

class SafeConn {
 public:
  // Runs the handshake (TLS, WebSocket upgrade) on `options.fd`, which the
  // connection then owns (with `options.proxy_tls`, also on failure). A refused upgrade is reported through
  // `refused_status` (status code and text) next to the error.
  struct HandshakeRefusal {
    int status_code = 0;
    std::string status;
  };
  static Result<std::shared_ptr<SafeConn>> Open(DialOptions options,
                                                HandshakeRefusal* refusal = nullptr);

  ~SafeConn();
  SafeConn(const SafeConn&) = delete;
  SafeConn& operator=(const SafeConn&) = delete;

  // Sends one message of the type (a ping carries `data` as its payload).
  Error WriteMessage(MessageType type, std::string_view data);
  // Sends `json` followed by one newline as a text message.
  Error WriteJSON(std::string_view json);
  // The next data message (text and binary alike); `type`, when given, is
  // set to kText or kBinary. Only one task reads.
  Result<std::string> ReadMessage(MessageType* type = nullptr);
  // Closes the network connection at once, without a close handshake.
  // Pending and later reads and writes fail. Safe from any thread, and it
  // does not wait behind a write that is stuck on a peer that stopped reading.
  Error Close();

  struct Impl;

 private:
  explicit SafeConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;  // serialises writes
};

}  // namespace vorlix::ws
