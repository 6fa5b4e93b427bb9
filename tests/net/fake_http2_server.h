// An HTTP/2 server on nghttp2's server session, on its own thread at one
// end of a socket pair, whose handler can misbehave on purpose: reset
// streams, send GOAWAY, write raw bytes, or stop in the middle of a body.
#pragma once

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "net/test_streams.h"

namespace vorlix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Built up in incoming_ by onHeader and onData, then completed by onFrame, which sets the stream
// id.
struct FakeRequest {
  int32_t stream_id = 0;
  HeaderList headers;  // pseudo-headers included, in arrival order
  std::string body;

  // Gives the first match, or an empty text when there is none. The comparison is case-sensitive,
  // which works because HTTP/2 sends header names in lower case.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "";
  }
};

// The constructor starts the thread, and run() then does all work on the session: it flushes
// queued frames, reads from the socket and feeds nghttp2, whose callbacks collect requests and
// call the script. The test's own thread uses client() and requests(), and only done_ is shared
// under the lock.
class FakeHttp2Server {
 public:
  // What a handler may do, on the server thread.
  class Control {
   public:
    // Replies with `body`; with `send_only` set, stops after that many body
    // bytes and closes the connection (the head still declares the whole length).
    void Reply(int32_t stream, int status, std::string body, HeaderList extra = {},
               size_t send_only = std::string::npos) {
      // Stored by stream id because nghttp2 asks for the body later, when readBody looks it up
      // here.
      Outgoing& out = server_.outgoing_[stream];
      out.body = std::move(body);
      out.send_only = send_only;
      std::vector<std::string> texts = {std::to_string(status), std::to_string(out.body.size())};
      HeaderList fields = {{":status", texts[0]}};
      // A content-length in `extra` replaces the true one.
      bool declared = false;
      for (const auto& field : extra) declared = declared || field.first == "content-length";
      if (!declared) fields.emplace_back("content-length", texts[1]);
      for (auto& field : extra) fields.push_back(std::move(field));
      // nva only borrows the strings in fields. nghttp2 copies names and values on submit, so both
      // may go when Reply returns.
      auto nva = toNva(fields);
      nghttp2_data_provider provider{};
      provider.read_callback = &FakeHttp2Server::readBody;
      nghttp2_submit_response(server_.session_, stream, nva.data(), nva.size(), &provider);
    }
    // Sent without END_STREAM, so the stream stays open and a Reply can follow on it.
    void Interim(int32_t stream, int status) {
      std::string text = std::to_string(status);
      HeaderList fields = {{":status", text}};
      auto nva = toNva(fields);
      nghttp2_submit_headers(server_.session_, NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(),
                             nva.size(), nullptr);
    }
    // Like the other submit calls, this only queues a frame; the next flush() writes it.
    void Reset(int32_t stream, uint32_t code) {
      nghttp2_submit_rst_stream(server_.session_, NGHTTP2_FLAG_NONE, stream, code);
    }
    // Tells the client that streams above last_stream were not processed.
    void Goaway(int32_t last_stream, uint32_t code) {
      nghttp2_submit_goaway(server_.session_, NGHTTP2_FLAG_NONE, last_stream, code, nullptr, 0);
    }
    // Sends what is queued, then `bytes` as they are.
    void WriteRaw(const std::string& bytes) {
      server_.flush();
      (void)server_.socket_->WriteAll(bytes);
    }
    // Only sets the flag. run() flushes before it tests close_, so frames queued by the same
    // handler still go out.
    void CloseAfterFlush() { server_.close_ = true; }

