// A ByteStream that plays the fuzzer's bytes as the peer, in reads of
// varying size, then reports the peer's close; what is written is dropped.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/byte_stream.h"

namespace vorlix::fuzz {

class PeerBytes : public net::ByteStream {
 public:
  // `sizes` picks the length of each read, cycling; 0 there means 1.
  PeerBytes(std::string_view peer, std::string_view sizes) : peer_(peer), sizes_(sizes) {}

  Result<size_t> ReadSome(std::span<char> buffer) override {
    size_t want = buffer.size();
    if (!sizes_.empty()) {
      want = std::max<size_t>(1, static_cast<unsigned char>(sizes_[reads_++ % sizes_.size()]));
    }
    const size_t n = std::min({want, buffer.size(), peer_.size()});
    std::memcpy(buffer.data(), peer_.data(), n);
    peer_.remove_prefix(n);
    consumed_ += n;
    return n;
  }
  Error WriteAll(std::string_view data) override {
    written_ += data.size();
    return Error();
  }

  size_t consumed() const { return consumed_; }
  size_t written() const { return written_; }

 private:
  std::string_view peer_;
  std::string_view sizes_;
  size_t reads_ = 0;
  size_t consumed_ = 0;
  size_t written_ = 0;
};

}  // namespace vorlix::fuzz
