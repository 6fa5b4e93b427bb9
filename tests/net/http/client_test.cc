/*
 * Runs the HTTP client against a loopback server inside the test process and checks both ends of
 * each exchange: the result that Do returns and the requests the server recorded. A test gives
 * TestServer a handler that turns a received request into raw reply text, sends requests to the
 * server's URL, then compares status, headers, body or error text. Tests about pooling hold on to
 * one client and count accepted connections, since reuse shows up only there. The factory tests
 * compare pointers to learn which settings share a client. Some tests change the process-wide
 * configuration and put it back before they end.
 */
#include "net/http/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <set>
#include <thread>

#include "config/config.h"
#include "net/dns/helper_process.h"
#include "net/http/test_server.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// Mixed case and distinctive, so a plain substring search of an error text finds it if any copy
// gets through.
constexpr char kToken[] = "SeCrEt-ToKeN-123";

// These tests talk to 127.0.0.1 directly, whatever proxy the machine names.
class NoMachineProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the environment; the pointer is here just to give the call a place at
// namespace scope.
[[maybe_unused]] const auto* const kNoMachineProxy =
    ::testing::AddGlobalTestEnvironment(new NoMachineProxy);

// Each call builds a separate client, so a test about connection reuse must keep the one it got.
// Redirects are left at the option's default, under which a 301 is returned to the caller instead
// of being followed.
std::unique_ptr<Client> newClient(std::chrono::nanoseconds timeout = 30s) {
  ClientOptions options;
  options.timeout = timeout;
  options.resolver = dns::SystemResolver();
  return std::make_unique<Client>(std::move(options));
}

// A phrase sent by the server wins even when it is not the standard one. A bare "404" is completed
// to "404 Not Found", while 299 has no standard phrase and stays as the number alone.
TEST(ClientTest, StatusTextFromTheLineOrTheStandardPhrase) {
  struct Case {
    const char* line;
    int code;
    const char* want;
  } cases[] = {
      {"204 No Content", 204, "204 No Content"},
      {"200 Fine By Me", 200, "200 Fine By Me"},
      {"404", 404, "404 Not Found"},
      {"299", 299, "299"},
  };
  for (const Case& c : cases) {
    TestServer server([&](const ReceivedRequest&) {
      // The 204 reply is written by hand because Reply::Text adds a Content-Length header, which
      // HTTP does not allow on a 204.
      return c.code == 204 ? Reply{"HTTP/1.1 204 No Content\r\n\r\n"} : Reply::Text(c.line, "");
    });
    auto response = newClient()->Do({.method = "GET", .url = server.url()});
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status_code, c.code);
    EXPECT_EQ(response->status, c.want);
  }
}

TEST(ClientTest, SendsHeadersInOrderAndNothingOfItsOwn) {
  TestServer server([](const ReceivedRequest&) {
    return Reply::Text("200 OK", "reply body", "X-Reply: yes\r\n");
  });
  // The body contains a NUL byte, so its length is given explicitly: 7 bytes of JSON, the NUL and
  // 4 bytes of "tail" make 12. Building it from the bare literal would stop at the NUL and no
  // longer test binary bodies.
  Request request{.method = "POST",
                  .url = server.url("/api/clients/v2/rpc?token=x"),
                  .headers = {{"Content-Type", "application/json"},
                              {"Content-Encoding", "gzip"},
                              {"X-Empty", ""}},
                  .body = std::string("{\"a\":1}\0tail", 12)};
  auto response = newClient()->Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "reply body");
  EXPECT_EQ(response->header("x-reply"), "yes");

  // The server records a request before it sends the reply, so once Do has returned the entry is
  // certain to be there.
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/clients/v2/rpc?token=x");
  EXPECT_EQ(got[0].body, request.body);
  std::vector<std::string> names;
  for (const auto& [name, value] : got[0].headers) names.push_back(name);
  // An absent name gives names.size(). The chain of comparisons below therefore proves presence as
  // well as order: X-Empty must lie below the size, and the other two below X-Empty.
  auto position = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(position("Content-Type"), position("Content-Encoding"));
  EXPECT_LT(position("Content-Encoding"), position("X-Empty"));
  // Presence of X-Empty is tested by position because header() returns "" both for a missing
  // header and for one with an empty value.
  EXPECT_LT(position("X-Empty"), static_cast<long>(names.size()));
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Expect"), "");
  EXPECT_EQ(got[0].header("Accept"), "");
}

