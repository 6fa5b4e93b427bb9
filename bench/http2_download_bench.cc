// HTTP/2 download throughput of one large file from nginx over TLS: our
// client (OpenSSL with ALPN "h2", Http2Connection streaming the body)
// against `curl --http2` fetching the same file in the same run.
//
//   http2_download_bench [--size-mb N] [--runs N]   (defaults 512 and 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "net/http2/client.h"
#include "net/nginx_server.h"
#include "net/test_streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vorlix;

// Starts a local nginx, writes one large file into its web root and downloads it in turn with the
// in-process client and with curl. Both sides use the same port and certificate and open a new
// connection for each download. Each returns its time in seconds, or ends the program on failure,
// so a failed download never enters the figures. The best time of each side becomes a throughput
// and a ratio.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One download on a fresh connection, TLS handshake included as curl's is.
double ours(int port, const std::string& ca, int64_t size) {
  testing::TlsStream tls;
  auto start = Clock::now();
  if (Error err = tls.Open(port, ca); !err.ok()) {
    std::fprintf(stderr, "tls: %s\n", err.message().c_str());
    std::exit(1);
  }
  net::Http2Connection conn(tls);
  if (Error err = conn.Handshake(); !err.ok()) {
    std::fprintf(stderr, "handshake: %s\n", err.message().c_str());
    std::exit(1);
  }
  net::Http2Request request;
  request.method = "GET";
  request.scheme = "https";
  request.authority = "127.0.0.1:" + std::to_string(port);
  request.path = "/large.bin";
  int64_t received = 0;
  // The body is counted chunk by chunk and not kept, which matches curl writing to /dev/null. The
  // empty Error tells the connection to go on.
  auto got = conn.RoundTrip(request, 0, nullptr, [&](std::string_view chunk) {
    received += static_cast<int64_t>(chunk.size());
    return Error();
  });
  double took = seconds(Clock::now() - start);
  // The byte count must match exactly, since a body cut short would otherwise pass as a fast
  // download.
  if (!got.ok() || got->status != 200 || received != size) {
    std::fprintf(stderr, "download failed: %s (%lld bytes)\n",
                 got.ok() ? "short body" : got.error().message().c_str(),
                 static_cast<long long>(received));
    std::exit(1);
  }
  return took;
}

double curl(const std::string& program, int port, const std::string& ca, const std::string& log) {
  auto start = Clock::now();
  testing::ChildProcess child;
  // The time includes starting the curl process and waiting for its exit. With --fail an HTTP
  // error status becomes a nonzero exit code, so it is caught by the Wait check.
  bool ok = child.Start({program, "--http2", "--silent", "--show-error", "--fail", "--cacert", ca,
                         "--output", "/dev/null",
                         "https://127.0.0.1:" + std::to_string(port) + "/large.bin"},
                        log) &&
            child.Wait() == 0;
  double took = seconds(Clock::now() - start);
  if (!ok) {
    std::fprintf(stderr, "curl failed: %s\n", testing::ReadFile(log).c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mb = 512;
  int runs = 5;
  // Options are read as name and value pairs, so a last name without a value is ignored and the
  // default stays.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mb") == 0) size_mb = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  auto curl_program = testing::FindProgram("curl");
  if (!curl_program) {
    std::fprintf(stderr, "curl is not installed (./dev.sh deps installs it)\n");
    return 1;
  }
  testing::NginxServer nginx;
  if (std::string why = nginx.Start(); !why.empty() || nginx.port() == 0) {
    std::fprintf(stderr, "%s\n", why.empty() ? nginx.failure().c_str() : why.c_str());
    return 1;
  }
  const int64_t size = size_mb << 20;
  {
    // The inner block closes the stream, and so flushes the file, before the first download asks
    // for it.
    std::ofstream out(nginx.www() + "/large.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The low byte of i * 131 alone repeats every 256 bytes; the added i >> 9 shifts the pattern
    // every 512. At i = 512 the byte is 1, where i = 0 gave 0.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + (i >> 9));
    for (int64_t at = 0; at < size; at += static_cast<int64_t>(chunk.size())) out << chunk;
  }
  testing::TempDir scratch;
  const std::string log = scratch.file("curl.log");

  // Alternating runs, so both see the same state of the machine; best of each.
  double best_ours = 1e9, best_curl = 1e9;
  for (int run = 0; run < runs; ++run) {
    best_ours = std::min(best_ours, ours(nginx.port(), nginx.cert(), size));
    best_curl = std::min(best_curl, curl(*curl_program, nginx.port(), nginx.cert(), log));
  }
  // Sizes are given in MiB but rates in decimal megabytes: 512 MiB is 536.9 MB here.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("http2 download of %lld MiB from nginx on 127.0.0.1 (TLS, h2), best of %d\n",
              static_cast<long long>(size_mb), runs);
  std::printf("  Http2Connection: %8.1f MB/s (%.3f s)\n", mb / best_ours, best_ours);
  std::printf("  curl --http2:    %8.1f MB/s (%.3f s)\n", mb / best_curl, best_curl);
  // Curl's time is on top, so above 1 means Http2Connection is faster: 0.6 s against 0.5 s prints
  // 1.20.
  std::printf("  ratio Http2Connection / curl: %.2f\n", best_curl / best_ours);
  return 0;
}
