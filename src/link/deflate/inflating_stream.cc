#include "link/deflate/inflating_stream.h"

#include <string>

namespace vorlix::ws {

namespace {

class InflateCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vorlix.inflate"; }
  std::string message(int code) const override {
    switch (static_cast<FrameInflater::Fault>(code)) {
      case FrameInflater::Fault::kNone:
        return "success";
      case FrameInflater::Fault::kBadData:
        return "compressed message does not inflate";
      case FrameInflater::Fault::kBadSequence:
        return "compressed message with RSV1 on a continuation frame";
      case FrameInflater::Fault::kOutOfMemory:
        return "out of memory while inflating a message";
    }
    return "inflate error";
  }
};

}  // namespace

boost::system::error_code MakeInflateError(FrameInflater::Fault fault) {
  static const InflateCategory category;
  return {static_cast<int>(fault), category};
}

}  // namespace vorlix::ws
