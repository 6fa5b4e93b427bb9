// Capacity of the dashboard program: N simulated agents, each on its own RPC
// WebSocket (permessage-deflate, as the agent offers it), send a report of
// the agent's size every second. After each report the simulated agent sends
// a WebSocket ping; the dashboard reads frames of a connection in order, so
// the pong comes back once the report has been taken in. That round trip is
// the ingest latency. N grows in steps; for each step it prints p50/p99, the
// dashboard's RSS and CPU, and at the end the largest N whose p99 stayed
// under 100 ms. With --hosts, that many hosts are registered first (those
// beyond the simulated agents never report); with --alert-rules, that many
// alert rules that select every host are created through the browser API, so
// every report is evaluated against them.
//   dashboard_load --dashboard PATH [--steps 250,500,1000,2000,3000] [--seconds 20]
//                  [--quick=1] [--hosts 10000] [--alert-rules 50] [--settle 3]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns 1 so that main can print the reason and leave with a failing exit status in one
// statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "dashboard_load: %s\n", why.c_str());
  return 1;
}

// A report as the agent sends it, with figures that vary like real ones.
std::string Report(std::mt19937_64& rng, uint64_t uptime) {
  // Shares stay below 95 and rates at or below 50,000,000, which keeps them under the thresholds
  // in AlertRuleBodies. The load figures divide the same range, so load1 stays below 95 / 20 =
  // 4.75.
  std::uniform_real_distribution<double> pct(0.5, 95.0);
  std::uniform_int_distribution<uint64_t> rate(0, 50'000'000);
  nlohmann::ordered_json params = {
      {"cpu", {{"usage", pct(rng)}}},
      {"ram", {{"total", 16'777'216'000ull}, {"used", 4'000'000'000ull + rate(rng)}}},
      {"swap", {{"total", 2'147'479'552ull}, {"used", 0}}},
      {"load", {{"load1", pct(rng) / 20}, {"load5", pct(rng) / 25}, {"load15", pct(rng) / 30}}},
      {"disk", {{"total", 502'921'060'352ull}, {"used", 123'456'789'012ull}}},
      {"network",
       {{"up", rate(rng)}, {"down", rate(rng)}, {"totalUp", 987'654'321'000ull + uptime},
        {"totalDown", 1'234'567'890'000ull + uptime}}},
      {"connections", {{"tcp", 120}, {"udp", 14}}},
      {"uptime", uptime},
      {"process", 312},
      {"message", ""}};
  nlohmann::ordered_json request = {
      {"jsonrpc", "2.0"}, {"method", "agent.report"}, {"params", params}};
  return request.dump();
}

// What the agents measure during one step. Both io threads add to it and main reads it while they
// run, so the latencies and the error count are touched with mu held.
struct Step {
  std::mutex mu;
  std::vector<double> latencies_ms;
  uint64_t errors = 0;
};

// One simulated agent: connect, then report and ping every second.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // The timer borrows the socket's strand, so the handlers of one agent do not overlap although
  // two threads run the io_context. ws_ has to be declared before timer_, whose initializer asks
  // it for the executor.
  Agent(asio::io_context& io, tcp::endpoint endpoint, std::string target, Step* step,
        Clock::duration phase, uint64_t seed)
      : ws_(asio::make_strand(io)), timer_(ws_.get_executor()), endpoint_(endpoint), target_(std::move(target)), step_(step),
        phase_(phase), rng_(seed) {}

  // Has to run on the agent's strand, so main calls it through Post. Each stage is started by the
  // completion of the one before, and the handlers hold a shared_ptr that keeps the agent alive
  // while an operation is pending.
  void Start() {
    // Compression is negotiated in the handshake, so the option has to be set before
    // async_handshake.
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
    // The agent owns ws_ and ws_ stores this callback, so a shared_ptr captured here would form a
    // cycle and the agent would not be freed.
    ws_.control_callback([self = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto agent = self.lock()) agent->Ponged();
    });
    beast::get_lowest_layer(ws_).async_connect(endpoint_, [self = shared_from_this()](
                                                              beast::error_code ec) {
      if (ec) return self->Fail();
      // The ping follows the report at once: without this Nagle holds it
      // back until the report is acknowledged.
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ec);
      self->ws_.async_handshake("127.0.0.1", self->target_,
                                [self](beast::error_code ec) {
                                  if (ec) return self->Fail();
                                  // Beast delivers control frames while a read is in progress.
                                  // Without a pending read no pong would reach Ponged, and the
                                  // agent would stay busy after its first report.
                                  self->Read();
                                  // The phase, less than a second, spreads the agents' first
                                  // reports over the second instead of sending them in one burst.
                                  self->timer_.expires_after(self->phase_);
                                  self->timer_.async_wait(
                                      [self](beast::error_code ec) { self->Tick(ec); });
                                });
    });
  }

  // stopped_ is set first because cancelling the timer and closing the socket end the pending
  // operations with errors, which Tick and Fail then ignore instead of counting.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  // Runs `fn` on the agent's strand, where all of its handlers run.
  template <typename Fn>
  void Post(Fn fn) {
    asio::post(ws_.get_executor(), std::move(fn));
  }
  // Called through Post: Ponged and Fail read step_ on the strand, and no lock guards the pointer
  // itself.
  void SetStep(Step* step) { step_ = step; }

 private:
  void Read() {
    // What the dashboard sends is dropped unread. Clearing the buffer before the next read keeps
    // it from growing over a long run.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail();
      self->buffer_.clear();
      self->Read();
    });
  }
  void Tick(beast::error_code ec) {
    if (ec || stopped_) return;
    // busy_ lasts from a report until its pong, and a tick that finds it set sends nothing: a pong
    // that takes 2.5 s costs two reports. So one ping at most is in flight, and sent_ belongs to
    // the pong being timed.
    if (!busy_) {
      busy_ = true;
      // async_write reads the text until it completes, so it is held in a member and not in a
      // local.
      frame_ = Report(rng_, ++uptime_);
      ws_.text(true);
      ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec,
                                                                        size_t) {
        if (ec) return self->Fail();
        // The clock starts once the report has been written, so the time spent handing it to the
        // socket is not part of the sample.
        self->sent_ = Clock::now();
        self->ws_.async_ping({}, [self](beast::error_code ec) {
          if (ec) self->Fail();
        });
      });
    }
    // Counted from the previous deadline and not from now: a handler that runs 20 ms late does not
    // push the later reports back.
    timer_.expires_at(timer_.expiry() + 1s);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->Tick(ec); });
  }
  void Ponged() {
    if (!busy_) return;
    busy_ = false;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent_).count();
    std::lock_guard<std::mutex> lock(step_->mu);
    step_->latencies_ms.push_back(ms);
  }
  // The first error takes the agent out of the run: Tick no longer rearms the timer, there is no
  // reconnect, and further errors of the same agent are not counted.
  void Fail() {
    if (stopped_) return;
    stopped_ = true;
    std::lock_guard<std::mutex> lock(step_->mu);
    ++step_->errors;
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  tcp::endpoint endpoint_;
  std::string target_;
  Step* step_;
  Clock::duration phase_;
  std::mt19937_64 rng_;
  beast::flat_buffer buffer_;
  std::string frame_;
  Clock::time_point sent_;
  uint64_t uptime_ = 1000;
  bool busy_ = false;
  bool stopped_ = false;
};

