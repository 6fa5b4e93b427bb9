#include "link/rpc/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "common/format.h"

namespace vorlix::rpc {
namespace {

constexpr int kGzipWindow = 15 + 16;  // 2^15 window, gzip header and trailer
// zlib counts in uInt; feed it at most this much at a time.
constexpr size_t kMaxChunk = 1u << 30;

Error zlibError(std::string_view what, int code, const z_stream& stream) {
  const char* detail = stream.msg != nullptr ? stream.msg : zError(code);
  return Errorf("%s: %s", what, detail);
}

}  // namespace

const ErrorTag kGzipFailed = {"gzip failed"};

struct GzipStream::State {
  z_stream stream{};
  Sink sink;
  std::string buf = std::string(64 * 1024, '\0');
  bool open = true;  // neither finished nor failed
  ~State() { deflateEnd(&stream); }
};

Result<std::unique_ptr<GzipStream>> GzipStream::New(Sink sink) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  int rc = deflateInit2(&state->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    state->open = false;
    return Error::Tagged(kGzipFailed, zlibError("gzip", rc, state->stream).message());
  }
  return std::unique_ptr<GzipStream>(new GzipStream(std::move(state)));
}

GzipStream::GzipStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipStream::~GzipStream() = default;

Error GzipStream::Write(std::string_view data) { return run(data, false); }
Error GzipStream::Finish() { return run({}, true); }

Error GzipStream::run(std::string_view data, bool finish) {
  State& s = *state_;
  if (!s.open) return Error::Tagged(kGzipFailed, "gzip: stream already ended");
  z_stream& stream = s.stream;
  auto next = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const size_t chunk = std::min(left, kMaxChunk);
      stream.next_in = next;
      stream.avail_in = static_cast<uInt>(chunk);
      next += chunk;
      left -= chunk;
    }
    const bool last = finish && left == 0;
    stream.next_out = reinterpret_cast<Bytef*>(s.buf.data());
    stream.avail_out = static_cast<uInt>(s.buf.size());
    const int rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      s.open = false;
      return Error::Tagged(kGzipFailed, zlibError("gzip", rc, stream).message());
    }
    const size_t made = s.buf.size() - stream.avail_out;
    if (made > 0) {
      if (Error err = s.sink(std::string_view(s.buf.data(), made)); !err.ok()) {
        s.open = false;
        return err;
      }
    }
    if (rc == Z_STREAM_END) {
      s.open = false;
      return Error();
    }
    // More output is pending only while the buffer came back full.
    if (!last && stream.avail_in == 0 && left == 0 && stream.avail_out != 0) return Error();
  }
}

Result<std::string> GzipBytes(std::string_view data) {
  std::string out;
  Result<std::unique_ptr<GzipStream>> gz = GzipStream::New([&](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  if (!gz.ok()) return gz.error();
  VORLIX_RETURN_IF_ERROR((*gz)->Write(data));
  VORLIX_RETURN_IF_ERROR((*gz)->Finish());
  return out;
}

Result<std::string> GunzipBytes(std::string_view data, size_t max_output) {
  z_stream stream{};
  int rc = inflateInit2(&stream, kGzipWindow);
  if (rc != Z_OK) return zlibError("gunzip", rc, stream);

  std::string out;
  auto next = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  constexpr size_t kStep = 64 * 1024;
  Error err;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const size_t chunk = std::min(left, kMaxChunk);
      stream.next_in = next;
      stream.avail_in = static_cast<uInt>(chunk);
      next += chunk;
      left -= chunk;
    }
    // One byte of room beyond the limit tells "exactly full" from "too much".
    const size_t limit = max_output == SIZE_MAX ? max_output : max_output + 1;
    const size_t room = std::min({kStep, limit - out.size(), kMaxChunk});
    const size_t had = out.size();
    out.resize(had + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    stream.avail_out = static_cast<uInt>(room);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.resize(had + room - stream.avail_out);
    if (out.size() > max_output) {
      err = Errorf("gunzip: output exceeds %d bytes", max_output);
      break;
    }
    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0 && left == 0) break;
      // Another member follows; anything else there fails as a bad header.
      rc = inflateReset(&stream);
      if (rc != Z_OK) {
        err = zlibError("gunzip", rc, stream);
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
      err = Error::New("gunzip: unexpected end of data");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = zlibError("gunzip", rc, stream);
      break;
    }
  }
  inflateEnd(&stream);
  if (!err.ok()) return err;
  return out;
}

}  // namespace vorlix::rpc
