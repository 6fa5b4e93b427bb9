// WebSocket reads through InflatingStream against Beast reading alone, on
// the same bytes in memory: plain messages (the cost of the extra layer) and
// compressed ones (against zlib inflating the same payloads by itself, the
// least any reader must spend). Prints the throughputs and the ratios, and
// the heap an idle connection holds after some compressed traffic, as the
// dashboard keeps thousands of them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "link/deflate/inflating_stream.h"
#include "link/deflate/messages.h"
#include "link/deflate/zlib_peer.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace t = vorlix::ws::testing;

constexpr int kMessages = 256;
constexpr size_t kMessageSize = 16 * 1024;

struct Wire {
  std::string bytes;                  // frames as the server sends them
  std::vector<std::string> payloads;  // compressed payloads, for the zlib anchor
  size_t message_bytes = 0;           // total after inflation
};

// Terminal-like text: what the compressed connections mostly carry.
Wire MakeWire(bool compressed) {
  Wire wire;
  std::mt19937_64 rng(1);
  t::MessageDeflater deflater(true);
  for (int i = 0; i < kMessages; ++i) {
    std::string text;
    t::AppendTerminalText(text, kMessageSize, rng);
    wire.message_bytes += text.size();
    if (compressed) {
      wire.payloads.push_back(deflater.Compress(text));
      wire.bytes += t::EncodeFrame(t::kBinary, true, true, wire.payloads.back());
    } else {
      wire.bytes += t::EncodeFrame(t::kBinary, true, false, text);
    }
  }
  return wire;
}

const Wire& PlainWire() {
  static const Wire wire = MakeWire(false);
  return wire;
}
const Wire& CompressedWire() {
  static const Wire wire = MakeWire(true);
  return wire;
}

// A client that has done its handshake; the server's raw stream feeds it.
template <class Next>
struct Client {
  boost::asio::io_context io;
  websocket::stream<Next> ws{io};
  websocket::stream<beast::test::stream> server{io};

  Client() {
    ws.next_layer().connect(server.next_layer());
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    deflate.server_enable = true;
    ws.set_option(deflate);
    server.set_option(deflate);
    ws.async_handshake("h", "/", [](beast::error_code) {});
    server.async_accept([](beast::error_code) {});
    io.run();
  }

  // Reads `count` messages; false on any error.
  bool ReadAll(const std::string& bytes, int count = kMessages) {
    server.next_layer().write_some(boost::asio::buffer(bytes));
    beast::flat_buffer buffer;
    int left = count;
    bool ok = true;
    std::function<void()> next = [&] {
      ws.async_read(buffer, [&](beast::error_code ec, size_t) {
        buffer.clear();
        if (ec) ok = false;
        if (!ec && --left > 0) next();
      });
    };
    next();
    io.restart();
    io.run();
    return ok && left == 0;
  }
};

// Heap bytes per connection that has read a 64 KiB and a small compressed
// message and now waits; 0 when a read failed.
template <class Next>
double HeapPerIdleConnection() {
  constexpr int kConnections = 200;
  std::mt19937_64 rng(2);
  t::MessageDeflater deflater(true);
  std::string big, wire;
  t::AppendTerminalText(big, 64 * 1024, rng);
  wire += t::EncodeFrame(t::kBinary, true, true, deflater.Compress(big));
  wire += t::EncodeFrame(t::kText, true, true, deflater.Compress("{\"jsonrpc\":\"2.0\"}"));
  std::vector<std::unique_ptr<Client<Next>>> clients;
  size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client<Next>>());
    if (!clients.back()->ReadAll(wire, 2)) return 0;
  }
  return static_cast<double>(mallinfo2().uordblks - before) / kConnections;
}

template <class Next>
void Read(benchmark::State& state, const Wire& wire) {
  Client<Next> client;
  for (auto _ : state) {
    if (!client.ReadAll(wire.bytes)) {
      state.SkipWithError("a read failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.message_bytes));
}

void BM_PlainBeast(benchmark::State& state) { Read<beast::test::stream>(state, PlainWire()); }
void BM_PlainInflating(benchmark::State& state) {
  Read<vorlix::ws::InflatingStream<beast::test::stream>>(state, PlainWire());
}
void BM_CompressedInflating(benchmark::State& state) {
  Read<vorlix::ws::InflatingStream<beast::test::stream>>(state, CompressedWire());
}

// The same payloads through one raw zlib inflater, output thrown away.
void BM_CompressedZlibAlone(benchmark::State& state) {
  const Wire& wire = CompressedWire();
  std::string out(1 << 20, '\0');
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    for (const std::string& payload : wire.payloads) {
      for (const std::string_view piece :
           {std::string_view(payload), std::string_view("\0\0\xff\xff", 4)}) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        do {
          z.next_out = reinterpret_cast<Bytef*>(out.data());
          z.avail_out = static_cast<uInt>(out.size());
          inflate(&z, Z_SYNC_FLUSH);
        } while (z.avail_out == 0);
      }
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.message_bytes));
}

BENCHMARK(BM_PlainBeast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainInflating)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressedZlibAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressedInflating)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's throughput for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  double plain_beast = rate("BM_PlainBeast/real_time");
  double plain_ours = rate("BM_PlainInflating/real_time");
  double zlib = rate("BM_CompressedZlibAlone/real_time");
  double compressed_ours = rate("BM_CompressedInflating/real_time");
  std::printf(
      "\nplain messages: %.0f MB/s through InflatingStream, %.0f MB/s Beast alone: ratio %.2f\n",
      plain_ours, plain_beast, plain_beast > 0 ? plain_ours / plain_beast : 0.0);
  std::printf(
      "compressed messages: %.0f MB/s through InflatingStream, %.0f MB/s zlib alone: ratio %.2f\n",
      compressed_ours, zlib, zlib > 0 ? compressed_ours / zlib : 0.0);
  double heap_ours = HeapPerIdleConnection<vorlix::ws::InflatingStream<beast::test::stream>>();
  double heap_beast = HeapPerIdleConnection<beast::test::stream>();
  std::printf(
      "heap per idle connection (both ends, in memory): %.1f KiB through InflatingStream, %.1f KiB "
      "Beast alone: ratio %.2f\n",
      heap_ours / 1024, heap_beast / 1024, heap_beast > 0 ? heap_ours / heap_beast : 0.0);
  benchmark::Shutdown();
  return 0;
}