   private:
    friend class FakeHttp2Server;
    explicit Control(FakeHttp2Server& server) : server_(server) {}
    // Takes the list by non-const reference because nghttp2_nv holds mutable pointers. The result
    // is valid only while the list is alive and unchanged.
    static std::vector<nghttp2_nv> toNva(HeaderList& fields) {
      std::vector<nghttp2_nv> nva;
      for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                       reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
      }
      return nva;
    }
    FakeHttp2Server& server_;
  };

  struct Script {
    // When this is set, neither callback below runs.
    std::string raw_instead_of_http2;        // written at once; no HTTP/2 at all
    std::function<void(Control&)> on_start;  // after the server's SETTINGS are queued
    std::function<void(Control&, const FakeRequest&)> on_request;  // each complete request
  };

  explicit FakeHttp2Server(Script script) : script_(std::move(script)) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // fds[0] is the client's end and fds[1] the server's. Both streams must exist before the
    // thread starts, since run() uses socket_ at once.
    client_ = std::make_unique<FdStream>(UniqueFd(fds[0]), 10);
    socket_ = std::make_unique<FdStream>(UniqueFd(fds[1]), 10);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeHttp2Server() {
    ::shutdown(socket_->fd(), SHUT_RDWR);
    // The shutdown above wakes a thread blocked in a read, so the join can finish. The session
    // goes only afterwards, because the thread uses it until then; it is null when raw bytes were
    // sent instead.
    thread_.join();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // The client's end.
  FdStream& client() { return *client_; }

  std::vector<FakeRequest> requests() {
    // Returns a copy, so the caller can look through it while the server goes on adding. A request
    // is stored before its handler runs, so it is already here when the client sees the reply.
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }

 private:
  struct Outgoing {
    std::string body;
    size_t sent = 0;
    // The default is larger than any body and so means no limit.
    size_t send_only = std::string::npos;
  };

  // user_data is the server pointer that run() gives to nghttp2_session_server_new2.
  static FakeHttp2Server& of(void* user_data) { return *static_cast<FakeHttp2Server*>(user_data); }

  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user_data) {
    FakeHttp2Server& self = of(user_data);
    Outgoing& out = self.outgoing_[stream];
    // With a body of 10 bytes and send_only 4, end is 4. The first call copies 4 bytes without the
    // EOF flag; the next finds n == 0 and end < 10, asks for the close and defers. nghttp2 then
    // has nothing more to send for the stream, so flush() returns and the loop in run() stops.
    size_t end = std::min(out.body.size(), out.send_only);
    size_t n = std::min(length, end - out.sent);
    if (n == 0 && end < out.body.size()) {
      self.close_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, out.body.data() + out.sent, n);
    out.sent += n;
    // An empty body gets here on the first call with n == 0 and ends the stream at once.
    if (out.sent == out.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    of(user_data).incoming_[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user_data) {
    of(user_data).incoming_[stream].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    FakeHttp2Server& self = of(user_data);
    // END_STREAM comes on the HEADERS frame of a request without a body and otherwise on the last
    // DATA frame, so both types are checked.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      FakeRequest request = std::move(self.incoming_[frame->hd.stream_id]);
      request.stream_id = frame->hd.stream_id;
      self.incoming_.erase(frame->hd.stream_id);
      {
        // Held only for the insertion: the handler runs without the lock, so it cannot block
        // requests().
        std::lock_guard<std::mutex> lock(self.mu_);
        self.done_.push_back(request);
      }
      Control control(self);
      if (self.script_.on_request) self.script_.on_request(control, request);
    }
    return 0;
  }

  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      // Zero means that nothing is left to send, a negative value that the session failed.
      if (n <= 0) return n == 0;
      // Written before the next round, because the bytes belong to nghttp2 and last only until the
      // next call to nghttp2_session_mem_send.
      if (!socket_->WriteAll(std::string_view(reinterpret_cast<const char*>(data), n)).ok()) {
        return false;
      }
    }
  }

  // Lets the client read what was sent, then waits for it to go away.
  void drain() {
    ::shutdown(socket_->fd(), SHUT_WR);
    char buf[4096];
    while (true) {
      Result<size_t> n = socket_->ReadSome(buf);
      // An end of stream and a read error both count as the client having gone.
      if (!n.ok() || *n == 0) return;
    }
  }

  void run() {
    if (!script_.raw_instead_of_http2.empty()) {
      (void)socket_->WriteAll(script_.raw_instead_of_http2);
      drain();
      return;
    }
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    // Room for the oversized heads some tests send.
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    // The session keeps its own copy of the callbacks and options, so both can be freed here.
    nghttp2_session_callbacks_del(callbacks);
    // Queued before on_start because the server's SETTINGS must be the first frame on the
    // connection.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    Control control(*this);
    if (script_.on_start) script_.on_start(control);
    std::vector<char> buf(1 << 16);
    // Flushing first sends the SETTINGS and whatever on_start queued before the first read, and
    // later the frames queued while handling the previous input.
    while (flush() && !close_) {
      Result<size_t> n = socket_->ReadSome(buf);
      if (!n.ok() || *n == 0) return;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf.data()), *n) < 0) break;
    }
    drain();
  }

  Script script_;
  std::unique_ptr<FdStream> client_, socket_;
  nghttp2_session* session_ = nullptr;  // server thread only
  std::map<int32_t, FakeRequest> incoming_;
  std::map<int32_t, Outgoing> outgoing_;
  // Set by handlers and readBody, and read by run(), all on the server thread, so it needs no
  // lock.
  bool close_ = false;
  std::mutex mu_;
  std::vector<FakeRequest> done_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vorlix::testing