TEST(ClientTest, GzipRepliesAreDecodedAndTheirCodingHeadersDropped) {
  // The length is passed explicitly because the data contains NUL bytes, which would otherwise cut
  // the string short.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x00"
      "\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00",
      31);
  TestServer server([&](const ReceivedRequest&) {
    return Reply::Text("200 OK", gzip, "Content-Encoding: gzip\r\n");
  });
  // The request names no coding, so the client offers gzip itself and undoes it. Content-Encoding
  // has to vanish along with the compression, or a caller would try to decode plain text.
  auto response = newClient()->Do({.url = server.url()});
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "hello, gzip");
  EXPECT_EQ(response->header("Content-Encoding"), "");
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");

  // A caller that asks for a coding itself gets the bytes as they came.
  auto raw = newClient()->Do({.url = server.url(), .headers = {{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_EQ(raw->body, gzip);
  EXPECT_EQ(raw->header("Content-Encoding"), "gzip");
}

TEST(ClientTest, ConnectionIsKeptAliveBetweenRequests) {
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", "x"); });
  auto client = newClient();
  for (int i = 0; i < 3; ++i) {
    auto response = client->Do({.url = server.url()});
    ASSERT_TRUE(response.ok()) << response.error().message();
  }
  // Three requests in sequence over one accepted connection: each reply carries a Content-Length,
  // so its end is known without closing the connection.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(ClientTest, ConnectionOptionsChangeHowTheClientConnects) {
  TestServer server([&](const ReceivedRequest& r) {
    if (r.target == "/hop") return Reply::Text("301 Moved Permanently", "", "Location: /end\r\n");
    return Reply::Text("200 OK", r.target);
  });
  // Starts from the same options as newClient and lets the caller change them before they are
  // moved into the client.
  auto make = [](auto&& adjust) {
    ClientOptions options;
    options.timeout = 30s;
    options.resolver = dns::SystemResolver();
    adjust(options);
    return std::make_unique<Client>(std::move(options));
  };

  // Without keep-alive every request dials anew, so three requests make three accepted
  // connections. This count is taken before the other clients below add theirs.
  auto one_off = make([](ClientOptions& o) { o.keep_alive = false; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(one_off->Do({.url = server.url()}).ok());
  EXPECT_EQ(server.accepted(), 3);

  auto redirected = make([](ClientOptions& o) { o.max_redirects = 5; })->Do({.url = server.url("/hop")});
  ASSERT_TRUE(redirected.ok()) << redirected.error().message();
  EXPECT_EQ(redirected->status_code, 200);
  EXPECT_EQ(redirected->body, "/end");
  // The same URL through a client with default options: the 301 itself is a successful response,
  // not an error.
  auto kept = newClient()->Do({.url = server.url("/hop")});
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->status_code, 301);

  // The server listens on 127.0.0.1 only.
  auto v4 = make([](ClientOptions& o) { o.family = dns::IPFamily::kV4; });
  auto by_name = server.url();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  EXPECT_TRUE(v4->Do({.url = by_name}).ok());
  auto v6 = make([](ClientOptions& o) { o.family = dns::IPFamily::kV6; });
  // The URL holds an IPv4 literal, which an IPv6-only client has no way to use. The error comes
  // from choosing an address, and the text names both the network and the literal.
  auto refused = v6->Do({.url = server.url()});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("dial tcp6: address 127.0.0.1: no suitable address"),
            std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(v6->Do({.url = by_name}).ok());
}

// A 301 or 302 turns a POST into a GET without a body, and a 303 does so for a PUT too. 307 and
// 308 repeat method and body, and so does a 302 for a PUT, which is why 302 appears twice in the
// table.
TEST(ClientTest, RedirectsChangeMethodAndBodyAsTheStatusSays) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target.starts_with("/hop/")) {
      // The target carries the wanted status: in "/hop/307" the first 5 characters are the prefix
      // and the next 3 are "307".
      return Reply::Text(r.target.substr(5, 3) + " Moved", "", "Location: /end\r\n");
    }
    // Echoes what the last hop received, so "GET " with nothing after the space means that the
    // body was dropped.
    return Reply::Text("200 OK", r.method + " " + r.body);
  });
  ClientOptions options;
  options.resolver = dns::SystemResolver();
  options.max_redirects = 10;
  Client client(std::move(options));
  struct Case {
    const char* status;
    const char* method;
    const char* want;  // what the final hop received
  } cases[] = {
      {"301", "POST", "GET "},      {"302", "POST", "GET "},     {"303", "PUT", "GET "},
      {"307", "POST", "POST data"}, {"308", "PUT", "PUT data"},  {"302", "PUT", "PUT data"},
  };
  for (const Case& c : cases) {
    auto response = client.Do({.method = c.method,
                               .url = server.url(std::string("/hop/") + c.status),
                               .headers = {{"Content-Type", "text/plain"}},
                               .body = "data"});
    ASSERT_TRUE(response.ok()) << c.status << " " << c.method << ": " << response.error().message();
    EXPECT_EQ(response->body, c.want) << c.status << " " << c.method;
    ReceivedRequest last = server.requests().back();
    // Content-Type describes the body and must share its fate: it is expected where the echoed
    // text ends in "data" and must be gone where the body is.
    EXPECT_EQ(last.header("Content-Type"), std::string(c.want).ends_with("data") ? "text/plain" : "")
        << c.status << " " << c.method;
  }
}

