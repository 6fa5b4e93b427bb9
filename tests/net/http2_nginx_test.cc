// The HTTP/2 client against a real nginx over TLS with ALPN "h2".
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "net/http2/client.h"
#include "net/nginx_server.h"
#include "net/test_streams.h"

namespace vorlix::net {
namespace {

constexpr int64_t kLarge = 100 << 20;

// Position-dependent bytes, so a lost, doubled or moved chunk shows.
char patternAt(int64_t i) { return static_cast<char>((i * 131) ^ (i >> 13)); }

void fillPattern(int64_t at, char* buf, size_t n) {
  for (size_t k = 0; k < n; ++k) buf[k] = patternAt(at + static_cast<int64_t>(k));
}

// The first offset where `data` (starting at `at`) differs from the pattern, or -1.
int64_t patternMismatch(int64_t at, std::string_view data) {
  for (size_t k = 0; k < data.size(); ++k) {
    if (data[k] != patternAt(at + static_cast<int64_t>(k))) return at + static_cast<int64_t>(k);
  }
  return -1;
}

void writePatternFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(chunk.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), size - at));
    fillPattern(at, chunk.data(), n);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
  }
}

class Http2Nginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::NginxServer;
    skip_ = nginx_->Start();
    if (!skip_.empty() || nginx_->port() == 0) return;
    testing::WriteFile(nginx_->www() + "/small.txt", "small file\n");
    writePatternFile(nginx_->www() + "/large.bin", kLarge);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(nginx_->port(), 0) << nginx_->failure();
    connect();
  }

  void connect() {
    conn_.reset();
    tls_ = std::make_unique<testing::TlsStream>();
    Error opened = tls_->Open(nginx_->port(), nginx_->cert());
    ASSERT_TRUE(opened.ok()) << opened.message();
    conn_ = std::make_unique<Http2Connection>(*tls_);
    Error shaken = conn_->Handshake();
    ASSERT_TRUE(shaken.ok()) << shaken.message();
  }

  static Http2Request request(std::string method, std::string path) {
    Http2Request r;
    r.method = std::move(method);
    r.scheme = "https";
    r.authority = "127.0.0.1:" + std::to_string(nginx_->port());
    r.path = std::move(path);
    r.headers = {{"User-Agent", "vorlix-test"}};
    return r;
  }

  Result<Http2Response> fetch(const Http2Request& r, size_t max_body = 1 << 20,
                              std::function<Error(const Http2Response&)> on_head = nullptr,
                              std::function<Error(std::string_view)> on_body = nullptr) {
    return conn_->RoundTrip(r, max_body, on_head, on_body);
  }

  static std::string header(const Http2Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return "";
  }

  static testing::NginxServer* nginx_;
  static std::string skip_;
  std::unique_ptr<testing::TlsStream> tls_;
  std::unique_ptr<Http2Connection> conn_;
};

testing::NginxServer* Http2Nginx::nginx_ = nullptr;
std::string Http2Nginx::skip_;

TEST_F(Http2Nginx, ExchangesShareOneConnection) {
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(request("GET", "/small.txt"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "small file\n");
    EXPECT_EQ(header(*got, "content-type"), "text/plain");
    EXPECT_TRUE(header(*got, "server").starts_with("nginx")) << header(*got, "server");
  }
  auto missing = fetch(request("GET", "/missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(conn_->Usable());
}

TEST_F(Http2Nginx, LargeDownloadStreamedAndKept) {
  int64_t received = 0;
  int64_t mismatch = -1;
  bool head_first = false;
  auto streamed = fetch(
      request("GET", "/large.bin"), 0,
      [&](const Http2Response& head) {
        head_first = received == 0 && head.status == 200 &&
                     header(head, "content-length") == std::to_string(kLarge);
        return Error();
      },
      [&](std::string_view chunk) {
        if (mismatch < 0) mismatch = patternMismatch(received, chunk);
        received += static_cast<int64_t>(chunk.size());
        return Error();
      });
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_TRUE(head_first);
  EXPECT_EQ(received, kLarge);
  EXPECT_EQ(mismatch, -1);

  auto kept = fetch(request("GET", "/large.bin"), kLarge);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->body.size(), static_cast<size_t>(kLarge));
  EXPECT_EQ(patternMismatch(0, kept->body), -1);
}

TEST_F(Http2Nginx, BodyOverTheLimitCancelsOnlyThatStream) {
  auto over = fetch(request("GET", "/large.bin"), 1 << 20);
  EXPECT_EQ(over.error().message(),
            "http2: response body is larger than the limit of 1048576 bytes");
  EXPECT_TRUE(conn_->Usable());
  auto next = fetch(request("GET", "/small.txt"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->body, "small file\n");
}

TEST_F(Http2Nginx, LargeUploadStreamedWithAndWithoutLength) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t declared;
  } cases[] = {{"with content-length", kLarge, kLarge}, {"without", 3 << 20, -1}};
  for (const Case& c : cases) {
    Http2Request put =
        request("PUT", std::string("/upload/") + (c.declared < 0 ? "a.bin" : "b.bin"));
    put.body_length = c.declared;
    put.body_reader = [size = c.size](int64_t at, char* buf, size_t cap) -> Result<size_t> {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), size - at));
      fillPattern(at, buf, n);
      return n;
    };
    auto got = fetch(put);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->status, 201) << c.name << "\n" << nginx_->errorLog();
    std::string stored = testing::ReadFile(nginx_->uploaded(c.declared < 0 ? "a.bin" : "b.bin"));
    EXPECT_EQ(static_cast<int64_t>(stored.size()), c.size) << c.name;
    EXPECT_EQ(patternMismatch(0, stored), -1) << c.name;
  }
}

// nginx answers 413 before the body is in and stops the rest of the upload,
// without a length by closing the connection with GOAWAY.
TEST_F(Http2Nginx, EarlyAnswerDuringAnUploadIsTheResponse) {
  for (int64_t declared : {int64_t{32} << 20, int64_t{-1}}) {
    connect();
    Http2Request put = request("PUT", "/upload-small/refused.bin");
    put.body_length = declared;
    put.body_reader = [](int64_t at, char* buf, size_t cap) -> Result<size_t> {
      if (at >= (32 << 20)) return size_t{0};
      std::memset(buf, 'r', cap);
      return cap;
    };
    auto got = fetch(put);
    ASSERT_TRUE(got.ok()) << declared << ": " << got.error().message();
    EXPECT_EQ(got->status, 413) << declared;
    auto next = fetch(request("GET", "/small.txt"));
    if (!next.ok()) {
      // The GOAWAY came after the response: that request was never processed.
      EXPECT_TRUE(next.error().Is(kHttp2Unprocessed)) << declared << ": " << next.error().message();
      EXPECT_FALSE(conn_->Usable());
      connect();
      next = fetch(request("GET", "/small.txt"));
    }
    ASSERT_TRUE(next.ok()) << declared << ": " << next.error().message();
    EXPECT_EQ(next->body, "small file\n");
  }
}

TEST_F(Http2Nginx, ContentEncodingPassesAsGiven) {
  Http2Request put = request("PUT", "/upload/encoded.gz");
  put.headers.emplace_back("Content-Encoding", "gzip");
  put.body = std::string("\x1f\x8b not really gzip", 18);
  auto got = fetch(put);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(header(*got, "x-seen-encoding"), "gzip");
  EXPECT_EQ(testing::ReadFile(nginx_->uploaded("encoded.gz")), put.body);
}

}  // namespace
}  // namespace vorlix::net
