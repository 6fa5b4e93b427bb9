// Hostile peers against the dashboard program, one attack at a time, and
// what each does to the dashboard's resident memory and to the latency of
// the requests that should carry on: the web UI's page ("/"), an operator's
// GET /api/web/hosts with a session, and an agent's report (POST with a
// valid token), each on a fresh connection every 100 ms.
//   1. 20 connections each sending 100 MiB to a transfer with a wrong token;
//   2. 20 connections sending gzip bombs to the RPC endpoint with a wrong token;
//   3. 20,500 sockets that send nothing, from 100 loopback addresses;
//   4. 200 logins with unknown names from 100 client addresses at once.
// A probe that gets no answer within 10 s, or a 5xx, counts as failed.
//   dashboard_attack --dashboard PATH [--quick=1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Covers one whole exchange, sending and reading together. The gzip and login floods go through
// Exchange too, so their requests are held to the same limit.
constexpr auto kProbeTimeout = 10s;

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "dashboard_attack: %s\n", why.c_str());
  return 1;
}

// A connected blocking socket from `source` (any of 127/8); -1 on failure.
int Dial(uint16_t port, const std::string& source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays zero, so bind picks a free one. Only the address is chosen, which lets one
  // machine appear as many clients.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // bind has to come before connect, or the kernel would choose the source address itself.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True also when poll reports an error or hang-up; the send or recv that follows then finds out
// which.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past must not reach poll, where a negative timeout means waiting forever.
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// The deadline covers all of `data`, not each send. A false return may leave part of it already
// sent.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitFd(fd, POLLOUT, deadline)) return false;
    // The sockets are blocking, so MSG_DONTWAIT is what keeps a large send from outlasting the
    // deadline. MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the
    // whole program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status of the response on `fd` (its body read as far as declared); 0 without one.
int ReadStatus(int fd, Clock::time_point deadline) {
  std::string in;
  char buf[16384];
  // Stays npos until the header is complete, then holds the total bytes to wait for. A header of
  // 120 bytes, its 4-byte terminator and a declared body of 30 give 154. With no declared length
  // the wait ends at the header.
  size_t need = std::string::npos;
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      need = end + 4;
      // Header names are case-insensitive, so the search runs on a lowered copy.
      std::string lower = in.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      const size_t cl = lower.find("content-length:");
      if (cl != std::string::npos) need += std::stoul(lower.substr(cl + 15));
    }
    if (need != std::string::npos && in.size() >= need) break;
    // Running out of time gives 0 even if a status line has already arrived.
    if (!WaitFd(fd, POLLIN, deadline)) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A close or reset only ends the reading: a status line received before it still counts.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 " is 9 characters and the code 3 more, hence the minimum of 12 and the offset of 9.
  if (in.rfind("HTTP/1.", 0) != 0 || in.size() < 12) return 0;
  return std::atoi(in.c_str() + 9);
}

