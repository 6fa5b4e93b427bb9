/*
 * Runs HTTP/2 requests one at a time over a byte stream, with nghttp2 doing the framing. Handshake
 * creates the session and must come first; RoundTrip then queues a request, points the session
 * state at its own Http2Exchange and calls pumpUntilClosed. That loop alternates flush, which
 * writes what nghttp2 has queued, with reads fed back into nghttp2, whose callbacks fill in the
 * exchange. When the stream has closed, or the connection has failed, RoundTrip works out the
 * result from what the callbacks recorded. A connection error is kept in the state and ends the
 * use of the session, while an error of one exchange resets its stream alone.
 */
#include "net/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/format.h"

namespace vorlix::net {
namespace {

// Large windows keep a bulk download from waiting on WINDOW_UPDATE round
// trips; one exchange at a time means nothing else competes for them.
constexpr int32_t kStreamWindow = 8 << 20;
// Twice the stream window, so the stream's own limit is reached first.
constexpr int32_t kConnectionWindow = 16 << 20;
// Header compression lets a small frame stand for a huge head.
constexpr size_t kMaxResponseHeaderBytes = 256 << 10;
// Small frames are joined up to this size before a write; the last one added may take the batch
// over it.
constexpr size_t kWriteBatch = 64 << 10;
constexpr size_t kReadBuffer = 64 << 10;

// For the error codes carried in frames. The library's own negative return values go through
// nghttp2_strerror instead.
std::string codeName(uint32_t code) { return nghttp2_http2_strerror(code); }

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // Maps ASCII letters alone, so the result does not depend on the locale.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// HTTP/2 forbids these fields, as they describe a single HTTP/1 connection. The name must already
// be in lower case.
bool isConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

nghttp2_nv headerField(const std::string& name, const std::string& value) {
  // The entry points into the two strings, which must stay in place until the request has been
  // submitted. The casts only satisfy the C interface.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// What one RoundTrip collects from the session's callbacks.
struct Http2Exchange {
  const Http2Request* request = nullptr;
  size_t max_body_bytes = 0;
  const std::function<Error(const Http2Response&)>* on_head = nullptr;
  // Both pointers are set for the whole exchange, but the function behind them may be empty, hence
  // the tests of *on_head and *on_body.
  const std::function<Error(std::string_view)>* on_body = nullptr;

  // Stays -1 until the submit has given the request an id.
  int32_t stream_id = -1;
  Http2Response response;
  // Adds up over interim heads as well, so a long run of them meets the limit too.
  size_t header_bytes = 0;
  // Set once a final head is in. Later header blocks are then trailers.
  bool head_delivered = false;
  bool complete = false;  // END_STREAM received
  // The stream is gone for whatever reason; a closed stream without complete is a failure.
  bool closed = false;
  uint32_t close_code = 0;
  bool reset_by_peer = false;
  uint32_t reset_code = 0;
  // Also the offset at which the next piece of the body is read.
  int64_t body_sent = 0;
  std::string malformed;  // why nghttp2 rejected a frame of this stream
  Error error;            // ours or a callback's, first one wins
};

}  // namespace

// Everything that outlives a single exchange. The session holds a raw pointer to this object as
// its user data, so it must not move while the session exists.
struct Http2SessionState {
  explicit Http2SessionState(ByteStream& s) : stream(s) {}
  ~Http2SessionState() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  // Borrowed: the stream has to outlive this state.
  ByteStream& stream;
  nghttp2_session* session = nullptr;
  // The first cause stands, and flush returns it from then on without touching the stream.
  Error dead;  // the connection can carry nothing more
  bool goaway_received = false;
  uint32_t goaway_code = 0;
  int32_t goaway_last_stream = 0;
  std::string library_error;  // the last protocol complaint of nghttp2
  uint32_t goaway_sent_code = 0;
  bool goaway_sent = false;
  // Points to a local of RoundTrip and is set only while that call pumps. With null here, ours()
  // turns away frames that arrive for a finished stream.
  Http2Exchange* current = nullptr;
  std::string out;
  std::vector<char> in = std::vector<char>(kReadBuffer);

  bool ours(int32_t stream_id) const {
    return current != nullptr && current->stream_id == stream_id;
  }

  // Cancels the current stream with `error`, unless an earlier error stands.
  void failExchange(Error error) {
    if (current == nullptr || !current->error.ok()) return;
    current->error = std::move(error);
    if (!current->closed) {
      // This only queues the frame. The next flush sends it, nghttp2 then reports the stream as
      // closed, and the pump stops.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, current->stream_id, NGHTTP2_CANCEL);
    }
  }

