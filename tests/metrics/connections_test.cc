#include "metrics/connections.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "net/dns/helper_process.h"
#include "metrics/sock_diag.h"
#include "metrics/test_support.h"

namespace vorlix::monitoring {
namespace {

using namespace std::chrono_literals;
using vorlix::testing::TempDir;
using vorlix::testing::WriteFile;

// --- Connection tables ------------------------------------------------------------

constexpr char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
constexpr char kTcpLine[] =
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   111        "
    "0 23456 1 0000000000000000 100 0 0 10 0\n";

std::string table(int lines) {
  std::string text = kTcpHeader;
  for (int i = 0; i < lines; ++i) text += kTcpLine;
  return text;
}

TEST(CountProcNetFileTest, CountsLinesAfterTheHeaderThatAreNotBlank) {
  TempDir dir;
  const struct {
    const char* name;
    std::string text;
    int64_t want;
  } cases[] = {
      {"empty file", "", 0},
      {"header only", "header\n", 0},
      {"header without newline", "header", 0},
      {"two lines", "h\nA\nB\n", 2},
      {"last line without newline", "h\nA\nB", 2},
      {"blank lines", "h\n\n  \n\t\r\v\f\nA\n\n", 1},
      {"CRLF", "h\r\nA\r\n\r\n", 1},
      {"no-break space only", "h\n\xC2\xA0\n", 0},
      {"other Unicode spaces", "h\n\xE3\x80\x80 \xE2\x80\x8A\xC2\x85\xE1\x9A\x80\n", 0},
      {"space then text", "h\n\xC2\xA0x\n", 1},
      {"zero-width space is no white space", "h\n\xE2\x80\x8B\n", 1},
      {"stray lead byte", "h\n\xC2\n", 1},
      {"cut-off sequence at the end", "h\n\xE2\x80", 1},
      {"NUL byte", std::string("h\n\0\n", 4), 1},
      {"realistic table", table(1000), 1000},
  };
  for (const auto& c : cases) {
    WriteFile(dir.file("tcp"), c.text);
    LineCount count = countProcNetFile(dir.file("tcp"));
    EXPECT_TRUE(count.err.ok()) << c.name << ": " << count.err.message();
    EXPECT_EQ(count.lines, c.want) << c.name;
  }
}

TEST(CountProcNetFileTest, LinesAndCharactersAcrossReadChunks) {
  // The reader takes 256 KiB at a time; shift a space character, a blank
  // line and a counted line across that boundary.
  TempDir dir;
  constexpr size_t kChunk = 256 * 1024;
  for (size_t header = kChunk - 6; header <= kChunk + 1; ++header) {
    std::string text(header - 1, 'h');
    text += "\n\xE3\x80\x80\n \n";
    text += std::string(kChunk, 'x') + "\n\xC2\xA0";
    WriteFile(dir.file("tcp"), text);
    LineCount count = countProcNetFile(dir.file("tcp"));
    EXPECT_TRUE(count.err.ok());
    EXPECT_EQ(count.lines, 1) << "header of " << header << " bytes";
  }
}

TEST(CountProcNetFileTest, OpenAndReadFailures) {
  TempDir dir;
  LineCount missing = countProcNetFile(dir.file("tcp"));
  EXPECT_EQ(missing.err.message(), "open " + dir.file("tcp") + ": no such file or directory");
  EXPECT_EQ(missing.err.errnum(), ENOENT);

  std::filesystem::create_directory(dir.file("udp"));
  LineCount directory = countProcNetFile(dir.file("udp"));
  EXPECT_EQ(directory.err.message(), "read " + dir.file("udp") + ": is a directory");
  EXPECT_EQ(directory.lines, 0);
}

// A proc root with the given net tables.
void writeTables(const TempDir& root, const std::map<std::string, int>& tables) {
  std::filesystem::create_directories(root.file("net"));
  for (const auto& [name, lines] : tables) WriteFile(root.file("net/" + name), table(lines));
}

TEST(ProcNetConnectionsCountTest, SumsBothFamiliesAndSkipsMissingIpv6Tables) {
  TempDir root;
  writeTables(root, {{"tcp", 3}, {"tcp6", 2}, {"udp", 4}});
  ConnectionCounts counts = procNetConnectionsCount(root.path());
  EXPECT_TRUE(counts.err.ok()) << counts.err.message();
  EXPECT_EQ(counts.tcp, 5);
  EXPECT_EQ(counts.udp, 4);

  // A table that is there but unreadable is an error, not a skip.
  std::filesystem::create_directory(root.file("net/udp6"));
  counts = procNetConnectionsCount(root.path());
  EXPECT_EQ(counts.err.message(), "read " + root.file("net/udp6") + ": is a directory");
  EXPECT_EQ(counts.tcp, 0);
  EXPECT_EQ(counts.udp, 0);
}

TEST(ProcNetConnectionsCountTest, NoTablesAtAll) {
  TempDir root;
  ConnectionCounts counts = procNetConnectionsCount(root.path());
  EXPECT_EQ(counts.err.message(), "no proc net files found under " + root.file("net"));

  // Only the UDP tables missing: the TCP count does not survive.
  writeTables(root, {{"tcp", 1}});
  counts = procNetConnectionsCount(root.path() + "/");
  EXPECT_EQ(counts.err.message(), "no proc net files found under " + root.file("net"));
  EXPECT_EQ(counts.tcp, 0);
}

TEST(ConnectionsCountWithProcFallbackTest, TablesOnlyWhenTheDumpFails) {
  TempDir with_tables;
  writeTables(with_tables, {{"tcp", 2}, {"udp", 1}});
  auto dump_ok = [] { return ConnectionCounts{7, 8, Error()}; };
  auto dump_fails = [] { return ConnectionCounts{3, 4, Error::New("netlink says no")}; };

  ConnectionCounts counts = connectionsCountWithProcFallback(with_tables.path(), dump_ok);
  EXPECT_TRUE(counts.err.ok());
  EXPECT_EQ(counts.tcp, 7);
  EXPECT_EQ(counts.udp, 8);

  counts = connectionsCountWithProcFallback(with_tables.path(), dump_fails);
  EXPECT_TRUE(counts.err.ok()) << counts.err.message();
  EXPECT_EQ(counts.tcp, 2);
  EXPECT_EQ(counts.udp, 1);

  TempDir empty;
  counts = connectionsCountWithProcFallback(empty.path(), dump_fails);
  EXPECT_EQ(counts.err.message(),
            "sock_diag fast path failed: netlink says no; proc net fallback failed: no proc net "
            "files found under " +
                empty.file("net"));
  EXPECT_EQ(counts.tcp, 0);
  EXPECT_EQ(counts.udp, 0);
}

TEST(ConnectionsCountTest, AnotherHostProcIsReadFromItsTablesOnly) {
  TempDir root;
  writeTables(root, {{"tcp", 6}, {"tcp6", 1}, {"udp", 2}, {"udp6", 3}});
  Config config;
  config.HostProc = root.path();
  ConnectionCounts counts = ConnectionsCount(config);
  EXPECT_TRUE(counts.err.ok());
  EXPECT_EQ(counts.tcp, 7);
  EXPECT_EQ(counts.udp, 5);
  EXPECT_EQ(procRoot(Config()), "/proc");

  // A dump would count this process's namespace, not the tree's: no answer
  // from it when the tree has no tables.
  TempDir empty;
  config.HostProc = empty.path();
  counts = ConnectionsCount(config);
  EXPECT_EQ(counts.err.message(), "no proc net files found under " + empty.file("net"));
  EXPECT_EQ(counts.tcp + counts.udp, 0);
}

// --- Socket diagnostics -----------------------------------------------------------

sockaddr_storage socketAddress(int family, const char* address, uint16_t port, socklen_t& size) {
  sockaddr_storage storage = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    size = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    size = sizeof(*in6);
  }
  return storage;
}

UniqueFd boundSocket(int family, int type, const char* address, int backlog = 4) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  socklen_t size;
  sockaddr_storage storage = socketAddress(family, address, 0, size);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) return UniqueFd();
  if (type == SOCK_STREAM && ::listen(fd.get(), backlog) != 0) return UniqueFd();
  return fd;
}

