#include "net/socks5.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "net/dns/helper_process.h"
#include "net/test_streams.h"

namespace vorlix::net {
namespace {

using std::string_literals::operator""s;
using testing::ScriptedStream;

const std::string kNoAuthChosen = "\x05\x00"s;
const std::string kPasswordChosen = "\x05\x02"s;
const std::string kAuthOk = "\x01\x00"s;
// Success, bound to 10.0.0.1:4242.
const std::string kConnected = "\x05\x00\x00\x01\x0a\x00\x00\x01\x10\x92"s;

TEST(Socks5Script, RequestCarriesTheTargetInItsAddressForm) {
  struct Case {
    const char* name;
    Socks5Target target;
    std::string address;  // ATYP, address, port as sent
  } cases[] = {
      {"ipv4", {"192.0.2.7", 443}, "\x01\xc0\x00\x02\x07\x01\xbb"s},
      {"ipv6",
       {"2001:db8::1", 80},
       "\x04\x20\x01\x0d\xb8" + std::string(11, '\0') + "\x01\x00\x50"s},
      {"bracketed ipv6", {"[::1]", 8080}, "\x04" + std::string(15, '\0') + "\x01\x1f\x90"s},
      {"name",
       {"dash.example", 65535},
       "\x03\x0c"
       "dash.example\xff\xff"s},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(kNoAuthChosen + kConnected);
    ASSERT_TRUE(Socks5Connect(stream, c.target, {}).ok()) << c.name;
    EXPECT_EQ(stream.written(), "\x05\x01\x00"s + "\x05\x01\x00"s + c.address) << c.name;
  }
}

TEST(Socks5Script, CredentialsAreOfferedAndSent) {
  ScriptedStream stream(kPasswordChosen + kAuthOk + kConnected);
  ASSERT_TRUE(Socks5Connect(stream, {"10.1.2.3", 1}, {"user", "pa55"}).ok());
  EXPECT_EQ(stream.written(), "\x05\x02\x00\x02"s + "\x01\x04user\x04pa55"s +
                                  "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x01"s);

  // A proxy that needs no authentication may still pick "none".
  ScriptedStream open(kNoAuthChosen + kConnected);
  EXPECT_TRUE(Socks5Connect(open, {"10.1.2.3", 1}, {"user", "pa55"}).ok());
}

TEST(Socks5Script, NothingPastTheReplyIsConsumed) {
  for (const std::string& reply : {kConnected, "\x05\x00\x00\x03\x04host\x00\x50"s,
                                   "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s}) {
    ScriptedStream stream(kNoAuthChosen + reply + "TARGET", 64);
    Error err = Socks5Connect(stream, {"h", 1}, {});
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(stream.unread(), "TARGET");
  }
}

TEST(Socks5Script, ReplyCodesHaveTheirTexts) {
  struct Case {
    char code;
    const char* text;
  } cases[] = {
      {1, "socks5: general SOCKS server failure"},
      {2, "socks5: connection not allowed by ruleset"},
      {3, "socks5: network unreachable"},
      {4, "socks5: host unreachable"},
      {5, "socks5: connection refused by destination host"},
      {6, "socks5: TTL expired"},
      {7, "socks5: command not supported"},
      {8, "socks5: address type not supported"},
      {0x42, "socks5: unknown reply code 0x42"},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(kNoAuthChosen + "\x05"s + c.code + "\x00\x01"s);
    EXPECT_EQ(Socks5Connect(stream, {"h", 1}, {}).message(), c.text) << int(c.code);
  }
}

TEST(Socks5Script, BadProxyAnswersAreClearErrors) {
  struct Case {
    const char* name;
    std::string server;
    Socks5Credentials credentials;
    std::string error;
  } cases[] = {
      {"no acceptable method",
       "\x05\xff"s,
       {},
       "socks5: proxy accepts none of the offered authentication methods (none): it may need a "
       "username and password"},
      {"no acceptable method with credentials",
       "\x05\xff"s,
       {"u", "p"},
       "socks5: proxy accepts none of the offered authentication methods (none, "
       "username/password)"},
      {"method not offered",
       kPasswordChosen,
       {},
       "socks5: proxy chose authentication method 0x02, which was not offered"},
      {"an HTTP proxy",
       "HTTP/1.1 400 Bad Request\r\n\r\n",
       {},
       "socks5: malformed method choice: version 0x48, want 0x05"},
      {"wrong password",
       kPasswordChosen + "\x01\x01"s,
       {"u", "secret-pw"},
       "socks5: username/password authentication failed"},
      {"bad reply version",
       kNoAuthChosen + "\x04\x5a\x00\x00"s,
       {},
       "socks5: malformed connect reply: version 0x04, want 0x05"},
      {"unknown address type",
       kNoAuthChosen + "\x05\x00\x00\x07"s,
       {},
       "socks5: malformed connect reply: address type 0x07"},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(c.server);
    EXPECT_EQ(Socks5Connect(stream, {"h", 1}, c.credentials).message(), c.error) << c.name;
  }
}

TEST(Socks5Script, ACloseAtAnyPointIsAnError) {
  const std::string full = kPasswordChosen + kAuthOk + "\x05\x00\x00\x03\x04host\x00\x50"s;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    ScriptedStream stream(full.substr(0, cut));
    Error err = Socks5Connect(stream, {"h", 1}, {"u", "p"});
    EXPECT_NE(err.message().find("socks5: proxy closed the connection before its"),
              std::string::npos)
        << "cut at " << cut << ": " << err.message();
  }
}

TEST(Socks5Script, OversizedFieldsFailBeforeAnythingIsSent) {
  struct Case {
    Socks5Target target;
    Socks5Credentials credentials;
    std::string error;
  } cases[] = {
      {{std::string(256, 'a'), 1}, {}, "socks5: target host name is longer than 255 bytes (256)"},
      {{"", 1}, {}, "socks5: empty target host"},
      {{"h", 1},
       {std::string(256, 'u'), "p"},
       "socks5: username and password must be at most 255 bytes each"},
      {{"h", 1},
       {"u", std::string(256, 'p')},
       "socks5: username and password must be at most 255 bytes each"},
  };
  for (const Case& c : cases) {
    ScriptedStream stream(kNoAuthChosen + kConnected);
    EXPECT_EQ(Socks5Connect(stream, c.target, c.credentials).message(), c.error);
    EXPECT_EQ(stream.written(), "");
  }
}

// Echoes one connection at a time on 127.0.0.1 and ::1, on one port.
class EchoServer {
 public:
  EchoServer() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      UniqueFd v4 = listenOn(AF_INET, 0);
      if (!v4.valid()) continue;
      sockaddr_in addr{};
      socklen_t len = sizeof(addr);
      ::getsockname(v4.get(), reinterpret_cast<sockaddr*>(&addr), &len);
      UniqueFd v6 = listenOn(AF_INET6, ntohs(addr.sin_port));
      if (!v6.valid()) continue;
      port_ = ntohs(addr.sin_port);
      v4_ = std::move(v4);
      v6_ = std::move(v6);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
    if (port_ != 0) thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    if (thread_.joinable()) {
      (void)!::write(wake_write_.get(), "x", 1);
      thread_.join();
    }
  }
  int port() const { return port_; }