  void markDead(Error error) {
    if (dead.ok()) dead = std::move(error);
  }

  Error flush();
  Error pumpUntilClosed();
  Error sessionEndedError() const;
};

namespace {

Http2SessionState& stateOf(void* user_data) { return *static_cast<Http2SessionState*>(user_data); }

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& state = stateOf(user_data);
  // Returning 0 keeps the session going; a failure from a callback would affect more than this
  // exchange.
  if (frame->hd.type != NGHTTP2_HEADERS || !state.ours(frame->hd.stream_id)) return 0;
  Http2Exchange& ex = *state.current;
  // Trailers also begin a header block, and they must not wipe the head already handed out.
  if (!ex.head_delivered) {
    // An interim (1xx) head before this one is forgotten.
    ex.response.status = 0;
    ex.response.headers.clear();
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  auto& state = stateOf(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || !state.ours(frame->hd.stream_id)) return 0;
  Http2Exchange& ex = *state.current;
  if (ex.head_delivered || !ex.error.ok()) return 0;  // trailers are not kept
  // Counts the decompressed text: ":status" with "200" adds 7 + 3 = 10 bytes.
  ex.header_bytes += namelen + valuelen;
  if (ex.header_bytes > kMaxResponseHeaderBytes) {
    state.failExchange(
        Errorf("http2: response header block is larger than %d bytes", kMaxResponseHeaderBytes));
    return 0;
  }
  std::string_view key(reinterpret_cast<const char*>(name), namelen);
  std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":status") {
    // nghttp2 has checked that it is three digits.
    int status = 0;
    // "404" builds up as 4, 40, 404.
    for (char c : text) status = status * 10 + (c - '0');
    ex.response.status = status;
  } else if (!key.starts_with(':')) {
    ex.response.headers.emplace_back(key, text);
  }
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& state = stateOf(user_data);
  // GOAWAY belongs to the connection and comes on stream 0, so it is handled before the test for
  // our stream.
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    state.goaway_received = true;
    state.goaway_code = frame->goaway.error_code;
    state.goaway_last_stream = frame->goaway.last_stream_id;
    return 0;
  }
  if (!state.ours(frame->hd.stream_id)) return 0;
  Http2Exchange& ex = *state.current;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      // nghttp2 calls this after the last field of the block, so the head is whole here. An
      // interim status such as 103 is passed over, and the next block starts afresh.
      if (!ex.head_delivered && ex.response.status >= 200 && ex.error.ok()) {
        ex.head_delivered = true;
        if (*ex.on_head) {
          Error err = (*ex.on_head)(ex.response);
          if (!err.ok()) {
            state.failExchange(std::move(err));
            return 0;
          }
        }
      }
      // The flag comes on the head itself when there is no body, or on the trailers after one.
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && ex.head_delivered) ex.complete = true;
      break;
    case NGHTTP2_DATA:
      // The bytes of this frame have already gone through onDataChunk.
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) ex.complete = true;
      break;
    case NGHTTP2_RST_STREAM:
      ex.reset_by_peer = true;
      ex.reset_code = frame->rst_stream.error_code;
      break;
    default:
      break;
  }
  return 0;
}

int onDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                void* user_data) {
  auto& state = stateOf(user_data);
  if (!state.ours(stream_id)) return 0;
  Http2Exchange& ex = *state.current;
  if (!ex.error.ok()) return 0;  // cancelled: the rest is dropped
  std::string_view chunk(reinterpret_cast<const char*>(data), len);
  // With a body callback the bytes go straight out, and max_body_bytes does not apply.
  if (*ex.on_body) {
    Error err = (*ex.on_body)(chunk);
    if (!err.ok()) state.failExchange(std::move(err));
    return 0;
  }
  // The body never exceeds the limit, so the subtraction cannot wrap, whereas adding the sizes
  // could. With a limit of 10 and 8 bytes held, a chunk of 3 is more than the 2 left and fails.
  if (len > ex.max_body_bytes - ex.response.body.size()) {
    state.failExchange(
        Errorf("http2: response body is larger than the limit of %d bytes", ex.max_body_bytes));
    return 0;
  }
  ex.response.body.append(chunk);
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  auto& state = stateOf(user_data);
  if (!state.ours(stream_id)) return 0;
  state.current->closed = true;
  state.current->close_code = error_code;
  return 0;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& state = stateOf(user_data);
  // nghttp2 sends this itself when the peer breaks the protocol; sessionEndedError uses the code
  // to name the cause.
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    state.goaway_sent = true;
    state.goaway_sent_code = frame->goaway.error_code;
  }
  // nghttp2 resets a stream whose response breaks the protocol (a body
  // longer or shorter than its content-length, a bad header) on its own.
  if (frame->hd.type == NGHTTP2_RST_STREAM && state.ours(frame->hd.stream_id) &&
      frame->rst_stream.error_code == NGHTTP2_PROTOCOL_ERROR && state.current->malformed.empty()) {
    state.current->malformed = "stream reset with PROTOCOL_ERROR";
  }
  return 0;
}

