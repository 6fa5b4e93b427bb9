// Rewrites the bytes a WebSocket endpoint receives so that every message
// compressed with permessage-deflate arrives uncompressed, inflated by zlib.
//
// Why: Beast 1.81 inflates compressed messages itself and feeds the final
// empty deflate block (00 00 ff ff) again whenever its first feeding produced
// output, be it because the caller's buffer ran out or because the inflater
// still held the last symbols of the message. That corrupts the message
// ("invalid stored block length") or, with context takeover, the next one.
// Placed below Beast (see InflatingStream), this hands it the same messages
// as frames without RSV1, which it reads as plain ones. Control frames and
// uncompressed messages pass through untouched, so do HTTP heads before the
// first frame. Frame errors other than those of compressed messages are left
// for the WebSocket layer to find.
//
// Memory stays bounded: at most one read of input and about one output
// frame (kChunk bytes) are held; the message size limit is the WebSocket
// layer's, which sees the inflated sizes.
//
// Not thread-safe: one per connection, used by its one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorlix::ws {

class FrameInflater {
 public:
  // Largest payload of one rewritten frame.
  static constexpr size_t kChunk = 64 * 1024;

  enum class Fault {
    kNone,
    kBadData,      // compressed data that does not inflate
    kBadSequence,  // RSV1 on a continuation frame of a compressed message
    kOutOfMemory,
  };

  FrameInflater();
  ~FrameInflater();
  FrameInflater(FrameInflater&&) noexcept;
  FrameInflater& operator=(FrameInflater&&) noexcept;

  // Space for at most `size` received bytes; Commit says how many arrived.
  // The span stays valid until Commit.
  std::span<char> Writable(size_t size);
  void Commit(size_t received);
  // Copies received bytes in (Writable and Commit in one).
  void Feed(std::string_view received);

  // Rewritten bytes ready for the WebSocket layer; empty when more input is
  // needed. After a fault, what was rewritten before it, then nothing.
  // Consume drops a prefix of them.
  std::string_view Output();
  void Consume(size_t count);

  Fault fault() const;
  // zlib's text for kBadData, a fixed text for the others; empty without a fault.
  const std::string& fault_text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlix::ws
