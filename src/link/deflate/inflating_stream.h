// The layer every Beast WebSocket of ours reads through:
//
//   websocket::stream<InflatingStream<beast::tcp_stream>>
//   websocket::stream<InflatingStream<beast::ssl_stream<beast::tcp_stream>>>
//
// It is its next layer itself (derived from it), with reads sent through a
// FrameInflater so that Beast 1.81 never inflates a message on its own (see
// frame_inflater.h for its fault). Writes, the lowest layer, timeouts and
// teardown are those of the next layer, so code written for the plain stream
// keeps working; compression of what we send stays Beast's.
//
// Only asynchronous reads are offered: a synchronous one would bypass the
// rewrite. One read at a time, as Beast does.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstddef>
#include <utility>

#include "link/deflate/frame_inflater.h"

namespace vorlix::ws {

// Errors of FrameInflater as read errors ("vorlix.inflate" category).
boost::system::error_code MakeInflateError(FrameInflater::Fault fault);

template <class NextLayer>
class InflatingStream : public NextLayer {
 public:
  template <class... Args>
  explicit InflatingStream(Args&&... args) : NextLayer(std::forward<Args>(args)...) {}

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadSomeOp<MutableBuffers>{*this, buffers}, token, *this);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&) = delete;
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code&) = delete;

 private:
  // Reads follow the size Beast asks for, within these bounds, so that
  // idle connections hold small buffers.
  static constexpr std::size_t kMinRead = 4 * 1024;
  static constexpr std::size_t kMaxRead = 64 * 1024;

  template <class MutableBuffers>
  struct ReadSomeOp {
    InflatingStream& stream;
    MutableBuffers buffers;
    enum class Step { kStart, kPosted, kReading } step = Step::kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t received = 0) {
      FrameInflater& inflater = stream.inflater_;
      if (step == Step::kReading) {
        inflater.Commit(ec ? 0 : received);
        if (ec) return self.complete(ec, 0);
      }
      std::string_view ready = inflater.Output();
      bool done = !ready.empty() || inflater.fault() != FrameInflater::Fault::kNone ||
                  boost::asio::buffer_size(buffers) == 0;
      if (!done) {
        step = Step::kReading;
        std::size_t wanted = boost::asio::buffer_size(buffers);
        std::span<char> space = inflater.Writable(std::clamp(wanted, kMinRead, kMaxRead));
        stream.NextLayer::async_read_some(boost::asio::buffer(space.data(), space.size()),
                                          std::move(self));
        return;
      }
      // Never complete inside the initiating call.
      if (step == Step::kStart) {
        step = Step::kPosted;
        boost::asio::post(stream.get_executor(), std::move(self));
        return;
      }
      if (ready.empty() && inflater.fault() != FrameInflater::Fault::kNone) {
        return self.complete(MakeInflateError(inflater.fault()), 0);
      }
      std::size_t copied =
          boost::asio::buffer_copy(buffers, boost::asio::buffer(ready.data(), ready.size()));
      inflater.Consume(copied);
      self.complete({}, copied);
    }
  };

  FrameInflater inflater_;
};

// Teardown is the next layer's (without these Beast would pick its catch-all
// overload, which refuses unknown stream types).
template <class NextLayer>
void teardown(boost::beast::role_type role, InflatingStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, static_cast<NextLayer&>(stream), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, InflatingStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, static_cast<NextLayer&>(stream), std::forward<TeardownHandler>(handler));
}

}  // namespace vorlix::ws