TEST(ClientTest, RedirectsKeepCredentialsOnTheirHostAndEndInLoops) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/loop") return Reply::Text("302 Found", "", "Location: /loop\r\n");
    if (r.target == "/same") return Reply::Text("302 Found", "", "Location: /end\r\n");
    if (r.target == "/away") {
      // The same server under another name is another host.
      std::string host = r.header("Host");
      return Reply::Text("302 Found", "",
                         "Location: http://localhost" + host.substr(host.find(':')) + "/end\r\n");
    }
    // Joins both credentials with a bar. "Bearer t|c=1" shows that both arrived, and a lone "|"
    // that neither did.
    return Reply::Text("200 OK", r.header("Authorization") + "|" + r.header("Cookie"));
  });
  ClientOptions options;
  options.resolver = dns::SystemResolver();
  options.max_redirects = 10;
  Client client(std::move(options));
  const Headers secrets = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}};
  auto same = client.Do({.url = server.url("/same"), .headers = secrets});
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->body, "Bearer t|c=1");
  auto away = client.Do({.url = server.url("/away"), .headers = secrets});
  ASSERT_TRUE(away.ok()) << away.error().message();
  EXPECT_EQ(away->body, "|");

  // The server has already recorded the hops of the two earlier chains, so the loop is measured as
  // a difference.
  const size_t before = server.requests().size();
  auto loop = client.Do({.url = server.url("/loop")});
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().message().ends_with("/loop\": stopped after 10 redirects"))
      << loop.error().message();
  // The original request plus 10 followed redirects make 11. The redirect in the eleventh reply is
  // the one refused, before a twelfth request goes out.
  EXPECT_EQ(server.requests().size() - before, 11u);
}

// The factory clients follow redirects; the request's hook vets every hop
// before it is requested, may trim what it carries, and can end it.
TEST(ClientTest, FactoryClientsFollowRedirectsThroughTheRequestsCheck) {
  // A chain of two redirects with different statuses, /a to /b to /c?x=1. The final reply shows
  // the target with its query and whether X-Secret survived.
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/a") return Reply::Text("302 Found", "", "Location: /b\r\n");
    if (r.target == "/b") return Reply::Text("307 Temporary Redirect", "", "Location: /c?x=1\r\n");
    return Reply::Text("200 OK", r.target + "|" + r.header("X-Secret"));
  });
  auto client = GetHTTPClient(30s);
  EXPECT_EQ(client->options().max_redirects, 10);

  struct Case {
    const char* name;
    // Refusing /b leaves just the request for /a, so 1 reaches the server. Refusing /c?x=1 comes
    // one hop later, after /a and /b, so 2 do. With no refusal all 3 arrive.
    const char* refuse_at;  // the hop the check refuses, or null
    bool trim;              // the check drops X-Secret
    const char* want;       // final body, or the error
    size_t requests;        // that reached the server
  } cases[] = {
      {"allowed", nullptr, false, "/c?x=1|s", 3},
      {"trimmed", nullptr, true, "/c?x=1|", 3},
      {"refused first hop", "/b", false, "no: /b", 1},
      {"refused later hop", "/c?x=1", false, "no: /c?x=1", 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    Request request{.url = server.url("/a"), .headers = {{"X-Secret", "s"}}};
    // The hook gets the absolute URL of the next hop and the headers it will carry, which it may
    // edit in place. An empty Error lets the hop go ahead; any other ends the request with that
    // error.
    request.check_redirect = [&](const std::string& next, Headers& headers) -> Error {
      // url("") is the scheme, address and port without a path, so cutting its length leaves the
      // path and query.
      std::string path = next.substr(server.url("").size());
      asked.push_back(path);
      if (c.refuse_at != nullptr && path == c.refuse_at) return Error::New("no: " + path);
      if (c.trim) std::erase_if(headers, [](const auto& h) { return h.first == "X-Secret"; });
      return Error();
    };
    const size_t before = server.requests().size();
    auto response = client->Do(request);
    if (c.refuse_at != nullptr) {
      ASSERT_FALSE(response.ok()) << c.name;
      // The hook's message is compared whole: it arrives without the method and URL prefix that
      // the client puts before its own errors.
      EXPECT_EQ(response.error().message(), c.want) << c.name;  // unchanged
    } else {
      ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->body, c.want) << c.name;
      // The hook is asked about redirect targets only, so the first URL, /a, is not in the list.
      EXPECT_EQ(asked, (std::vector<std::string>{"/b", "/c?x=1"})) << c.name;
    }
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.name;
  }
}

