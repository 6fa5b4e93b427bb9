#include "link/deflate/frame_inflater.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorlix::ws {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kRsv1 = 0x40;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kControlBit = 0x8;
// What the sender stripped from the end of every compressed message.
constexpr uint8_t kEmptyBlock[4] = {0x00, 0x00, 0xff, 0xff};
constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr size_t kStatusLine = 12;  // "HTTP/1.1 101"
// The dashboard holds thousands of idle connections: buffers beyond this
// are given back once empty, and the chunk grows from kFirstChunk.
constexpr size_t kIdleKeep = 16 * 1024;
constexpr size_t kFirstChunk = 4 * 1024;

}  // namespace

struct FrameInflater::State {
  enum class Mode {
    kStart,           // nothing seen yet
    kHeads,           // HTTP heads, until a 101 reply or an upgrade request
    kHeader,          // at a frame header
    kPassPayload,     // payload of a frame that passes through
    kInflatePayload,  // payload of a compressed message's frame
    kTail,            // feeding kEmptyBlock after the last frame
  };

  Mode mode = Mode::kStart;
  std::string in;
  size_t in_pos = 0;
  size_t writable_base = 0;
  bool writable_pending = false;
  std::string out;
  size_t out_pos = 0;

  size_t head_end_match = 0;  // bytes of kHeadEnd matched so far
  std::string head_start;     // first bytes of the current head

  uint64_t payload_left = 0;
  uint64_t payload_index = 0;  // of the next payload byte, for the mask
  size_t unmasked_ahead = 0;   // bytes from in_pos already unmasked
  bool frame_fin = false;
  bool frame_masked = false;
  uint8_t key[4] = {};

  bool compressed_open = false;  // inside a compressed message
  uint8_t message_opcode = 0;
  bool first_frame = false;  // the next rewritten frame starts the message
  bool out_masked = false;   // as the peer's frames: Beast refuses the other kind
  size_t tail_used = 0;
  uint64_t message_bytes = 0;  // compressed payload of the message so far
  bool stream_ended = false;   // the message's data held a block with BFINAL set

  z_stream z{};
  bool z_ready = false;  // set up at the first compressed message
  std::vector<uint8_t> chunk;
  size_t chunk_used = 0;

  Fault fault = Fault::kNone;
  std::string fault_text;

  ~State() {
    if (z_ready) inflateEnd(&z);
  }

  size_t inAvail() const { return in.size() - in_pos; }
  size_t outPending() const { return out.size() - out_pos; }
  uint8_t inByte(size_t offset) const { return static_cast<uint8_t>(in[in_pos + offset]); }

  // What was rewritten before stays to be read.
  void fail(Fault f, std::string text) {
    if (fault != Fault::kNone) return;
    fault = f;
    fault_text = std::move(text);
  }

  void process() {
    while (fault == Fault::kNone && outPending() < kChunk && step()) {
    }
    if (in_pos > 0) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    if (in.empty() && in.capacity() > kIdleKeep) std::string().swap(in);
  }

