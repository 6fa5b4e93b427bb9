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

Result<std::string> GzipBytes(std::string_view data) {
  z_stream stream{};
  int rc =
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("gzip", rc, stream);

  std::string out;
  std::string buf(64 * 1024, '\0');
  auto next = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  do {
    if (stream.avail_in == 0 && left > 0) {
      const size_t chunk = std::min(left, kMaxChunk);
      stream.next_in = next;
      stream.avail_in = static_cast<uInt>(chunk);
      next += chunk;
      left -= chunk;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buf.data());
    stream.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      Error err = zlibError("gzip", rc, stream);
      deflateEnd(&stream);
      return err;
    }
    out.append(buf.data(), buf.size() - stream.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&stream);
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