// A broken reply fails its own request; the client goes on serving others.
TEST(ClientTest, BrokenRepliesEndOnlyTheirRequest) {
  // The return type is spelled out because some branches return a braced list, from which a lambda
  // cannot deduce one.
  TestServer server([](const ReceivedRequest& r) -> Reply {
    if (r.target == "/chunks") {
      // The chunk size line must be a hexadecimal number, and "not-hex" is not.
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnot-hex\r\nabc\r\n"};
    }
    // Phrase and number are swapped, so no status code stands where one is expected.
    if (r.target == "/status") return {"HTTP/1.1 OK 200\r\n\r\n"};
    // The HTTP framing is valid here; the failure comes later, when the body is decoded.
    if (r.target == "/gzip") return Reply::Text("200 OK", "not gzip", "Content-Encoding: gzip\r\n");
    return Reply::Text("200 OK", "fine");
  });
  auto client = newClient();
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/chunks", "malformed HTTP response: bad chunk"},
      {"/status", "malformed HTTP response: bad status"},
      {"/gzip", "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    auto broken = client->Do({.url = server.url(c.path)});
    ASSERT_FALSE(broken.ok()) << c.path;
    EXPECT_TRUE(broken.error().message().ends_with(c.error)) << broken.error().message();
    // The same client is used again straight away. Bytes left over from the broken reply must not
    // be taken for the start of this one.
    auto fine = client->Do({.url = server.url("/fine")});
    ASSERT_TRUE(fine.ok()) << c.path << ": " << fine.error().message();
    EXPECT_EQ(fine->body, "fine");
  }
}

// The server sends without end, so each case can finish only because the client stops at a limit.
// The body limit is set by the request; the header limit applies without being asked for.
TEST(ClientTest, OversizedRepliesFailInsteadOfFillingMemory) {
  struct Case {
    Reply::Mode mode;
    const char* error;
  } cases[] = {
      {Reply::Mode::kEndlessBody, "response body larger than 1048576 bytes"},
      {Reply::Mode::kEndlessHeaders,
       "malformed HTTP response: header block larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    TestServer server([&](const ReceivedRequest&) {
      return Reply{
          c.mode == Reply::Mode::kEndlessBody ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 200 OK\r\n",
          c.mode};
    });
    // 1 << 20 is 1048576, the number that the expected error text spells out.
    Request request{.url = server.url("/big"), .max_body_bytes = 1 << 20};
    auto response = newClient()->Do(request);
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().message().starts_with(
        "Get \"http://127.0.0.1:" + std::to_string(server.port()) + "/big\": " + c.error))
        << response.error().message();
  }
}