uint16_t portOf(const UniqueFd& fd) {
  sockaddr_storage storage = {};
  socklen_t size = sizeof(storage);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// A socket of `family` connecting to `address`:`port`; non-blocking, so a
// connection the peer never answers stays in SYN_SENT.
UniqueFd connecting(int family, int type, const char* address, uint16_t port) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t size;
  sockaddr_storage storage = socketAddress(family, address, port, size);
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), size);
  if (rc != 0 && errno != EINPROGRESS) return UniqueFd();
  return fd;
}

UniqueFd acceptOne(const UniqueFd& listener) {
  return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// The states (the "st" column, e.g. "0A") the given tables list.
std::set<std::string> tableStates(const std::vector<std::string>& paths) {
  std::set<std::string> states;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (fields >> slot >> local >> remote >> state) states.insert(state);
    }
  }
  return states;
}

// Every TCP state loopback can hold, and UDP sockets bound and connected,
// for one family, all on `address`.
void makeSockets(int family, const char* address, std::vector<UniqueFd>& keep) {
  const size_t first = keep.size();
  UniqueFd listener = boundSocket(family, SOCK_STREAM, address);
  const uint16_t port = portOf(listener);

  // ESTABLISHED on both ends.
  keep.push_back(connecting(family, SOCK_STREAM, address, port));
  keep.push_back(acceptOne(listener));
  // FIN_WAIT2 here, CLOSE_WAIT there.
  keep.push_back(connecting(family, SOCK_STREAM, address, port));
  keep.push_back(acceptOne(listener));
  ::shutdown(keep.back().get(), SHUT_WR);
  // TIME_WAIT: the side that closed first ends there.
  {
    UniqueFd client = connecting(family, SOCK_STREAM, address, port);
    UniqueFd server = acceptOne(listener);
    ::shutdown(client.get(), SHUT_WR);
    ::shutdown(server.get(), SHUT_WR);
  }
  keep.push_back(std::move(listener));

  // A request socket: with deferred accept the handshake's last ACK leaves
  // the connection pending until data comes, which it never does.
  UniqueFd deferred = boundSocket(family, SOCK_STREAM, address);
  int seconds = 60;
  ::setsockopt(deferred.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
  keep.push_back(connecting(family, SOCK_STREAM, address, portOf(deferred)));
  keep.push_back(std::move(deferred));

  // SYN_SENT: a listener whose accept queue is full drops the next SYN.
  UniqueFd full = boundSocket(family, SOCK_STREAM, address, 0);
  keep.push_back(connecting(family, SOCK_STREAM, address, portOf(full)));
  keep.push_back(connecting(family, SOCK_STREAM, address, portOf(full)));
  keep.push_back(std::move(full));

  UniqueFd udp = boundSocket(family, SOCK_DGRAM, address);
  keep.push_back(connecting(family, SOCK_DGRAM, address, portOf(udp)));
  keep.push_back(std::move(udp));
  for (size_t i = first; i < keep.size(); ++i) {
    EXPECT_TRUE(keep[i].valid()) << "socket " << i - first << " of family " << family;
  }
}

// Brings up the loopback interface of the calling thread's network namespace.
bool loopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// The dump must count exactly the sockets the proc tables list, in every
// state and family, or the report's figure changes with its source.
TEST(SockDiagTest, MatchesTheProcTablesInAFreshNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  ConnectionCounts diag, per_family, proc, own;
  std::set<std::string> states;
  std::string failure;
  // A namespace belongs to a thread, so this one gets its own and takes it along.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + std::string(std::strerror(errno));
      return;
    }
    if (!loopbackUp()) {
      failure = "cannot bring up lo";
      return;
    }
    std::vector<UniqueFd> sockets;
    makeSockets(AF_INET, "127.0.0.1", sockets);
    makeSockets(AF_INET6, "::1", sockets);
    // A dual-stack IPv6 socket talking to an IPv4 listener is an IPv6 socket.
    UniqueFd v4_listener = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1");
    sockets.push_back(connecting(AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", portOf(v4_listener)));
    sockets.push_back(std::move(v4_listener));

    // Loopback delivers at once, but the handshakes and FINs are processed
    // off this thread: wait until every state shows.
    const std::vector<std::string> tables = {"/proc/thread-self/net/tcp",
                                             "/proc/thread-self/net/tcp6"};
    const std::set<std::string> want = {"01", "02", "03", "05", "06", "08", "0A"};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::includes(states.begin(), states.end(), want.begin(), want.end()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      states = tableStates(tables);
    }
    diag = sysStatsConnectionsCount();
    per_family = sockDiagConnectionsCount(TcpDump::kPerFamily);
    proc = procNetConnectionsCount("/proc/thread-self");
    own = ConnectionsCount(Config());
  });
  worker.join();
  ASSERT_EQ(failure, "");
  // 01 established, 02 syn-sent, 03 syn-recv (request sockets), 05 fin-wait2,
  // 06 time-wait, 08 close-wait, 0A listen.
  EXPECT_THAT(states, ::testing::IsSupersetOf({"01", "02", "03", "05", "06", "08", "0A"}));
  EXPECT_TRUE(diag.err.ok()) << diag.err.message();
  EXPECT_TRUE(proc.err.ok()) << proc.err.message();
  // Per family ten TCP descriptors, a time-wait and a request socket; the
  // dual-stack pair adds two more.
  EXPECT_GE(proc.tcp, 2 * (10 + 2) + 2);
  EXPECT_EQ(proc.udp, 2 * 2);
  EXPECT_EQ(diag.tcp, proc.tcp);
  EXPECT_EQ(diag.udp, proc.udp);
  EXPECT_TRUE(per_family.err.ok()) << per_family.err.message();
  EXPECT_EQ(per_family.tcp, proc.tcp);
  EXPECT_EQ(per_family.udp, proc.udp);
  EXPECT_EQ(own.tcp, proc.tcp);
  EXPECT_EQ(own.udp, proc.udp);
}

}  // namespace
}  // namespace vorlix::monitoring