int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                   void* user_data) {
  auto& state = stateOf(user_data);
  if (state.ours(frame->hd.stream_id) && state.current->malformed.empty()) {
    // The first complaint is kept, so the reset that may follow in onFrameSend does not replace
    // it.
    state.current->malformed = nghttp2_strerror(lib_error_code);
  }
  return 0;
}

int onLibraryError(nghttp2_session*, int, const char* msg, size_t len, void* user_data) {
  // The text is copied because it is read only later, when an error message is put together.
  stateOf(user_data).library_error.assign(msg, len);
  return 0;
}

// nghttp2 calls this from within flush whenever it has room for another DATA frame. It fills buf
// with at most length bytes and sets the EOF flag along with the last of them.
ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                 uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  auto& state = stateOf(user_data);
  if (!state.ours(stream_id)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Http2Exchange& ex = *state.current;
  // Already cancelled: nothing more goes out before the RST_STREAM.
  if (!ex.error.ok()) return NGHTTP2_ERR_DEFERRED;
  const Http2Request& request = *ex.request;
  char* out = reinterpret_cast<char*>(buf);
  if (!request.body_reader) {
    // A body of 20000 bytes asked for in pieces of 16384 goes out as 16384 and then 3616, the
    // second with the EOF flag.
    const size_t at = static_cast<size_t>(ex.body_sent);
    const size_t n = std::min(length, request.body.size() - at);
    std::memcpy(out, request.body.data() + at, n);
    ex.body_sent += static_cast<int64_t>(n);
    if (static_cast<size_t>(ex.body_sent) == request.body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  size_t cap = length;
  if (request.body_length >= 0) {
    // The reader is not offered more room than the declared length has left, so it cannot send
    // past its content-length.
    cap = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(cap), request.body_length - ex.body_sent));
    // A declared length of 0 ends here without a call to the reader, whose answer of 0 would count
    // as a body cut short.
    if (cap == 0) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
  }
  Result<size_t> got = request.body_reader(ex.body_sent, out, cap);
  // A temporal failure resets only this stream; the error is ours to report.
  if (!got.ok()) {
    if (ex.error.ok()) ex.error = got.error();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // Checked before body_sent moves, as such a count would break the offset and the remaining
  // length.
  if (*got > cap) {
    if (ex.error.ok()) {
      ex.error =
          Errorf("http2: request body reader returned %d bytes for a buffer of %d", *got, cap);
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  ex.body_sent += static_cast<int64_t>(*got);
  // Zero is the reader's end mark: an error when a length was promised, the regular end when it
  // was not.
  if (*got == 0) {
    if (request.body_length >= 0) {
      if (ex.error.ok()) {
        ex.error = Errorf("http2: request body ended after %d of %d bytes", ex.body_sent,
                          request.body_length);
      }
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (request.body_length >= 0 && ex.body_sent == request.body_length) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(*got);
}

}  // namespace

// Writes out what nghttp2 has queued. The callbacks for sent frames, the body reader and the close
// of a stream can all run in here, so the exchange may have changed afterwards.
Error Http2SessionState::flush() {
  if (!dead.ok()) return dead;
  out.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) {
      markDead(Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
      return dead;
    }
    if (n == 0) break;
    // Copied at once, since nghttp2 may reuse its memory on the next call.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out.size() >= kWriteBatch) {
      if (Error err = stream.WriteAll(out); !err.ok()) {
        markDead(Error::Wrap("http2: write", err));
        return dead;
      }
      out.clear();
    }
  }
  if (!out.empty()) {
    if (Error err = stream.WriteAll(out); !err.ok()) {
      markDead(Error::Wrap("http2: write", err));
      return dead;
    }
    out.clear();
  }
  return Error();
}

Error Http2SessionState::sessionEndedError() const {
  // An error we reported to the peer is the most exact cause and goes first; a GOAWAY with
  // NO_ERROR is an orderly end and says nothing.
  if (goaway_sent && goaway_sent_code != NGHTTP2_NO_ERROR) {
    std::string text = "http2: connection error: " + codeName(goaway_sent_code);
    if (!library_error.empty()) text += ": " + library_error;
    return Error::New(text);
  }
  if (goaway_received) return Errorf("http2: server sent GOAWAY (%s)", codeName(goaway_code));
  return Error::New("http2: session ended");
}

Error Http2SessionState::pumpUntilClosed() {
  for (;;) {
    // Sending comes before reading: the server may wait for our frames, and a blocking read would
    // then wait for the server.
    VORLIX_RETURN_IF_ERROR(flush());
    // Tested after the flush because a queued reset closes the stream only once it is sent.
    // Reading first could block on a stream that is already over.
    if (current->closed) return Error();
    // nghttp2 wants neither once the session is finished, for instance after a connection error,
    // so no further read can help.
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) {
      markDead(sessionEndedError());
      return dead;
    }
    Result<size_t> got = stream.ReadSome(std::span<char>(in));
    if (!got.ok()) {
      markDead(Error::Wrap("http2: read", got.error()));
      return dead;
    }
    if (*got == 0) {
      // The response may be complete with the stream still open, when the server answers before it
      // has taken the whole request body.
      markDead(Error::New(
          current->complete ? "http2: connection closed by peer"
                            : "http2: connection closed by peer before the response was complete"));
      return dead;
    }
    // The receiving callbacks run inside this call, on this thread, including the caller's on_head
    // and on_body.
    ssize_t used =
        nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()), *got);
    if (used < 0) {
      std::string text = Format("http2: %s", nghttp2_strerror(static_cast<int>(used)));
      if (!library_error.empty()) text += ": " + library_error;
      markDead(Error::New(text));
      return dead;
    }
  }
}