  // One step of the rewrite; false when it needs more input.
  bool step() {
    switch (mode) {
      case Mode::kStart: {
        if (inAvail() == 0) return false;
        // 'H' and 'G' (a reply or a request) can never open a frame: both
        // have RSV1 set on opcodes that cannot carry it.
        uint8_t first = inByte(0);
        mode = first == 'H' || first == 'G' ? Mode::kHeads : Mode::kHeader;
        return true;
      }
      case Mode::kHeads:
        return passHeads();
      case Mode::kHeader:
        return readHeader();
      case Mode::kPassPayload: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(inAvail(), payload_left));
        if (n == 0 && payload_left > 0) return false;
        out.append(in, in_pos, n);
        in_pos += n;
        payload_left -= n;
        if (payload_left == 0) mode = Mode::kHeader;
        return true;
      }
      case Mode::kInflatePayload:
        return inflatePayload();
      case Mode::kTail:
        return inflateTail();
    }
    return false;
  }

  bool passHeads() {
    size_t available = inAvail();
    if (available == 0) return false;
    size_t i = 0;
    bool frames_follow = false;
    while (i < available && !frames_follow) {
      char c = in[in_pos + i++];
      if (head_start.size() < kStatusLine) head_start.push_back(c);
      if (c == kHeadEnd[head_end_match]) {
        ++head_end_match;
      } else {
        head_end_match = c == '\r' ? 1 : 0;
      }
      if (head_end_match == 4) {
        frames_follow = (head_start.starts_with("HTTP/1.") && head_start.size() == kStatusLine &&
                         head_start.substr(9, 3) == "101") ||
                        head_start.starts_with("GET ");
        head_start.clear();
        head_end_match = 0;
        // Any other head (a proxy's CONNECT reply, a refusal) is followed
        // by a body or another head; both pass through.
      }
    }
    out.append(in, in_pos, i);
    in_pos += i;
    if (frames_follow) mode = Mode::kHeader;
    return true;
  }

  bool readHeader() {
    size_t available = inAvail();
    if (available < 2) return false;
    uint8_t b0 = inByte(0);
    uint8_t b1 = inByte(1);
    uint8_t len7 = b1 & 0x7f;
    bool masked = (b1 & kMaskBit) != 0;
    size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (available < need) return false;
    uint64_t length = len7;
    size_t at = 2;
    if (len7 >= 126) {
      size_t bytes = len7 == 126 ? 2 : 8;
      length = 0;
      for (size_t k = 0; k < bytes; ++k) length = length << 8 | inByte(at++);
    }
    uint8_t opcode = b0 & 0x0f;
    bool control = (opcode & kControlBit) != 0;
    bool rsv1 = (b0 & kRsv1) != 0;

    bool starts_compressed = !control && opcode != kContinuation && rsv1 && !compressed_open;
    bool continues_compressed = !control && opcode == kContinuation && compressed_open;
    if (!starts_compressed && !continues_compressed) {
      // Left for the WebSocket layer, including every protocol error.
      out.append(in, in_pos, need);
      in_pos += need;
      payload_left = length;
      mode = length > 0 ? Mode::kPassPayload : Mode::kHeader;
      return true;
    }
    if (continues_compressed && rsv1) {
      fail(Fault::kBadSequence, "RSV1 set on a continuation frame");
      return false;
    }
    if (starts_compressed) {
      if (!z_ready && inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        fail(Fault::kOutOfMemory, "cannot set up the inflater");
        return false;
      }
      z_ready = true;
      compressed_open = true;
      message_opcode = opcode;
      first_frame = true;
      out_masked = masked;
    }
    frame_fin = (b0 & kFin) != 0;
    frame_masked = masked;
    if (masked) std::memcpy(key, in.data() + in_pos + at, 4);
    in_pos += need;
    payload_left = length;
    payload_index = 0;
    unmasked_ahead = 0;
    message_bytes += length;
    mode = Mode::kInflatePayload;
    return true;
  }

  bool inflatePayload() {
    if (payload_left == 0) {
      mode = frame_fin ? Mode::kTail : Mode::kHeader;
      return true;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(inAvail(), payload_left));
    if (n == 0) return false;
    auto* data = reinterpret_cast<uint8_t*>(in.data() + in_pos);
    if (frame_masked) {
      for (size_t i = unmasked_ahead; i < n; ++i) data[i] ^= key[(payload_index + i) % 4];
      unmasked_ahead = n;
    }
    size_t used = inflateInto(data, n);
    in_pos += used;
    payload_index += used;
    payload_left -= used;
    unmasked_ahead -= std::min(unmasked_ahead, used);
    if (chunk_used == kChunk) {
      emitFrame(false);
      return true;
    }
    return used > 0;
  }

  bool inflateTail() {
    // An empty payload lacks even the empty block's header bits; the four
    // bytes alone would open a stored block and break the stream.
    if (message_bytes == 0) tail_used = sizeof kEmptyBlock;
    // Unlike Beast 1.81, this counts what the inflater took of the block,
    // so no byte of it is ever fed twice.
    tail_used += inflateInto(kEmptyBlock + tail_used, sizeof kEmptyBlock - tail_used);
    if (fault != Fault::kNone) return false;
    if (chunk_used == kChunk) {
      emitFrame(false);
      return true;
    }
    if (tail_used < sizeof kEmptyBlock) return false;  // cannot happen with room left
    if (stream_ended) {
      stream_ended = false;
      if (!restartKeepingWindow()) return false;
    }
    emitFrame(true);
    if (chunk.size() > kIdleKeep) std::vector<uint8_t>().swap(chunk);
    compressed_open = false;
    tail_used = 0;
    message_bytes = 0;
    mode = Mode::kHeader;
    return true;
  }

  // Inflates into the chunk; returns the input bytes taken.
  size_t inflateInto(const uint8_t* data, size_t size) {
    // What follows a block with BFINAL set, up to the end of the message
    // (the empty block included), is no part of the data.
    if (stream_ended) return size;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (chunk_used == chunk.size()) {
        if (chunk.size() == kChunk) break;
        chunk.resize(std::min(kChunk, std::max(kFirstChunk, 2 * chunk.size())));
      }
      z.next_out = chunk.data() + chunk_used;
      z.avail_out = static_cast<uInt>(chunk.size() - chunk_used);
      int rc = inflate(&z, Z_SYNC_FLUSH);
      chunk_used = chunk.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        stream_ended = true;
        return size;
      }
      if (rc == Z_MEM_ERROR) {
        fail(Fault::kOutOfMemory, "out of memory while inflating");
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        fail(Fault::kBadData, z.msg != nullptr ? z.msg : "invalid compressed data");
        break;
      }
      // zlib stops when the input or the room runs out.
      if (z.avail_out > 0) break;
    }
    return size - z.avail_in;
  }

  // The next message starts a new deflate stream; a sender that keeps its
  // context may still refer back into the old one.
  bool restartKeepingWindow() {
    std::vector<Bytef> window(32 * 1024);
    uInt length = static_cast<uInt>(window.size());
    if (inflateGetDictionary(&z, window.data(), &length) != Z_OK || inflateReset(&z) != Z_OK ||
        (length > 0 && inflateSetDictionary(&z, window.data(), length) != Z_OK)) {
      fail(Fault::kBadData, "cannot restart the inflater");
      return false;
    }
    return true;
  }

  void emitFrame(bool fin) {
    uint8_t header[14];
    size_t size = 0;
    header[size++] = static_cast<uint8_t>((fin ? kFin : 0) | (first_frame ? message_opcode : 0));
    first_frame = false;
    uint8_t mask = out_masked ? kMaskBit : 0;
    uint64_t length = chunk_used;
    if (length < 126) {
      header[size++] = static_cast<uint8_t>(mask | length);
    } else if (length <= 0xffff) {
      header[size++] = mask | 126;
      header[size++] = static_cast<uint8_t>(length >> 8);
      header[size++] = static_cast<uint8_t>(length);
    } else {
      header[size++] = mask | 127;
      for (int shift = 56; shift >= 0; shift -= 8) {
        header[size++] = static_cast<uint8_t>(length >> shift);
      }
    }
    // A zero key leaves the payload as it is.
    if (out_masked) {
      for (int k = 0; k < 4; ++k) header[size++] = 0;
    }
    out.append(reinterpret_cast<const char*>(header), size);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk_used);
    chunk_used = 0;
  }
};