// Registers a host through the discovery endpoint; returns its token.
std::string Register(const tcp::endpoint& endpoint, const std::string& key, const std::string& name) {
  // The calls below block, so nothing needs to run this io_context. Each registration uses its own
  // connection, closed when the stream goes out of scope; the failures checked here give an empty
  // token, on which main ends the run.
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(endpoint, ec);
  if (ec) return {};
  http::request<http::string_body> request(http::verb::post, "/api/clients/register?name=" + name,
                                           11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + key);
  request.set(http::field::content_type, "application/json");
  request.body() = "{}";
  // Derives Content-Length from the body, so it comes after the body is set.
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec || response.result_int() != 200) return {};
  // With exceptions off, a malformed reply parses to a discarded value, which is not an object and
  // so fails the next check.
  const auto body = nlohmann::json::parse(response.body(), nullptr, false);
  if (!body.is_object() || !body.contains("data") || !body["data"].is_object()) return {};
  const auto token = body["data"].value("token", std::string());
  return token;
}

// One browser API request; the status (0 when it failed) and the body.
// `cookie` and `csrf` are the operator's session; a login fills `cookie`.
std::pair<int, std::string> WebRequest(const tcp::endpoint& endpoint, http::verb verb,
                                       const std::string& target, const std::string& body,
                                       std::string& cookie, const std::string& csrf) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(endpoint, ec);
  if (ec) return {0, ec.message()};
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(endpoint.port()));
  request.set(http::field::content_type, "application/json");
  if (!cookie.empty()) request.set(http::field::cookie, cookie);
  if (!csrf.empty()) request.set("X-CSRF-Token", csrf);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return {0, ec.message()};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return {0, ec.message()};
  for (const auto& field : response) {
    if (field.name() == http::field::set_cookie) {
      // Keeps the pair that is sent back and drops the attributes: "sid=abc; Path=/" becomes
      // "sid=abc". If there are several such fields, the last one wins.
      const std::string value(field.value());
      cookie = value.substr(0, value.find(';'));
    }
  }
  return {response.result_int(), response.body()};
}