// One request on a fresh connection; its status and how long it took.
struct Timed {
  int status = 0;
  double ms = 0;
};
// A failed connection leaves the status at 0 but still gets a time, so refused requests show up in
// the latencies as well.
Timed Exchange(uint16_t port, const std::string& request, const std::string& source = "127.0.0.1") {
  const auto start = Clock::now();
  const auto deadline = start + kProbeTimeout;
  Timed out;
  const int fd = Dial(port, source);
  if (fd >= 0) {
    // A server that refuses from the header may stop reading: its answer still counts.
    SendAll(fd, request, deadline);
    // Shares the deadline with the send, so a request that used up the limit while sending leaves
    // no time for its answer.
    out.status = ReadStatus(fd, deadline);
    ::close(fd);
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

// `extra` is pasted in among the headers, so it must be empty or whole lines, each ending in CRLF.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extra = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
         "\r\n";
}

// The kernel gives VmRSS in kB; stol skips the blanks before the number and stops at the unit. A
// process that has gone yields 0, which cannot raise a peak.
long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Runs `attack` while sampling the dashboard's RSS and probing the requests
// that must keep working.
struct Probes {
  // Milliseconds, one entry per round in each vector, failed requests included.
  std::vector<double> page, hosts, agent;
  // Counts requests, not rounds, so one round can add up to three.
  int failed = 0;
  long peak_rss_kib = 0;
};
Probes During(pid_t pid, uint16_t port, const std::string& cookie, const std::string& token,
              const std::function<void()>& attack) {
  Probes probes;
  std::atomic<bool> done{false};
  std::mutex mu;
  // Samples every 20 ms; a spike that comes and goes between two samples is not seen.
  std::thread rss([&] {
    while (!done) {
      const long kib = RssKib(pid);
      {
        std::lock_guard lock(mu);
        probes.peak_rss_kib = std::max(probes.peak_rss_kib, kib);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string report =
      R"({"jsonrpc":"2.0","method":"agent.report","params":{"report":{"cpu":{"usage":1}}}})";
  std::thread probe([&] {
    while (!done) {
      // The probes use addresses that Source() never returns, so a limit kept per client address
      // would not charge them for the attackers' traffic. The three requests run in turn, so a
      // slow one delays the others in its round.
      const Timed page = Exchange(port, Get("/"), "127.0.0.250");
      const Timed hosts = Exchange(port, Get("/api/web/hosts", "Cookie: " + cookie + "\r\n"),
                                   "127.0.0.250");
      const Timed agent =
          Exchange(port, Post("/api/clients/v2/rpc?token=" + token, report), "127.0.0.251");
      {
        std::lock_guard lock(mu);
        probes.page.push_back(page.ms);
        probes.hosts.push_back(hosts.ms);
        probes.agent.push_back(agent.ms);
        // "/" is 404 where the UI is not built: an answer all the same.
        probes.failed += (page.status == 0 || page.status >= 500) + (hosts.status != 200) +
                         (agent.status != 200);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // At least two seconds of probes, however soon the attack is over.
  const auto until = Clock::now() + 2s;
  // Runs on the calling thread, so an attack may fill the caller's locals without a lock unless it
  // starts threads of its own.
  attack();
  std::this_thread::sleep_until(until);
  done = true;
  // The probe thread finishes the round it is in before it sees `done`. Both joins must come
  // before the return, since the threads write to `probes`.
  probe.join();
  rss.join();
  return probes;
}

// Takes a copy because it sorts. Of 20 values, q = 0.5 picks index 10; q = 1 would give 20 and is
// capped at 19.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void PrintRow(const std::string& name, const Probes& p, const std::string& note) {
  // Median and maximum in 8 + 1 + 8 = 17 columns, the width main's heading gives each probe.
  auto cell = [](const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%8.1f %8.1f", Percentile(v, 0.5),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  std::printf("%-26s %9.1f %s %s %s %6d  %s\n", name.c_str(), p.peak_rss_kib / 1024.0,
              cell(p.page).c_str(), cell(p.hosts).c_str(), cell(p.agent).c_str(), p.failed,
              note.c_str());
  std::fflush(stdout);
}

// Compresses `size` zero bytes, rounded up to whole MiB, feeding the same 1 MiB chunk again and
// again so the plain data is never held in full.
std::string GzipZeros(size_t size) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper in place of its own.
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  for (size_t fed = 0; fed < size; fed += chunk.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    // Only the last chunk finishes the stream: for 256 MiB that is the one fed at 255 MiB.
    const int flush = fed + chunk.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean more is pending, so deflate is called again until it leaves
    // room.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Runs a command to its end and returns what follows `prefix` on the first line starting with it:
// "token: abc" gives "abc". Empty if the command does not start, the wait fails or no line
// matches.
std::string OutputValue(const std::vector<std::string>& argv, const std::string& prefix) {
  vorlix::testing::AgentProcess child(argv, {});
  if (!child.started() || !child.Wait(60000ms)) return {};
  std::istringstream lines(child.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed again so that the dashboard can bind the port.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Source(int i) { return "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200); }

}  // namespace

// Every phase runs against the same dashboard process, so memory kept after one attack shows in
// the rows of the next.
int main(int argc, char** argv) {
  std::string dashboard;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dashboard=", 0) == 0) {
      dashboard = arg.substr(12);
    } else if (arg == "--dashboard" && i + 1 < argc) {
      dashboard = argv[++i];
    } else if (arg.rfind("--quick=", 0) == 0) {
      quick = arg.substr(8) == "1";
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (dashboard.empty()) return fail("usage: dashboard_attack --dashboard PATH [--quick=1]");

  // The idle-socket attack needs a descriptor per socket here; the dashboard
  // inherits the same limit.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // Keeps 1,000 descriptors back for everything else. A limit of 4,096 allows 3,096 idle sockets;
  // at 2,000 or below the attack opens none.
  const size_t idle_sockets =
      std::min<size_t>(quick ? 5000 : 20500, files.rlim_cur > 2000 ? files.rlim_cur - 1000 : 0);

  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("dashboard-attack-" + std::to_string(getpid()));
  std::filesystem::create_directories(data);
  // Runs to completion before the server starts on the same data directory. The token is what the
  // agent probe reports with.
  const std::string token =
      OutputValue({dashboard, "host", "add", "probe", "--data", data.string()}, "token: ");
  if (token.empty()) return fail("host add printed no token");
  const uint16_t port = FreePort();
  vorlix::testing::AgentProcess server(
      {dashboard, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string()},
      {});
  if (!server.started() || !server.WaitForOutput("listening", 20000ms)) {
    return fail("dashboard did not start:\n" + server.output());
  }
  const pid_t pid = server.pid();
  std::string password;
  {
    // The output is searched once, so the password must have been printed by the time "listening"
    // appears.
    std::istringstream lines(server.output());
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("admin password: ");
      if (at != std::string::npos) password = line.substr(at + 16);
    }
  }
  if (password.empty()) return fail("no admin password printed");

  // The operator's session.
  std::string cookie;
  {
    // Read by hand because ReadStatus drops the headers, and the cookie is in them. The request
    // asks for the connection to be closed, so the loop normally ends at end of stream.
    const int fd = Dial(port);
    const std::string body =
        nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
    SendAll(fd, Post("/api/web/login", body, "Content-Type: application/json\r\n"),
            Clock::now() + 30s);
    std::string in;
    char buf[4096];
    while (WaitFd(fd, POLLIN, Clock::now() + 30s)) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t at = in.find("vorlix_session=");
    if (at == std::string::npos) return fail("login failed:\n" + in);
    // Keeps name and value up to the first semicolon, ready to go into a Cookie header as it is.
    cookie = in.substr(at, in.find(';', at) - at);
  }

  std::printf("dashboard rss at rest: %.1f MiB\n", RssKib(pid) / 1024.0);
  std::printf("%-26s %9s %17s %17s %17s %6s\n", "", "peak_rss", "/ p50/max ms", "hosts p50/max",
              "agent p50/max", "failed");
  // An attack that does nothing gives two seconds of probes as the baseline for the rows below.
  PrintRow("at rest", During(pid, port, cookie, token, [] {}), "");

  {  // 1. Bodies for a transfer, with a wrong token.
    std::atomic<int> answered{0};
    const Probes p = During(pid, port, cookie, token, [&] {
      std::vector<std::thread> attackers;
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 20; ++i) {
        attackers.emplace_back([&, i] {
          const int fd = Dial(port, Source(i));
          if (fd < 0) return;
          const auto deadline = Clock::now() + 60s;
          bool sent = SendAll(fd,
                              "POST /api/clients/transfer/x?token=bad&transfer_token=y HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(100 << 20) + "\r\n\r\n",
                              deadline);
          // Stops at the first failed send, as when the dashboard closes early. The answer is
          // still looked for, with a time limit of its own.
          for (int mib = 0; sent && mib < 100; ++mib) sent = SendAll(fd, chunk, deadline);
          if (ReadStatus(fd, Clock::now() + 5s) == 401) ++answered;
          ::close(fd);
        });
      }
      for (auto& t : attackers) t.join();
    });
    PrintRow("transfer 20 x 100 MiB", p, std::to_string(answered.load()) + " of 20 answered 401");
  }

  {  // 2. Gzip bombs to the RPC endpoint, with a wrong token.
    // 1 GiB of zeros, or 256 MiB when quick, compressed once before the probes start so that this
    // work does not disturb their latencies.
    const std::string bomb = GzipZeros(quick ? (256u << 20) : (1024u << 20));
    std::atomic<int> answered{0};
    const int rounds = quick ? 2 : 5;
    const Probes p = During(pid, port, cookie, token, [&] {
      std::vector<std::thread> attackers;
      for (int i = 0; i < 20; ++i) {
        attackers.emplace_back([&, i] {
          for (int r = 0; r < rounds; ++r) {
            const Timed t = Exchange(port,
                                     Post("/api/clients/v2/rpc?token=bad", bomb,
                                          "Content-Encoding: gzip\r\n"),
                                     Source(i));
            if (t.status == 401) ++answered;
          }
        });
      }
      for (auto& t : attackers) t.join();
    });
    PrintRow("gzip bombs 20 x " + std::to_string(rounds) + " (" + std::to_string(bomb.size() >> 10) +
                 " KiB)",
             p, std::to_string(answered.load()) + " answered 401");
  }

  {  // 3. Sockets that send nothing, from 100 addresses.
    std::vector<int> fds;
    size_t still_open = 0;
    const Probes p = During(pid, port, cookie, token, [&] {
      for (size_t i = 0; i < idle_sockets; ++i) {
        const int fd = Dial(port, Source(static_cast<int>(i % 100)));
        if (fd >= 0) fds.push_back(fd);
      }
      // Gives the dashboard time to drop silent connections before they are counted.
      std::this_thread::sleep_for(3s);
      for (int fd : fds) {
        pollfd pfd{fd, POLLIN, 0};
        // Nothing to read and no hang-up means the connection is still open; an answer or a close
        // would make poll return 1.
        if (::poll(&pfd, 1, 0) == 0) ++still_open;
      }
    });
    // Closed only after During returns, so the probes run while all the sockets are held.
    for (int fd : fds) ::close(fd);
    PrintRow("idle sockets " + std::to_string(idle_sockets), p,
             std::to_string(fds.size()) + " connected, " + std::to_string(still_open) +
                 " kept by the dashboard");
  }

  {  // 4. A login flood with unknown names.
    // A request that ends with any other status, or none, is in neither count, so the two may add
    // up to less than 200.
    std::atomic<int> refused{0}, wrong{0};
    double flood_s = 0;
    const Probes p = During(pid, port, cookie, token, [&] {
      const auto start = Clock::now();
      std::vector<std::thread> clients;
      for (int i = 0; i < 100; ++i) {
        clients.emplace_back([&, i] {
          for (int n = 0; n < 2; ++n) {
            const std::string body =
                nlohmann::json{{"username", "nobody-" + std::to_string(i)}, {"password", "x"}}
                    .dump();
            // Indexes 100 to 199, addresses that the earlier attacks did not use.
            const Timed t = Exchange(port, Post("/api/web/login", body), Source(100 + i));
            if (t.status == 429) ++refused;
            if (t.status == 401) ++wrong;
          }
        });
      }
      for (auto& t : clients) t.join();
      flood_s = std::chrono::duration<double>(Clock::now() - start).count();
    });
    char note[128];
    std::snprintf(note, sizeof(note), "200 logins in %.1f s: %d checked (401), %d refused (429)",
                  flood_s, wrong.load(), refused.load());
    PrintRow("login flood 100 x 2", p, note);
  }

  std::printf("dashboard rss after: %.1f MiB\n", RssKib(pid) / 1024.0);
  server.Signal(SIGTERM);
  // The data directory is removed only after this wait, which gives the dashboard up to 30 s to
  // shut down.
  server.Wait(30000ms);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return 0;
}