FrameInflater::FrameInflater() : state_(std::make_unique<State>()) {}
FrameInflater::~FrameInflater() = default;
FrameInflater::FrameInflater(FrameInflater&&) noexcept = default;
FrameInflater& FrameInflater::operator=(FrameInflater&&) noexcept = default;

std::span<char> FrameInflater::Writable(size_t size) {
  State& s = *state_;
  // A read that never completed left no bytes.
  if (s.writable_pending) s.in.resize(s.writable_base);
  s.writable_pending = true;
  s.writable_base = s.in.size();
  s.in.resize(s.writable_base + size);
  return {s.in.data() + s.writable_base, size};
}

void FrameInflater::Commit(size_t received) {
  State& s = *state_;
  if (!s.writable_pending) return;
  s.writable_pending = false;
  s.in.resize(s.writable_base + std::min(received, s.in.size() - s.writable_base));
}

void FrameInflater::Feed(std::string_view received) {
  std::span<char> space = Writable(received.size());
  std::memcpy(space.data(), received.data(), received.size());
  Commit(received.size());
}

std::string_view FrameInflater::Output() {
  State& s = *state_;
  if (s.outPending() == 0) {
    s.out.clear();
    s.out_pos = 0;
    if (s.out.capacity() > kIdleKeep) std::string().swap(s.out);
    if (s.fault == Fault::kNone) s.process();
  }
  return std::string_view(s.out).substr(s.out_pos);
}

void FrameInflater::Consume(size_t count) {
  State& s = *state_;
  s.out_pos += std::min(count, s.outPending());
}

FrameInflater::Fault FrameInflater::fault() const { return state_->fault; }

const std::string& FrameInflater::fault_text() const { return state_->fault_text; }

}  // namespace vorlix::ws