// Rules of every report-based kind and offline ones, with thresholds the
// simulated reports never cross: the load is evaluation, not notification.
std::vector<nlohmann::json> AlertRuleBodies(size_t n) {
  const std::vector<nlohmann::json> kinds = {
      {{"condition", "cpu"}, {"threshold", 99.5}},    {{"condition", "memory"}, {"threshold", 99.9}},
      {{"condition", "swap"}, {"threshold", 99.9}},   {{"condition", "disk"}, {"threshold", 99.9}},
      {{"condition", "load"}, {"threshold", 1000}},   {{"condition", "upload"}, {"threshold", 1e12}},
      {{"condition", "download"}, {"threshold", 1e12}}, {{"condition", "traffic"}, {"threshold", 1e18}},
      {{"condition", "tcp"}, {"threshold", 1e6}},     {{"condition", "offline"}, {"threshold", 3600}},
  };
  std::vector<nlohmann::json> out;
  // The ten kinds are dealt out in turn: 50 rules make five of each, and rule 10 is a cpu rule
  // again under its own name.
  for (size_t i = 0; i < n; ++i) {
    nlohmann::json body = kinds[i % kinds.size()];
    body["name"] = "load rule " + std::to_string(i);
    body["duration"] = 60;
    out.push_back(body);
  }
  return out;
}

struct Usage {
  long rss_kib = 0;
  // A total since the process started, so the load over a period is the difference between two
  // readings.
  double cpu_seconds = 0;
};
Usage UsageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line looks like "VmRSS:   20480 kB"; stol skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last ')'. Two characters further on begins field 3, where the loop starts
  // counting.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    // Both fields are in clock ticks: at 100 ticks a second, 1500 user and 500 system ticks make
    // 20 seconds.
    usage.cpu_seconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  }
  return usage;
}

