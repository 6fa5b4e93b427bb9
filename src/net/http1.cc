/*
 * Drives Beast's response parser over a byte stream, one reply per ReplyReader. ReadHead must run
 * first: it creates the parser that ReadBody goes on with, and bytes read past the header wait in
 * the shared buffer for the body. Both fetch input through readMore, which also records the end of
 * the stream. Once the body is done, Reusable tells from the parser, the buffer and that record
 * whether the connection can carry another request.
 */
#include "net/http1.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>

#include "common/format.h"

namespace vorlix::net::http1 {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {
// Large reads keep syscalls and sink calls (file writes) few on big bodies.
constexpr size_t kReadChunk = 64 << 10;

// "HTTP/1.1 404" with no space before the (empty) reason: Beast wants the
// space, servers in the wild leave it out.
void padBareStatusLine(boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  size_t eol = text.find('\n');
  if (eol == text.npos) return;
  std::string_view line = text.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // "HTTP/1.1 404" is 12 characters with the blank at index 8. A padded line has 13, so running
  // this again on the same buffer changes nothing.
  if (line.size() != 12 || !line.starts_with("HTTP/") || line[8] != ' ') return;
  // The text is copied out before the buffer is emptied, because prepare may reuse or move the
  // memory that the views point into.
  std::string fixed(text.substr(0, line.size()));
  fixed += ' ';
  fixed += text.substr(line.size());
  buffer.consume(buffer.size());
  auto space = buffer.prepare(fixed.size());
  std::memcpy(space.data(), fixed.data(), fixed.size());
  buffer.commit(fixed.size());
}

Error malformed(const error_code& ec) {
  // The limit gets its own message so that the error names the size.
  if (ec == bhttp::error::header_limit) {
    return Errorf("malformed HTTP response: header block larger than %d bytes", kMaxHeaderBytes);
  }
  return Errorf("malformed HTTP response: %s", ec.message());
}
}  // namespace

struct ReplyReader::State {
  boost::beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  bool eof = false;
};

ReplyReader::ReplyReader(ByteStream& stream, bool no_body)
    : stream_(stream), no_body_(no_body), state_(std::make_unique<State>()) {}

// Defined here because deleting State needs its full type, which the header does not have.
ReplyReader::~ReplyReader() = default;

Error ReplyReader::readMore(bool* eof) {
  auto space = state_->buffer.prepare(kReadChunk);
  // A read of zero bytes means the peer has closed its side.
  auto n = stream_.ReadSome(std::span<char>(static_cast<char*>(space.data()), space.size()));
  if (!n.ok()) return n.error();
  state_->buffer.commit(*n);
  received_ += *n;
  *eof = *n == 0;
  state_->eof = *eof;
  return Error();
}

Result<ReplyHead> ReplyReader::ReadHead(bool return_continue) {
  auto& buffer = state_->buffer;
  for (;;) {
    // A parser handles a single message, so each interim reply is followed by a fresh one. The
    // buffer is kept, as the next head may already be in it.
    auto& parser = state_->parser.emplace();
    parser.header_limit(kMaxHeaderBytes);
    // Beast's default body limit is lifted: the body is streamed, so its size does not grow our
    // memory.
    parser.body_limit(boost::none);
    // A HEAD reply may announce a content-length, and without this the parser would wait for a
    // body that never comes.
    if (no_body_) parser.skip(true);
    while (!parser.is_header_done()) {
      if (buffer.size() > 0) {
        padBareStatusLine(buffer);
        error_code ec;
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        // An incomplete header is no failure; the unused bytes stay in the buffer and are offered
        // again after the next read.
        if (ec && ec != bhttp::error::need_more) return malformed(ec);
        // Reading on here could block, since the server may have nothing more to send.
        if (parser.is_header_done()) break;
      }
      bool eof = false;
      VORLIX_RETURN_IF_ERROR(readMore(&eof));
      if (eof) {
        if (received_ == 0) return Error::New("server closed the connection before replying");
        return Error::New("malformed HTTP response: connection closed inside the header");
      }
    }
    const auto& message = parser.get();
    int status = static_cast<int>(message.result_int());
    // Beast takes any three digits; below 100 there is no such status.
    if (status < 100) return Error::New("malformed HTTP response: bad status");
    // 101 counts as final because the connection changes protocol after it.
    bool interim = status >= 100 && status < 200 && status != 101;
    if (interim && !(return_continue && status == 100)) continue;
    ReplyHead head;
    head.status = status;
    head.reason = std::string(message.reason());
    // Beast fills an empty reason with its own words; keep only the server's.
    if (head.reason == "<unknown-status>") head.reason.clear();
    for (const auto& field : message) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    head.keep_alive = message.keep_alive();
    return head;
  }
}

Error ReplyReader::ReadBody(const std::function<Error(std::string_view)>& sink) {
  auto& buffer = state_->buffer;
  auto& parser = *state_->parser;
  auto storage = std::make_unique<char[]>(kReadChunk);
  char* piece = storage.get();
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    // The parser writes body bytes into this piece and lowers size to the room left.
    body.data = piece;
    body.size = kReadChunk;
    size_t used = 0;
    error_code ec = bhttp::error::need_more;
    if (buffer.size() > 0) {
      ec = {};
      used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // A full piece is the normal case for a large body: it is handed on below and the loop
      // supplies an empty one.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return malformed(ec);
    }
    // If 65526 of the 65536 bytes are still free, 10 bytes arrived.
    size_t got = kReadChunk - parser.get().body().size;
    if (got > 0) VORLIX_RETURN_IF_ERROR(sink(std::string_view(piece, got)));
    if (parser.is_done()) break;
    if (used > 0 || got > 0) {
      // Buffered input is used up before the stream is read again, as long as the last pass made
      // progress.
      if (buffer.size() > 0) continue;
    }
    bool eof = false;
    VORLIX_RETURN_IF_ERROR(readMore(&eof));
    if (eof) {
      error_code end;
      // The close is the proper end of a body without a length; with a content-length or chunks
      // still open the parser reports an error.
      parser.put_eof(end);
      if (end) return Error::New("malformed HTTP response: connection closed inside the body");
    }
  }
  return Error();
}

bool ReplyReader::Reusable() const {
  // Leftover bytes would be taken for the start of the next reply, and a body that ends at the
  // close leaves no connection to reuse.
  return state_->parser && state_->parser->is_done() && state_->parser->get().keep_alive() &&
         !state_->parser->need_eof() && !state_->eof && state_->buffer.size() == 0;
}

}  // namespace vorlix::net::http1