 private:
  static UniqueFd listenOn(int family, int port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (rc != 0 || ::listen(fd.get(), 8) != 0) return UniqueFd();
    return fd;
  }

  void run() {
    for (;;) {
      pollfd fds[3] = {
          {wake_read_.get(), POLLIN, 0}, {v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (int i = 1; i < 3; ++i) {
        if (fds[i].revents == 0) continue;
        UniqueFd conn(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) continue;
        char buf[4096];
        for (;;) {
          pollfd io[2] = {{wake_read_.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}};
          ::poll(io, 2, -1);
          if (io[0].revents != 0) return;
          ssize_t n = ::read(conn.get(), buf, sizeof(buf));
          if (n <= 0 || ::write(conn.get(), buf, static_cast<size_t>(n)) != n) break;
        }
      }
    }
  }

  int port_ = 0;
  UniqueFd v4_, v6_, wake_read_, wake_write_;
  std::thread thread_;
};

constexpr char kSocksUser[] = "vorlixsocks";
constexpr char kSocksPassword[] = "s0cks-pw";

// Debian's dante server on loopback with a private configuration, log, pid
// file and TMPDIR (it keeps its shared memory there). With authentication it checks the system's
// account files, so it runs in a mount namespace of its own where private copies holding a test
// account are mounted over them; the real files are never touched.
class DanteServer {
 public:
  // Why it cannot run here, or empty; then port() is 0 when it failed to
  // start, and failure() says why.
  std::string Start(bool with_password) {
    if (::geteuid() != 0) return "the SOCKS server tests need root (CI runs them as root)";
    auto danted = testing::FindProgram("danted");
    if (!danted) return "dante-server is not installed (./dev.sh deps installs it)";
    auto unshare = testing::FindProgram("unshare");
    auto openssl = testing::FindProgram("openssl");
    if (with_password && (!unshare || !openssl)) return "unshare and openssl are needed";
    if (with_password &&
        !testing::RunProgram({*unshare, "--mount", "--propagation", "private", "/bin/true"},
                             dir_.file("unshare.log"))) {
      return "mount namespaces are not available here: " +
             testing::ReadFile(dir_.file("unshare.log"));
    }
    std::string config = dir_.file("danted.conf");
    const std::string tmpdir = "TMPDIR=" + dir_.path();
    std::string command = "/usr/bin/env " + tmpdir + " " + *danted;
    if (with_password) {
      std::string hash_file = dir_.file("hash");
      if (!testing::RunProgram({*openssl, "passwd", "-6", kSocksPassword}, hash_file)) {
        failure_ = "openssl passwd failed: " + testing::ReadFile(hash_file);
        return "";
      }
      std::string hash = testing::ReadFile(hash_file);
      while (!hash.empty() && hash.back() == '\n') hash.pop_back();
      testing::WriteFile(dir_.file("passwd"), testing::ReadFile("/etc/passwd") + kSocksUser +
                                                  ":x:64999:64999::/nonexistent:/bin/false\n");
      testing::WriteFile(dir_.file("shadow"), testing::ReadFile("/etc/shadow") + kSocksUser + ":" +
                                                  hash + ":19000:0:99999:7:::\n");
      ::chmod(dir_.file("shadow").c_str(), 0600);
      command = "mount --bind " + dir_.file("passwd") + " /etc/passwd && mount --bind " +
                dir_.file("shadow") + " /etc/shadow && exec " + command;
    }
    port_ = testing::StartOnFreePort(
        [&](int port) {
          testing::WriteFile(config, "logoutput: " + dir_.file("danted.log") + "\n" +
                                         "internal: 127.0.0.1 port = " + std::to_string(port) +
                                         "\n" +
                                         "external: lo\n"
                                         "clientmethod: none\n"
                                         "socksmethod: " +
                                         (with_password ? "username" : "none") + "\n" +
                                         "user.privileged: root\n"
                                         "user.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0/0 }\n"
                                         "socks pass { from: 127.0.0.0/8 to: 0/0 }\n");
          std::vector<std::string> args = {"-f", config, "-p", dir_.file("danted.pid"), "-N", "1"};
          if (!with_password) {
            args.insert(args.begin(), {"/usr/bin/env", tmpdir, *danted});
            return args;
          }
          // Without --fork danted keeps the pid, so stopping the child stops it.
          std::string line = command;
          for (const std::string& arg : args) line += " '" + arg + "'";
          return std::vector<std::string>{
              *unshare, "--mount", "--propagation", "private", "/bin/sh", "-c", line};
        },
        dir_.file("danted.out"), process_);
    if (port_ == 0) {
      failure_ = "danted did not start: " + testing::ReadFile(dir_.file("danted.out")) +
                 testing::ReadFile(dir_.file("danted.log"));
    }
    return "";
  }
  int port() const { return port_; }
  const std::string& failure() const { return failure_; }
  std::string log() { return testing::ReadFile(dir_.file("danted.log")); }

 private:
  testing::TempDir dir_;
  testing::ChildProcess process_;
  int port_ = 0;
  std::string failure_;
};

class Socks5Dante : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why = dante_.Start(GetParam());
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(dante_.port(), 0) << dante_.failure();
    ASSERT_NE(echo_.port(), 0);
  }