TEST(ClientTest, CancelAbortsAWaitingRequest) {
  TestServer server([](const ReceivedRequest&) { return Reply{"", Reply::Mode::kStall}; });
  Signal cancel;
  std::thread canceller([&] {
    // Waits until the server has the request, so the cancel strikes while the client is waiting
    // for a reply and not while it is still connecting.
    server.first_request().Wait();
    cancel.Close();
  });
  // The timeout is far longer than the test should take, so it is the cancel and not the clock
  // that ends the request.
  auto response = newClient(10min)->Do({.url = server.url("/slow")}, &cancel);
  // The thread uses cancel and server by reference and must end before either is destroyed.
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "Get \"http://127.0.0.1:" + std::to_string(server.port()) +
                                            "/slow\": context canceled");
}

TEST(ClientTest, TransportErrorsNeverShowTheToken) {
  GlobalConfig().Token = kToken;
  std::string path = std::string("/api/clients/v2/rpc?token=") + kToken;
  // Nothing should be listening on this port, so the connection is refused and the error carries
  // the URL.
  int closed_port = testing::FreeLoopbackPort();
  auto refused = newClient()->Do(
      {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(closed_port) + path});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with(
      "Post \"http://127.0.0.1:" + std::to_string(closed_port) +
      "/api/clients/v2/rpc?token=[REDACTED]\": "))
      << refused.error().message();

  TestServer stalled([](const ReceivedRequest&) { return Reply{"", Reply::Mode::kStall}; });
  // The server accepts and reads the request but never answers, so the short timeout is what ends
  // it.
  auto timed_out = newClient(300ms)->Do({.method = "POST", .url = stalled.url(path)});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().message().find("?token=[REDACTED]\": "), std::string::npos)
      << timed_out.error().message();
  EXPECT_NE(timed_out.error().message().find("timed out"), std::string::npos)
      << timed_out.error().message();

  // The document places a token with "&" or "#" in the URL unchanged.
  const std::string odd_token = "ab&cd#ef-token";
  // Split at "&", the query would give a token of just "ab" and leave "cd#ef-token" readable. The
  // search for "cd#ef" below catches exactly that remainder.
  GlobalConfig().Token = odd_token;
  auto odd = newClient()->Do(
      {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/rpc?token=" + odd_token});
  // Cleared before the next assertion, which would return from the test on failure and leave the
  // token set for later tests.
  GlobalConfig().Token.clear();
  ASSERT_FALSE(odd.ok());
  for (const Error* err : {&refused.error(), &timed_out.error(), &odd.error()}) {
    EXPECT_EQ(err->message().find(kToken), std::string::npos) << err->message();
    EXPECT_EQ(err->message().find("cd#ef"), std::string::npos) << err->message();
  }
}

// Collects the descriptors of this process that an exec'd child would inherit, that is, those
// without FD_CLOEXEC.
std::set<int> inheritableDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    // fcntl returns a negative value for a number that is no longer open, and such an entry is
    // skipped.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST(ClientTest, LeavesNoDescriptorForChildProcesses) {
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", "x"); });
  // Taken once the server is running, so a difference can only come from what happens during the
  // request.
  std::set<int> before = inheritableDescriptors();
  auto client = newClient();
  auto response = client->Do({.url = server.url()});
  ASSERT_TRUE(response.ok()) << response.error().message();
  // The client is still alive at this point, so a connection it keeps for reuse is part of the
  // comparison.
  EXPECT_EQ(inheritableDescriptors(), before);
}

// A line break in a header value would start a header of its own, and a space in the method would
// shift the fields of the request line. These are refused just like URLs that name no usable
// scheme or host.
TEST(ClientTest, BadRequestsAreRefusedBeforeAnythingIsSent) {
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", ""); });
  struct Case {
    Request request;
    const char* error;
  } cases[] = {
      {{.url = server.url(), .headers = {{"X-Split", "a\r\nInjected: yes"}}},
       "invalid header field value for \"X-Split\""},
      {{.url = server.url(), .headers = {{"Bad Name", "v"}}},
       "invalid header field name \"Bad Name\""},
      {{.method = "GE T", .url = server.url()}, "invalid method \"GE T\""},
      {{.url = "file:///etc/passwd"}, "unsupported protocol scheme \"file\""},
      {{.url = "http:///nohost"}, "no Host in request URL"},
  };
  for (const Case& c : cases) {
    auto response = newClient()->Do(c.request);
    ASSERT_FALSE(response.ok()) << c.error;
    EXPECT_TRUE(response.error().message().ends_with(c.error)) << response.error().message();
  }
  // Counts connections rather than requests, so even dialing before the check would be noticed.
  EXPECT_EQ(server.accepted(), 0);
}

