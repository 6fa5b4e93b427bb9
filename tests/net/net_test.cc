// The connection layer's pieces that parse what peers send: proxy URLs,
// the proxy's CONNECT reply, HTTP/1.1 replies.
#include <gtest/gtest.h>

#include "net/connect.h"
#include "net/http1.h"
#include "net/test_streams.h"  // tests/net

namespace vorlix::net {
namespace {

using testing::ScriptedStream;

TEST(ParseProxyURLTest, SchemesPortsAndCredentials) {
  struct Case {
    const char* url;
    ProxySpec::Kind kind;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://proxy:3128", ProxySpec::Kind::kHTTP, "proxy", 3128, "", ""},
      {"https://proxy", ProxySpec::Kind::kHTTPS, "proxy", 443, "", ""},
      {"socks5://[::1]", ProxySpec::Kind::kSOCKS5, "::1", 1080, "", ""},
      // Percent escapes in the user part are undone.
      {"socks5h://us%3Aer:p%40ss@127.0.0.1:9050", ProxySpec::Kind::kSOCKS5H, "127.0.0.1", 9050,
       "us:er", "p@ss"},
      {"HTTP://u@proxy:8080", ProxySpec::Kind::kHTTP, "proxy", 8080, "u", ""},
  };
  for (const Case& c : cases) {
    auto spec = ParseProxyURL(c.url);
    ASSERT_TRUE(spec.ok()) << c.url << ": " << spec.error().message();
    EXPECT_EQ(spec->kind, c.kind) << c.url;
    EXPECT_EQ(spec->host, c.host) << c.url;
    EXPECT_EQ(spec->port, c.port) << c.url;
    EXPECT_EQ(spec->username, c.user) << c.url;
    EXPECT_EQ(spec->password, c.password) << c.url;
  }
  EXPECT_EQ(ParseProxyURL("http://Aladdin:open%20sesame@p:1")->Authorization(),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(ParseProxyURL("http://p:1")->Authorization(), "");

  for (const char* bad : {"ftp://proxy:21", "socks4://proxy", "http://proxy:0", "http://:80"}) {
    EXPECT_FALSE(ParseProxyURL(bad).ok()) << bad;
  }
}

TEST(HTTPConnectTest, TunnelOpensOnlyOnA2xxReply) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;  // empty: the tunnel is open
  } cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n", ""},
      {"bare newlines", "HTTP/1.0 200 OK\n\n", ""},
      {"auth wanted", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy CONNECT: 407 Proxy Authentication Required"},
      {"no reason", "HTTP/1.1 403 \r\n\r\n", "proxy CONNECT: 403 Forbidden"},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "proxy CONNECT: malformed reply: bad version"},
      {"closed", "HTTP/1.1 200 OK\r\n", "proxy CONNECT: connection closed before the reply"},
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'),
       "proxy CONNECT: reply header block larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Whatever follows the reply belongs to the tunnel and must stay unread.
    ScriptedStream stream(c.reply + "TUNNEL", 1 << 20);
    Error err = HTTPConnect(stream, "example.com:443", "Basic dTpw");
    if (c.error[0] == '\0') {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(stream.unread(), "TUNNEL") << c.name;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.name;
    }
    EXPECT_EQ(stream.written(),
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n")
        << c.name;
  }
}

struct ReplyCase {
  const char* name;
  std::string input;
  int status;         // 0: the head fails
  const char* body;   // the body read, when it is read whole
  const char* error;  // of the head or the body; empty: none
  bool reusable;
};

TEST(ReplyReaderTest, HeadsBodiesAndBrokenReplies) {
  const ReplyCase cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", "",
       true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde", "", true},
      {"interim replies skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       204, "", "", true},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nrest of it", 200, "rest of it", "", false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       200, "x", "", false},
      {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       200, "", "malformed HTTP response: bad chunk", false},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 200,
       "", "malformed HTTP response: connection closed inside the body", false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "",
       "malformed HTTP response: connection closed inside the body", false},
      {"garbage status line", "HELLO THERE\r\n\r\n", 0, "", "malformed HTTP response: bad version",
       false},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", "malformed HTTP response: bad status",
       false},
      {"status below 100", "HTTP/1.1 010 Odd\r\n\r\n", 0, "",
       "malformed HTTP response: bad status", false},
      {"header over 64 KiB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 0, "",
       "malformed HTTP response: header block larger than 65536 bytes", false},
      {"closed before replying", "", 0, "", "server closed the connection before replying", false},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nX-A:", 0, "",
       "malformed HTTP response: connection closed inside the header", false},
  };
  for (const ReplyCase& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      ScriptedStream stream(c.input, piece);
      http1::ReplyReader reader(stream, false);
      auto head = reader.ReadHead();
      std::string where = std::string(c.name) + " in pieces of " + std::to_string(piece);
      if (c.status == 0) {
        ASSERT_FALSE(head.ok()) << where;
        EXPECT_EQ(head.error().message(), c.error) << where;
        continue;
      }
      ASSERT_TRUE(head.ok()) << where << ": " << head.error().message();
      EXPECT_EQ(head->status, c.status) << where;
      std::string body;
      Error err = reader.ReadBody([&](std::string_view data) {
        body.append(data);
        return Error();
      });
      if (c.error[0] == '\0') {
        EXPECT_TRUE(err.ok()) << where << ": " << err.message();
        EXPECT_EQ(body, c.body) << where;
      } else {
        EXPECT_EQ(err.message(), c.error) << where;
      }
      EXPECT_EQ(reader.Reusable(), c.reusable) << where;
    }
  }
}

TEST(ReplyReaderTest, HeadReplyHasNoBodyWhateverItsLength) {
  ScriptedStream stream("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nHTTP/1.1 200 OK\r\n", 1 << 20);
  http1::ReplyReader reader(stream, /*no_body=*/true);
  auto head = reader.ReadHead();
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_TRUE(reader.ReadBody([](std::string_view) { return Error::New("no body expected"); }).ok());
}

}  // namespace
}  // namespace vorlix::net