Http2Connection::Http2Connection(ByteStream& stream)
    : state_(std::make_unique<Http2SessionState>(stream)) {}

// Defined here, where the session state is a complete type that can be deleted.
Http2Connection::~Http2Connection() = default;

// Sets up the session and sends the client's opening frames without waiting for the server's
// settings, which are read during the first RoundTrip.
Error Http2Connection::Handshake() {
  Http2SessionState& state = *state_;
  if (state.session != nullptr) return Error::New("http2: handshake already done");
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, onInvalidFrame);
  nghttp2_session_callbacks_set_error_callback2(callbacks, onLibraryError);
  // The address given here comes back as user_data in the callbacks, where stateOf turns it into
  // the state again.
  int rv = nghttp2_session_client_new(&state.session, callbacks, &state);
  // The session has its own copy of the table, so this one can go whether or not the creation
  // worked.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    state.session = nullptr;
    return Errorf("http2: %s", nghttp2_strerror(rv));
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  rv = nghttp2_submit_settings(state.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) {
    // The setting above covers streams alone. The window of the connection, stream 0, starts at
    // 65535 bytes and has to be raised separately.
    rv = nghttp2_session_set_local_window_size(state.session, NGHTTP2_FLAG_NONE, 0,
                                               kConnectionWindow);
  }
  if (rv != 0) {
    // The session exists by now, so the state is marked dead to keep Usable and RoundTrip from
    // using it.
    state.markDead(Errorf("http2: %s", nghttp2_strerror(rv)));
    return state.dead;
  }
  return state.flush();
}

bool Http2Connection::Usable() const {
  const Http2SessionState& state = *state_;
  // A connection that got a GOAWAY takes no new streams, even though nghttp2 may still want to
  // read from it.
  return state.session != nullptr && state.dead.ok() && !state.goaway_received &&
         (nghttp2_session_want_read(state.session) != 0 ||
          nghttp2_session_want_write(state.session) != 0);
}

