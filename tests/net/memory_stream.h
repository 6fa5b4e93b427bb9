// A ByteStream over fixed input, handing it out in pieces of at most
// `piece` bytes, recording what is written.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/byte_stream.h"

namespace vorlix::testing {

class MemoryStream : public net::ByteStream {
 public:
  explicit MemoryStream(std::string input, size_t piece = 1 << 20)
      : input_(std::move(input)), piece_(piece) {}

  Result<size_t> ReadSome(std::span<char> buffer) override {
    size_t n = std::min({buffer.size(), piece_, input_.size() - at_});
    std::memcpy(buffer.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error WriteAll(std::string_view data) override {
    written_.append(data);
    return Error();
  }

  const std::string& written() const { return written_; }
  std::string rest() const { return input_.substr(at_); }

 private:
  std::string input_;
  size_t piece_;
  size_t at_ = 0;
  std::string written_;
};

}  // namespace vorlix::testing