// Timeout, address preference and HTTP/2 setting each separate clients: changing one of them
// yields another pointer, and repeating all of them yields the same one.
TEST(ClientFactoryTest, OneClientPerKey) {
  auto a = GetHTTPClientWithPreference(31s, "4");
  EXPECT_EQ(a, GetHTTPClientWithPreference(31s, "4"));
  EXPECT_NE(a, GetHTTPClientWithoutHTTP2(31s, "4"));
  EXPECT_NE(a, GetHTTPClientWithPreference(31s, "6"));
  EXPECT_NE(a, GetHTTPClientWithPreference(32s, "4"));
  EXPECT_TRUE(a->options().force_http2);
  EXPECT_FALSE(GetHTTPClientWithoutHTTP2(31s, "4")->options().force_http2);

  // Zero and negative timeouts are replaced by 30s before the lookup, so all three calls share a
  // client.
  auto zero = GetHTTPClient(0s);
  EXPECT_EQ(zero, GetHTTPClient(30s));
  EXPECT_EQ(zero, GetHTTPClient(-5s));
  EXPECT_EQ(zero->options().timeout, 30s);

  // The flag is read when a client is requested. It must lead to a separate client, because
  // changing the shared one would drop certificate checks for holders who never asked for that.
  GlobalConfig().IgnoreUnsafeCert = true;
  auto insecure = GetHTTPClient(30s);
  // Reset before the expectations so that later tests get verifying clients.
  GlobalConfig().IgnoreUnsafeCert = false;
  EXPECT_NE(insecure, zero);
  EXPECT_TRUE(insecure->options().ignore_unsafe_cert);
  EXPECT_FALSE(zero->options().ignore_unsafe_cert);
}

TEST(ClientFactoryTest, SharedClientsServeConcurrentRequests) {
  TestServer server([](const ReceivedRequest& r) { return Reply::Text("200 OK", r.target); });
  auto client = GetHTTPClientWithPreference(30s, "");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 12; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each path is unique and echoed in the body, so a reply delivered to the wrong thread is
        // not counted as good.
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client->Do({.url = server.url(path)});
        if (response.ok() && response->body == path) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 12 threads with 5 requests each make 60.
  EXPECT_EQ(good.load(), 60);
  EXPECT_LT(server.accepted(), 30);  // connections are reused
}

// 8 requests to one host at a time; of those, 4 stay idle for reuse.
TEST(ClientFactoryTest, PoolLimitsPerHost) {
  std::mutex mu;
  std::condition_variable arrived_cv;
  int arrived = 0, in_flight = 0, peak = 0, wave_size = 8;
  TestServer server([&](const ReceivedRequest&) {
    // Holds each request until a full wave has arrived, so that requests overlap and the peak can
    // build up. The wait releases the mutex, which lets the other handlers in; after 5 seconds it
    // gives up, so a stricter limit fails the test instead of hanging it.
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    peak = std::max(peak, ++in_flight);
    arrived_cv.notify_all();
    arrived_cv.wait_for(lock, 5s, [&] { return arrived >= wave_size; });
    // Done before the reply is sent. The client can free a slot only after that, so a successor
    // never overlaps this count and the peak is not overstated.
    --in_flight;
    return Reply::Text("200 OK", "x");
  });
  auto client = newClient();
  auto wave = [&](int requests) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < requests; ++t) {
      threads.emplace_back([&] { good += client->Do({.url = server.url()}).ok() ? 1 : 0; });
    }
    for (auto& thread : threads) thread.join();
    return good.load();
  };
  // Eight requests fill the wave and are released together. The other four find arrived at 8 or
  // more and pass without waiting.
  EXPECT_EQ(wave(12), 12);
  EXPECT_EQ(peak, 8);
  const int before = server.accepted();
  {
    // Handlers read the counter on server threads, so it is reset under their mutex. Without the
    // reset the second wave would not wait and its requests might share connections.
    std::lock_guard<std::mutex> lock(mu);
    arrived = 0;
  }
  EXPECT_EQ(wave(8), 8);
  // All eight run at once and need eight connections: four come from the idle pool and four are
  // newly dialed.
  EXPECT_EQ(server.accepted() - before, 4) << "four idle connections were kept for the host";
}

}  // namespace
}  // namespace vorlix::http