Result<Http2Response> Http2Connection::RoundTrip(
    const Http2Request& request, size_t max_body_bytes,
    const std::function<Error(const Http2Response&)>& on_head,
    const std::function<Error(std::string_view)>& on_body) {
  // Results tagged kHttp2Unprocessed mean that the server did not act on the request; other errors
  // leave that open.
  Http2SessionState& state = *state_;
  if (state.session == nullptr) return Error::New("http2: handshake not done");
  // Nothing is sent on a connection that cannot carry it.
  if (!state.dead.ok()) return Error::Tagged(kHttp2Unprocessed, state.dead.message());
  if (state.goaway_received) {
    return Error::Tagged(kHttp2Unprocessed,
                         Format("http2: connection is not usable: server sent GOAWAY (%s)",
                                codeName(state.goaway_code)));
  }

  // Owned texts first: the field list points into them.
  std::vector<std::pair<std::string, std::string>> fields;
  // An authority given in the request wins over a Host header, which is not sent as a field of its
  // own.
  std::string authority = request.authority;
  std::vector<std::pair<std::string, std::string>> regular;
  for (const auto& [name, value] : request.headers) {
    std::string key = lowerCase(name);
    // The length is worked out below from the body itself, so a caller's value cannot contradict
    // it.
    if (isConnectionSpecific(key) || key == "content-length") continue;
    if (key == "host") {
      if (authority.empty()) authority = value;
      continue;
    }
    // "trailers" is the one value of this field that HTTP/2 allows.
    if (key == "te" && lowerCase(value) != "trailers") continue;
    // Checked before anything is queued, so a bad header fails this call and leaves the connection
    // usable. A leading colon is refused because it would pass for a pseudo-header.
    if (key.empty() || key.front() == ':' ||
        nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(key.data()), key.size()) == 0 ||
        nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size()) ==
            0) {
      return Errorf("http2: invalid request header %q", name);
    }
    regular.emplace_back(std::move(key), value);
  }
  const bool streamed = static_cast<bool>(request.body_reader);
  const bool has_body = streamed || !request.body.empty();
  std::string content_length;
  if (streamed) {
    // With a negative length the field is left out, and the end of the stream marks the end of the
    // body.
    if (request.body_length >= 0) content_length = std::to_string(request.body_length);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    // An empty POST, PUT or PATCH states "0", while a GET without a body sends no length.
    content_length = std::to_string(request.body.size());
  }

  // Pseudo-headers must come before the regular fields, which is why those were gathered in a list
  // of their own.
  fields.emplace_back(":method", request.method);
  fields.emplace_back(":scheme", request.scheme);
  if (!authority.empty()) fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", request.path.empty() ? "/" : request.path);
  for (auto& field : regular) fields.push_back(std::move(field));
  if (!content_length.empty()) fields.emplace_back("content-length", content_length);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // Built once the list is final: growing or changing it now would leave these pointers dangling.
  for (const auto& [name, value] : fields) nva.push_back(headerField(name, value));

  Http2Exchange ex;
  ex.request = &request;
  ex.max_body_bytes = max_body_bytes;
  ex.on_head = &on_head;
  ex.on_body = &on_body;
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  // Without a provider nghttp2 ends our side of the stream with the header frame. The call only
  // queues, so setting current afterwards is in time for the callbacks.
  const int32_t stream_id = nghttp2_submit_request(state.session, nullptr, nva.data(), nva.size(),
                                                   has_body ? &provider : nullptr, nullptr);
  if (stream_id < 0) {
    if (stream_id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      state.markDead(Error::New("http2: no stream ids left on this connection"));
      return state.dead;
    }
    return Errorf("http2: submit request: %s", nghttp2_strerror(stream_id));
  }
  ex.stream_id = stream_id;
  state.current = &ex;
  Error pumped = state.pumpUntilClosed();
  // Window updates and acknowledgements of the last read leave now, not
  // with the next request; a failure here shows in Usable().
  if (pumped.ok()) (void)state.flush();
  // The exchange is about to go out of scope, and later frames must not reach it.
  state.current = nullptr;

  // Our own error goes first because it caused the reset, and the stream's close code would hide
  // it.
  if (!ex.error.ok()) return ex.error;
  // Tested before the pump's error: a response that has fully arrived stands even if the
  // connection broke right after it.
  if (ex.complete) {
    if (*ex.on_body) ex.response.body.clear();
    return std::move(ex.response);
  }
  if (ex.reset_by_peer) {
    std::string text = Format("http2: stream reset by peer: %s", codeName(ex.reset_code));
    // This code promises that the request was not processed; other reset codes do not.
    if (ex.reset_code == NGHTTP2_REFUSED_STREAM) return Error::Tagged(kHttp2Unprocessed, text);
    return Error::New(text);
  }
  // The server handles no stream above the id it names: if it gives 3 and our request ran on 5,
  // the request was not processed. This goes before the pump's error, which would not carry the
  // tag.
  if (state.goaway_received && stream_id > state.goaway_last_stream) {
    return Error::Tagged(kHttp2Unprocessed,
                         Format("http2: server sent GOAWAY (%s) before processing the request",
                                codeName(state.goaway_code)));
  }
  if (!pumped.ok()) return pumped;
  if (!ex.malformed.empty()) {
    return Errorf("http2: malformed response from server: %s", ex.malformed);
  }
  // The stream ended without a recorded cause, so the close code is what remains to report.
  return Errorf("http2: stream closed before the response was complete: %s",
                codeName(ex.close_code));
}

}  // namespace vorlix::net