// Runs a command and returns the value after "PREFIX" in its output.
std::string OutputValue(const std::vector<std::string>& argv, const std::string& prefix) {
  vorlix::testing::AgentProcess child(argv, {});
  if (!child.started() || !child.Wait(60000ms)) return {};
  std::istringstream lines(child.output());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// Port 0 lets the kernel choose. The acceptor closes on return, which leaves the port for the
// dashboard to bind.
uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dashboard;
  // Meant to ascend: agents are added up to each target and none is taken away between steps.
  std::vector<size_t> steps = {250, 500, 1000, 2000, 3000};
  long seconds = 20;
  bool quick = false;
  size_t extra_hosts = 0;
  size_t alert_rules = 0;
  std::chrono::seconds settle = 3s;  // after a step's new agents start, before measuring
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Accepts both "--flag=V" and "--flag V". The second form advances i, so the loop does not
    // take the value for an argument of its own.
    auto value = [&](const std::string& flag) -> std::optional<std::string> {
      if (arg.rfind(flag + "=", 0) == 0) return arg.substr(flag.size() + 1);
      if (arg == flag && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (auto v = value("--dashboard")) {
      dashboard = *v;
    } else if (auto v = value("--seconds")) {
      seconds = std::stol(*v);
    } else if (auto v = value("--quick")) {
      quick = *v == "1";
    } else if (auto v = value("--settle")) {
      settle = std::chrono::seconds(std::stol(*v));
    } else if (auto v = value("--hosts")) {
      extra_hosts = std::stoul(*v);
    } else if (auto v = value("--alert-rules")) {
      alert_rules = std::stoul(*v);
    } else if (auto v = value("--steps")) {
      steps.clear();
      std::istringstream list(*v);
      for (std::string n; std::getline(list, n, ',');) steps.push_back(std::stoul(n));
    } else {
      return fail("unknown argument " + arg);
    }
  }
  if (dashboard.empty()) return fail("usage: dashboard_load --dashboard PATH [--steps N,N] [--seconds S]");
  if (quick) seconds = std::min(seconds, 10L);

  // Each simulated agent holds a socket here and one in the dashboard.
  rlimit files{};
  // Raised before the dashboard is started, because a child process inherits the limits of its
  // parent.
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("dashboard-load-" + std::to_string(getpid()));
  std::filesystem::create_directories(data);
  // The key is set before the server starts on the same data directory; Register later presents it
  // as the bearer token.
  const std::string key =
      OutputValue({dashboard, "discovery-key", "set", "--data", data.string()}, "discovery key: ");
  if (key.empty()) return fail("discovery-key set printed no key");
  const uint16_t port = FreePort();
  vorlix::testing::AgentProcess server(
      // Every simulated agent comes from 127.0.0.1: no cap per address.
      {dashboard, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string(),
       "--max-connections-per-address", "0"},
      {});
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  if (!server.started() || !server.WaitForOutput("listening", 20000ms)) {
    return fail("dashboard did not start:\n" + server.output());
  }
  const pid_t pid = server.pid();
  if (pid < 0) return fail("dashboard pid not found");

  // Agent i connects with tokens[i]. The size also numbers the next host, so names run on from
  // load-0 across the early registration and the steps.
  std::vector<std::string> tokens;
  if (alert_rules > 0) {
    const std::string out = server.output();
    const size_t at = out.find("admin password: ");
    if (at == std::string::npos) return fail("the dashboard printed no admin password");
    const size_t begin = at + std::string("admin password: ").size();
    const std::string password = out.substr(begin, out.find('\n', begin) - begin);
    // Filled by the login and sent with each rule request, together with the CSRF token from the
    // login's reply.
    std::string cookie;
    auto [status, body] = WebRequest(endpoint, http::verb::post, "/api/web/login",
                                     nlohmann::json{{"username", "admin"}, {"password", password}}.dump(),
                                     cookie, "");
    const auto login = nlohmann::json::parse(body, nullptr, false);
    if (status != 200 || !login.is_object()) return fail("login failed: " + body);
    const std::string csrf = login.value("csrf_token", "");
    for (const nlohmann::json& rule : AlertRuleBodies(alert_rules)) {
      auto [rule_status, reply] = WebRequest(endpoint, http::verb::post, "/api/web/alert-rules",
                                             rule.dump(), cookie, csrf);
      if (rule_status != 200) return fail("adding an alert rule failed: " + reply);
    }
  }
  while (tokens.size() < extra_hosts) {
    std::string token = Register(endpoint, key, "load-" + std::to_string(tokens.size()));
    if (token.empty()) return fail("registration failed at host " + std::to_string(tokens.size()));
    tokens.push_back(token);
  }
  std::printf("hosts registered first: %zu, alert rules on every host: %zu\n", tokens.size(),
              alert_rules);

  asio::io_context io;
  // Nothing is queued yet, so without the guard run() would return at once and both threads would
  // end before the first agent starts.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::printf("%7s %8s %9s %9s %9s %8s %10s %7s\n", "agents", "samples", "p50_ms", "p99_ms",
              "max_ms", "errors", "rss_mib", "cpu_%");
  std::vector<std::shared_ptr<Agent>> agents;
  std::vector<std::unique_ptr<Step>> steps_run;  // outlive the agents that point at them
  size_t best = 0;
  Usage best_usage;
  double best_cpu = 0;
  // The fixed seed gives the agents the same phases and figure sequences from run to run, so that
  // results can be compared.
  std::mt19937_64 seeds(42);
  for (size_t target : steps) {
    steps_run.push_back(std::make_unique<Step>());
    Step* step = steps_run.back().get();
    // Agents of earlier steps go on running and now report into the new Step. The switch is posted
    // because their handlers may be using the pointer at this moment.
    for (auto& agent : agents) agent->Post([agent, step] { agent->SetStep(step); });
    while (tokens.size() < target) {
      std::string token = Register(endpoint, key, "load-" + std::to_string(tokens.size()));
      if (token.empty()) return fail("registration failed at host " + std::to_string(tokens.size()));
      tokens.push_back(token);
    }
    // Starts the difference alone: going from 250 to 500 opens 250 more connections.
    while (agents.size() < target) {
      const auto phase = std::chrono::microseconds(seeds() % 1'000'000);
      auto agent = std::make_shared<Agent>(io, endpoint,
                                           "/api/clients/v2/rpc?token=" + tokens[agents.size()],
                                           step, phase, seeds());
      agent->Post([agent] { agent->Start(); });
      agents.push_back(agent);
    }
    std::this_thread::sleep_for(settle);  // connections settle
    {
      // Drops the latencies taken while connections were being set up. Errors are kept, so an
      // agent that failed to connect still counts against the step.
      std::lock_guard<std::mutex> lock(step->mu);
      step->latencies_ms.clear();
    }
    const Usage before = UsageOf(pid);
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = UsageOf(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> samples;
    uint64_t errors = 0;
    {
      std::lock_guard<std::mutex> lock(step->mu);
      // Copied under the lock and sorted outside it, since the agents go on adding samples.
      samples = step->latencies_ms;
      errors = step->errors;
    }
    std::sort(samples.begin(), samples.end());
    // Takes the sample at rank q of the sorted list, capped at the last one: with 5,000 samples
    // p50 is index 2500 and p99 index 4950.
    auto pick = [&](double q) {
      return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1,
                                                      static_cast<size_t>(q * samples.size()))];
    };
    // Relative to one core: 30 CPU seconds over 20 seconds of wall time print as 150.
    const double cpu = 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall;
    std::printf("%7zu %8zu %9.2f %9.2f %9.2f %8lu %10.1f %7.1f\n", target, samples.size(),
                pick(0.5), pick(0.99), samples.empty() ? 0.0 : samples.back(),
                static_cast<unsigned long>(errors), after.rss_kib / 1024.0, cpu);
    std::fflush(stdout);
    // The sample count matters because busy agents skip reports, so a slow dashboard could show
    // few samples with a good p99. For 250 agents over 20 seconds, at least 4,500 of the 5,000
    // expected must arrive.
    const bool kept = !samples.empty() && pick(0.99) < 100.0 && errors == 0 &&
                      samples.size() >= target * static_cast<size_t>(seconds) * 9 / 10;
    if (!kept) break;
    best = target;
    best_usage = after;
    best_cpu = cpu;
    std::this_thread::sleep_for(1s);
  }
  if (best > 0) {
    std::printf("capacity: %zu agents with p99 ingest under 100 ms; dashboard rss %.1f MiB, cpu %.1f %%\n",
                best, best_usage.rss_kib / 1024.0, best_cpu);
  } else {
    std::printf("capacity: below the first step\n");
  }
  // Stopping is posted to the strands and given half a second to run; io.stop() then ends both
  // threads even if handlers remain, so the joins return.
  for (auto& agent : agents) agent->Post([agent] { agent->Stop(); });
  work.reset();
  std::this_thread::sleep_for(500ms);
  io.stop();
  for (auto& t : threads) t.join();
  // The server is asked to end and waited for before its data directory is removed.
  server.Signal(SIGTERM);
  server.Wait(30000ms);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return 0;
}