  Socks5Credentials credentials() const {
    return GetParam() ? Socks5Credentials{kSocksUser, kSocksPassword} : Socks5Credentials{};
  }

  // Connects through the proxy and checks that the bytes reach the echo server and back.
  Error roundTrip(const Socks5Target& target, const Socks5Credentials& credentials) {
    testing::FdStream stream(testing::ConnectLoopback(dante_.port()));
    VORLIX_RETURN_IF_ERROR(Socks5Connect(stream, target, credentials));
    VORLIX_RETURN_IF_ERROR(stream.WriteAll("ping through the proxy"));
    std::string echoed(22, '\0');
    size_t done = 0;
    while (done < echoed.size()) {
      Result<size_t> n = stream.ReadSome(std::span<char>(echoed).subspan(done));
      if (!n.ok()) return n.error();
      if (*n == 0) return Error::New("closed after " + std::to_string(done) + " bytes");
      done += *n;
    }
    if (echoed != "ping through the proxy") return Error::New("echo differs: " + echoed);
    return Error();
  }

  DanteServer dante_;
  EchoServer echo_;
};

TEST_P(Socks5Dante, TunnelsToEveryAddressForm) {
  const uint16_t port = static_cast<uint16_t>(echo_.port());
  for (const Socks5Target& target : {Socks5Target{"127.0.0.1", port}, Socks5Target{"::1", port},
                                     Socks5Target{"localhost", port}}) {
    Error err = roundTrip(target, credentials());
    EXPECT_TRUE(err.ok()) << target.host << ": " << err.message() << "\n" << dante_.log();
  }
}

TEST_P(Socks5Dante, ClosedTargetPortIsRefused) {
  int closed_port = testing::FreeLoopbackPort();
  Error err = roundTrip({"127.0.0.1", static_cast<uint16_t>(closed_port)}, credentials());
  EXPECT_EQ(err.message(), "socks5: connection refused by destination host");
}

TEST_P(Socks5Dante, AuthenticationIsEnforced) {
  const uint16_t port = static_cast<uint16_t>(echo_.port());
  if (!GetParam()) {
    // Credentials offered to a proxy that needs none are simply not used.
    EXPECT_TRUE(roundTrip({"127.0.0.1", port}, {kSocksUser, "anything"}).ok());
    return;
  }
  EXPECT_EQ(roundTrip({"127.0.0.1", port}, {kSocksUser, "wrong"}).message(),
            "socks5: username/password authentication failed");
  EXPECT_NE(roundTrip({"127.0.0.1", port}, {})
                .message()
                .find("socks5: proxy accepts none of the offered authentication methods"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Auth, Socks5Dante, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Password" : "NoAuth"; });

}  // namespace
}  // namespace vorlix::net
