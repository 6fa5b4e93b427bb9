// Transfer streams of the agent program against `curl` moving the same bytes
// to and from the same dashboard endpoint on 127.0.0.1:
// - download: a 1 GiB file as 8 ranges of 128 MiB ("download_stream", 8 at
//   once) against 8 curl processes POSTing the same ranges;
// - upload: a 1 GiB file in 25 MiB chunks ("upload_stream", the first
//   alone, then 8 at a time, and the commit) against curl fetching the same
//   chunks 8 at a time into files of their own, and into one file at their
//   offsets with a flush per chunk (through dd), which is the agent's work;
// - memory: the agent's resident set while a 1 GiB file is downloaded and
//   another uploaded at the same time (one stream per direction, then 8;
//   from a fresh agent, then again), peak against the figure just before.
// The files are generated in a temporary directory (TMPDIR, or
// VORLIX_BENCH_DIR to pick the filesystem) and removed at the end. Prints
// figures and ratios (above 1: the agent is faster); nothing is asserted.
//   transfer_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/server/testing/test_server.h"
#include "testing/agent_process.h"

// Times file transfers between an agent process and an in-process test server, and the same
// transfers made by curl processes. A single shared state object, filled once before anything else
// runs, holds the generated data, the server, the agent and the results. Each agent transfer is
// first registered on the server under a fresh id, then queued as an event, and its outcome comes
// back as a message that the requesting thread waits for by request id. The curl variants use the
// same registrations but call the transfer URL directly and are judged by exit status. Memory
// figures and a byte comparison come first, then the timed runs, whose times are kept to print
// ratios at the end.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vorlix::dashboard::Message;

constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int64_t kRange = int64_t{128} << 20;  // the largest download range
constexpr int64_t kChunk = 26214400;            // the default upload chunk
// Plain division, so the file size must stay a multiple of the range or the tail would never be
// sent; 1 GiB / 128 MiB gives 8.
constexpr int kRanges = static_cast<int>(kFileSize / kRange);
// Rounds up: 1,073,741,824 bytes make 40 full chunks (1,048,576,000 bytes) and a last one of
// 25,165,824, so 41 in all.
constexpr int kChunks = static_cast<int>((kFileSize + kChunk - 1) / kChunk);
constexpr int kParallel = 8;
// Upper bound for one wait, on a result or on a received range, so that a lost message ends in an
// error and not in a hang.
constexpr auto kWait = 10min;

// Results of file operations as the dashboard receives them.
class Results {
 public:
  // Runs for each message the server reports. Parsing is told not to throw, so malformed text
  // gives a discarded value, which is not an object and is dropped like other unusable messages.
  void Observe(const Message& m) {
    if (m.method != "agent.file.result") return;
    json params = json::parse(m.body, nullptr, false);
    if (!params.is_object()) return;
    params = params["params"];
    std::lock_guard<std::mutex> lock(mu_);
    results_[params.value("request_id", "")] = params;
    // Wakes all waiters, since the download and upload threads of the memory run wait for
    // different ids on this one condition variable; waking just one could pick the wrong thread.
    cv_.notify_all();
  }
  // The result of `request_id` (taken out), or an error text.
  json Wait(const std::string& request_id) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate looks into the map before sleeping, so a result that arrived before the call
    // is found at once.
    if (!cv_.wait_for(lock, kWait, [&] { return results_.count(request_id) > 0; })) {
      return json{{"ok", false}, {"error", "no result for " + request_id}};
    }
    json out = std::move(results_[request_id]);
    // Taking the entry out keeps the map from growing over the run; a second wait for the same id
    // would time out.
    results_.erase(request_id);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json> results_;
};

// State shared by the helpers and benchmarks. It is filled by prepare() before any transfer; after
// that the strings and paths are only read, while the results are guarded by their own mutex and
// the serial is atomic.
struct Setup {
  std::string dir;
  std::string download_file;
  std::vector<std::string> range_files;  // the same bytes, one file per range, for curl
  std::string upload_source;             // the bytes offered for upload
  std::unique_ptr<vorlix::dashboard::TestServer> server;
  Results results;
  std::string token;
  std::unique_ptr<vorlix::testing::AgentProcess> agent;
  pid_t agent_pid = -1;
  std::atomic<int> serial{0};
};

// A function-local static, so it is built on first use; the server's message callback reaches the
// results through it too.
Setup& setup() {
  static Setup s;
  return s;
}

// Gives ids unique within this run, such as "dl1" then "dl-req2": one counter serves every prefix.
// It is atomic because the memory run calls this from two threads.
std::string next(const std::string& prefix) { return prefix + std::to_string(++setup().serial); }

bool writeFile(const std::string& path, const char* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // write() may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A close that reports an error counts as a failed write, because some filesystems deliver write
  // errors only then.
  return close(fd) == 0;
}

// Contents are the same in each run for a given seed, in steps of 8 bytes; with a size that is not
// a multiple of 8 the tail would stay zero. The two files use seeds 1 and 2, so one cannot be
// mistaken for the other.
std::string randomBytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The agent's process: the one whose arguments hold our host's token.
pid_t findAgent(const std::string& token) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The arguments are separated by NUL bytes; reading into a std::string keeps them all, and
    // find() searches past them.
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // A shell or unshare wrapper that starts the agent can carry the same arguments, and its
    // memory is not the one to measure, so both are passed over.
    if (cmdline.find(token) != std::string::npos &&
        cmdline.find("vorlix-agent") != std::string::npos &&
        cmdline.find("unshare") == std::string::npos && cmdline.rfind("/bin/sh", 0) != 0) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// Reads a line like "VmRSS:   20480 kB": the first 6 characters are cut, and stol skips the blanks
// and stops before the unit. Returns -1 when the process is gone or has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Builds everything the runs need, in order: directory, data files, server, host token, agent. On
// false the directory may already exist, and the caller removes it.
bool prepare() {
  const char* chosen = std::getenv("VORLIX_BENCH_DIR");
  std::string pattern =
      (std::filesystem::path(chosen ? chosen : std::filesystem::temp_directory_path().string()) /
       "vorlix-transfer-bench-XXXXXX")
          .string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  Setup& s = setup();
  // mkdtemp has replaced the X's in place. The name is stored only after success, so an empty dir
  // tells main there is nothing to remove.
  s.dir = pattern;
  const auto started = Clock::now();
  {
    // Scoped so that this 1 GiB string is freed once the files are written; later runs need the
    // bytes only from disk. The upload bytes stay in memory because the chunks are cut from them.
    const std::string data = randomBytes(static_cast<size_t>(kFileSize), 1);
    s.download_file = s.dir + "/download.bin";
    if (!writeFile(s.download_file, data.data(), data.size())) return false;
    for (int i = 0; i < kRanges; ++i) {
      const std::string part = s.dir + "/range" + std::to_string(i) + ".bin";
      if (!writeFile(part, data.data() + i * kRange, static_cast<size_t>(kRange))) return false;
      s.range_files.push_back(part);
    }
  }
  s.upload_source = randomBytes(static_cast<size_t>(kFileSize), 2);
  struct statfs fs {};
  statfs(s.dir.c_str(), &fs);
  std::printf("generated 2 files of %lld bytes in %s (filesystem type 0x%lx) in %.1f s\n",
              static_cast<long long>(kFileSize), s.dir.c_str(), static_cast<long>(fs.f_type),
              std::chrono::duration<double>(Clock::now() - started).count());

  vorlix::dashboard::ServerOptions options;
  options.threads = 8;
  // Must be set before the server is created, as the options are handed over there. The callback
  // keeps nothing but the file results.
  options.on_message = [](const Message& m) { setup().results.Observe(m); };
  // Results are watched as they arrive, none kept.
  s.server = std::make_unique<vorlix::dashboard::TestServer>(options, /*record_limit=*/0);
  if (!s.server->Start().ok()) return false;
  s.token = s.server->AddHost("transfer-bench");
  std::vector<std::string> argv = {VORLIX_AGENT_PATH, "--endpoint", s.server->endpoint(),
                                   "--token",         s.token,      "--disable-auto-update",
                                   "--interval",      "5"};
  // The proxy variables are blanked to keep the loopback traffic direct, as is done for the curl
  // processes.
  s.agent = std::make_unique<vorlix::testing::AgentProcess>(
      argv, std::vector<std::string>{"AGENT_CONFIG_FILE=", "http_proxy=", "https_proxy=",
                                     "HTTP_PROXY=", "HTTPS_PROXY="});
  // The transfers are requested by events to this host, so nothing may be queued before the agent
  // is connected.
  if (!s.agent->WaitForOutput("WebSocket connected using v2 protocol", 30s)) {
    std::fprintf(stderr, "agent did not connect:\n%s\n", s.agent->output().c_str());
    return false;
  }
  // Not finding the process is no failure: the pid stays -1 and only the memory figures are left
  // out.
  s.agent_pid = findAgent(s.token);
  return true;
}

// Only prints: the caller goes on, and the fault shows up later as a failed transfer.
void report(const vorlix::Error& err) {
  if (!err.ok()) std::fprintf(stderr, "dashboard: %s\n", err.message().c_str());
}

// Sends one file operation to the agent. A failure to queue is printed but not returned, so the
// caller notices it only through its wait for this request id.
void queue(const std::string& request_id, const std::string& op, const json& args) {
  json params = {{"uuid", "bench"}, {"request_id", request_id}, {"op", op}, {"args", args}};
  if (!setup().server->QueueEvent(setup().token, "agent.file", params.dump()).ok()) {
    std::fprintf(stderr, "could not queue %s\n", request_id.c_str());
  }
}

bool ok(const json& result, std::string* error) {
  // A result without an "ok" field counts as failed, and the error text is written only on
  // failure.
  if (result.value("ok", false)) return true;
  *error = result.value("error", std::string("failed"));
  return false;
}

// --- download ---

struct RangeTransfer {
  std::string transfer, request;
};

// Registers the transfer on the server before queueing the request, since the agent may contact
// the endpoint as soon as the event arrives. The secret is "tok-" plus the id; transferURL,
// curlCommon and chunkArgs rebuild it the same way, so a change here must be made there too.
RangeTransfer offerRange(int index, const std::string& path = setup().download_file) {
  RangeTransfer t{next("dl"), next("dl-req")};
  report(setup().server->ExpectDownload(setup().token, t.transfer, "tok-" + t.transfer));
  queue(t.request, "download_stream",
        {{"path", path},
         {"offset", index * kRange},
         {"length", kRange},
         {"file_size", kFileSize},
         {"transfer_id", t.transfer},
         {"transfer_token", "tok-" + t.transfer}});
  return t;
}

// Downloads the file, `parallel` ranges at a time; the received bytes are compared when asked.
bool agentDownload(int parallel, std::string* error, bool verify = false) {
  std::string expected;
  // Works in closed batches: the next one starts when the whole batch is done. With parallel 8
  // that is one batch of 8 ranges, with parallel 1 it is eight batches of one.
  for (int first = 0; first < kRanges; first += parallel) {
    std::vector<std::pair<int, RangeTransfer>> batch;
    for (int i = first; i < std::min(kRanges, first + parallel); ++i)
      batch.emplace_back(i, offerRange(i));
    for (auto& [index, t] : batch) {
      if (!ok(setup().results.Wait(t.request), error)) return false;
      // The agent's own report of success is not enough: the server must also hold the body, at
      // its full length.
      auto range = setup().server->TakeDownload(t.transfer, kWait);
      if (!range || range->body.size() != static_cast<size_t>(kRange)) {
        *error = "range not received";
        return false;
      }
      if (verify) {
        // Each range file holds the same slice of the source, so the comparison needs no seeking
        // in the large file.
        std::ifstream in(setup().range_files[static_cast<size_t>(index)], std::ios::binary);
        expected.assign(std::istreambuf_iterator<char>(in), {});
        if (expected != range->body) {
          *error = "received bytes differ";
          return false;
        }
      }
    }
  }
  return true;
}

// The transfer endpoint's URL as the agent builds it.
std::string transferURL(const std::string& transfer) {
  return setup().server->endpoint() + "/api/clients/transfer/" + transfer +
         "?token=" + setup().token + "&transfer_token=tok-" + transfer;
}

// Starts a program found through PATH and returns its pid, or -1. The arguments are taken by value
// because the pointers handed over are mutable and must stay valid until the call returns.
pid_t spawnTool(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output is dropped but stderr is inherited, so the tool's error messages still reach the
  // console.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Drops every entry containing such text, which covers http_proxy, HTTPS_PROXY and no_proxy
    // alike, so that the tools connect directly.
    if (entry.find("_proxy=") != std::string::npos || entry.find("_PROXY=") != std::string::npos)
      continue;
    env_text.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // The pid is unspecified after a failed spawn, so it is set back to -1 for waitAll to recognise.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Goes on after a failure so that every started child is reaped, then empties the list so the
// caller can fill it with the next batch.
bool waitAll(std::vector<pid_t>& pids, std::string* error) {
  bool good = true;
  for (pid_t pid : pids) {
    int status = 0;
    // The test for a negative pid must come first: waitpid(-1) would reap an arbitrary child, and
    // that child's own wait would then fail.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      *error = "curl failed";
      good = false;
    }
  }
  pids.clear();
  return good;
}

// Options shared by both directions. -f turns an HTTP error status into a failing exit code, which
// is all waitAll sees; the empty "Expect:" stops curl from waiting for a 100-continue answer; -X
// POST overrides the PUT that -T would otherwise choose.
std::vector<std::string> curlCommon(const std::string& transfer, int64_t offset, int64_t length) {
  return {"curl",
          "-sSf",
          "--http1.1",
          "--noproxy",
          "*",
          "-X",
          "POST",
          "-H",
          "Accept-Encoding: identity",
          "-H",
          "Expect:",
          "-H",
          "X-Vorlix-Transfer-ID: " + transfer,
          "-H",
          "X-Vorlix-Transfer-Token: tok-" + transfer,
          "-H",
          "X-Vorlix-Transfer-Offset: " + std::to_string(offset),
          "-H",
          "X-Vorlix-Transfer-Length: " + std::to_string(length)};
}

// Takes the agent's role in a download, so curl sends the bytes to the server with -T. All 8
// ranges run at once, matching the agent's run at full parallelism.
bool curlDownload(std::string* error) {
  std::vector<RangeTransfer> transfers;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRanges; ++i) {
    RangeTransfer t{next("cdl"), ""};
    report(setup().server->ExpectDownload(setup().token, t.transfer, "tok-" + t.transfer));
    std::vector<std::string> argv = curlCommon(t.transfer, i * kRange, kRange);
    argv.insert(argv.end(),
                {"-H", "Content-Type: application/octet-stream", "-o", "/dev/null", "-T",
                 setup().range_files[static_cast<size_t>(i)], transferURL(t.transfer)});
    pids.push_back(spawnTool(argv));
    transfers.push_back(t);
  }
  if (!waitAll(pids, error)) return false;
  for (const RangeTransfer& t : transfers) {
    if (!setup().server->TakeDownload(t.transfer, kWait)) {
      *error = "range not received";
      return false;
    }
  }
  return true;
}

// --- upload ---

std::string chunkBytes(int index) {
  const size_t offset = static_cast<size_t>(index) * static_cast<size_t>(kChunk);
  // substr() stops at the end of the source, so the last chunk comes out shorter: 24 MiB instead
  // of 25.
  return setup().upload_source.substr(offset, static_cast<size_t>(kChunk));
}

// Offers every chunk under a transfer id of its own; returns the ids.
std::vector<std::string> offerChunks() {
  std::vector<std::string> ids;
  for (int i = 0; i < kChunks; ++i) {
    ids.push_back(next("ul"));
    report(
        setup().server->OfferUpload(setup().token, ids.back(), "tok-" + ids.back(), chunkBytes(i)));
  }
  return ids;
}

json chunkArgs(const std::string& target, const std::string& upload_id, const std::string& transfer,
               int index) {
  // The offset follows from the index, so chunk 3 starts at byte 78,643,200. Only chunk 0 carries
  // the "first" mark.
  return {{"path", target},           {"upload_id", upload_id},
          {"transfer_id", transfer},  {"transfer_token", "tok-" + transfer},
          {"offset", index * kChunk}, {"chunk_index", index},
          {"chunk_count", kChunks},   {"total_size", kFileSize},
          {"chunk_size", 0},          {"first", index == 0}};
}

// Uploads through the agent, `parallel` chunks at a time after the first.
bool agentUpload(const std::string& target, const std::vector<std::string>& transfers, int parallel,
                 std::string* error) {
  // One upload id ties all chunks and the commit together; each chunk has its own transfer id and
  // request id besides.
  const std::string upload_id = next("upload");
  std::string request = next("ul-req");
  queue(request, "upload_stream", chunkArgs(target, upload_id, transfers[0], 0));
  // The chunk marked as first must be finished before any other is requested.
  if (!ok(setup().results.Wait(request), error)) return false;
  // The 40 remaining chunks go in closed batches; with parallel 8 these are 1 to 8, 9 to 16 and so
  // on up to 33 to 40.
  for (int first = 1; first < kChunks; first += parallel) {
    std::vector<std::string> requests;
    for (int i = first; i < std::min(kChunks, first + parallel); ++i) {
      requests.push_back(next("ul-req"));
      queue(requests.back(), "upload_stream",
            chunkArgs(target, upload_id, transfers[static_cast<size_t>(i)], i));
    }
    for (const std::string& r : requests) {
      if (!ok(setup().results.Wait(r), error)) return false;
    }
  }
  // Queued only after every chunk has reported success; its result decides the outcome of the
  // whole upload.
  request = next("commit");
  queue(request, "upload_commit",
        {{"upload_id", upload_id},
         {"path", target},
         {"total_size", kFileSize},
         {"chunk_size", 0},
         {"chunk_count", kChunks}});
  return ok(setup().results.Wait(request), error);
}

bool curlUpload(const std::vector<std::string>& transfers, std::string* error) {
  std::vector<pid_t> running;
  for (int i = 0; i < kChunks; ++i) {
    // A full batch is waited for as a whole before the next process starts, so 41 chunks make five
    // batches of 8 and one of a single chunk. The agent's upload also takes six steps: the first
    // chunk, then five batches.
    if (static_cast<int>(running.size()) == kParallel) {
      if (!waitAll(running, error)) return false;
    }
    const std::string& t = transfers[static_cast<size_t>(i)];
    std::vector<std::string> argv = curlCommon(t, i * kChunk, kChunk);
    argv.insert(argv.end(), {"-H", "Accept: application/octet-stream", "-o",
                             setup().dir + "/curl-chunk" + std::to_string(i), transferURL(t)});
    running.push_back(spawnTool(argv));
  }
  return waitAll(running, error);
}

// The agent's work done by curl: every chunk written at its offset into one
// file and flushed to stable storage before it counts as received.
bool curlUploadIntoOneFile(const std::vector<std::string>& transfers, const std::string& target,
                           std::string* error) {
  std::vector<pid_t> running;
  for (int i = 0; i < kChunks; ++i) {
    if (static_cast<int>(running.size()) == kParallel) {
      if (!waitAll(running, error)) return false;
    }
    const std::string& t = transfers[static_cast<size_t>(i)];
    // In the script $1 is the target, $2 the byte offset, and everything from $3 on the curl
    // command; the second "bash" only fills $0. Without pipefail a failed curl would be hidden by
    // dd's success. seek_bytes makes the offset count bytes instead of 512K blocks, notrunc keeps
    // chunks already written by other processes, and fsync flushes before dd exits.
    std::vector<std::string> argv = {
        "bash",
        "-c",
        "set -o pipefail; \"${@:3}\" | dd of=\"$1\" bs=512K seek=\"$2\" oflag=seek_bytes "
        "conv=notrunc,fsync status=none",
        "bash",
        target,
        std::to_string(i * kChunk)};
    std::vector<std::string> curl = curlCommon(t, i * kChunk, kChunk);
    argv.insert(argv.end(), curl.begin(), curl.end());
    // No -o here: the body has to go to stdout, which feeds the pipe to dd.
    argv.insert(argv.end(), {"-H", "Accept: application/octet-stream", transferURL(t)});
    running.push_back(spawnTool(argv));
  }
  return waitAll(running, error);
}

void BM_AgentDownloadStream(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!agentDownload(kParallel, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlDownload(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    if (!curlDownload(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Offering the chunks and deleting the result are kept off the clock, so the figure covers the
// chunk transfers and the commit. Deleting makes each round start without the target file.
void BM_AgentUploadStream(benchmark::State& state) {
  std::string error;
  const std::string target = setup().dir + "/uploaded.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> transfers = offerChunks();
    state.ResumeTiming();
    if (!agentUpload(target, transfers, kParallel, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Timed like the agent's upload, with the offers and the removal of the 41 chunk files outside the
// measured part.
void BM_CurlUpload(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> transfers = offerChunks();
    state.ResumeTiming();
    if (!curlUpload(transfers, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    for (int i = 0; i < kChunks; ++i)
      unlink((setup().dir + "/curl-chunk" + std::to_string(i)).c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlUploadIntoOneFile(benchmark::State& state) {
  std::string error;
  const std::string target = setup().dir + "/curl-upload.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> transfers = offerChunks();
    state.ResumeTiming();
    if (!curlUploadIntoOneFile(transfers, target, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Real time is used for all five because the work is done largely in other processes and threads,
// which the CPU time of the benchmark thread would not show. The iteration count is fixed since
// each round moves 1 GiB.
BENCHMARK(BM_AgentDownloadStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AgentUploadStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlUploadIntoOneFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Prints the usual console output and also remembers the time of each benchmark, so that
// PrintRatios can set pairs against each other after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates such as means and runs that ended in an error are left out. With repetitions
      // the last one overwrites the earlier ones.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // Keyed by the bare function name, without the suffixes for iterations and real time, so
        // the lookups can use the names as written in the code. The value is in the benchmark's
        // unit, here milliseconds.
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    ratio("download_stream throughput / curl", "BM_AgentDownloadStream", "BM_CurlDownload");
    ratio("upload_stream throughput / curl into 41 files", "BM_AgentUploadStream", "BM_CurlUpload");
    ratio("upload_stream throughput / curl | dd into one flushed file", "BM_AgentUploadStream",
          "BM_CurlUploadIntoOneFile");
  }

 private:
  void ratio(const char* label, const char* ours, const char* theirs) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    // Says nothing when one side is absent, for example because a filter flag excluded it or it
    // failed.
    if (a == times_.end() || b == times_.end() || a->second <= 0) return;
    // Both sides move the same bytes, so the throughput ratio is the inverse ratio of times: 1000
    // ms for the agent against 2000 ms for curl gives 2.00, or 1074 MB/s against 537 MB/s.
    std::printf("%s: %.2f (%.0f MB/s against %.0f MB/s)\n", label, b->second / a->second,
                kFileSize / (a->second / 1e3) / 1e6, kFileSize / (b->second / 1e3) / 1e6);
  }
  std::map<std::string, double> times_;
};

// The agent's resident set while both directions run at once.
void measureMemory(int parallel) {
  Setup& s = setup();
  if (s.agent_pid <= 0) {
    std::printf("memory: agent process not found\n");
    return;
  }
  const std::string target = s.dir + "/memory-upload.bin";
  std::vector<std::string> transfers = offerChunks();
  // Read right before the transfers start, as the base for the growth. The offered chunks are
  // handed to the server in this process, so they do not count towards the agent's figure.
  const long before = rssKiB(s.agent_pid);
  std::atomic<bool> done{false};
  // Starts at the base, so the growth cannot come out negative; a failed reading of -1 never
  // raises it.
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      const long now = rssKiB(s.agent_pid);
      if (now > peak) peak = now;
      // A peak shorter than the 5 ms between two readings can be missed, so the figure is a lower
      // bound.
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string down_error, up_error;
  bool down_ok = false, up_ok = false;
  const auto started = Clock::now();
  std::thread down([&] { down_ok = agentDownload(parallel, &down_error); });
  std::thread up([&] { up_ok = agentUpload(target, transfers, parallel, &up_error); });
  down.join();
  up.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The sampler is stopped only after both directions have ended, and joined before the peak is
  // read for the report.
  done = true;
  sampler.join();
  const long after = rssKiB(s.agent_pid);
  std::printf(
      "memory, %d stream(s) per direction: RSS before %ld KiB, peak %ld KiB (+%.2f MiB), after "
      "%ld KiB; 2 GiB moved in %.1f s%s%s%s\n",
      parallel, before, peak.load(), (peak.load() - before) / 1024.0, after, seconds,
      down_ok ? "" : ", download failed: ", down_error.c_str(),
      up_ok ? "" : (", upload failed: " + up_error).c_str());
  unlink(target.c_str());
}

// One upload compared with its source, one download with its file.
void verify() {
  const long at_start = rssKiB(setup().agent_pid);
  std::string error;
  const std::string target = setup().dir + "/verify-upload.bin";
  bool good = agentUpload(target, offerChunks(), kParallel, &error);
  if (good) {
    std::ifstream in(target, std::ios::binary);
    std::string uploaded((std::istreambuf_iterator<char>(in)), {});
    // Compares the whole file with the source in memory, so a chunk written at a wrong offset
    // would show even though all requests succeeded.
    good = uploaded == setup().upload_source;
    if (!good) error = "uploaded bytes differ";
  }
  unlink(target.c_str());
  // Skipped when the upload check failed, so the error printed is that of the first failure.
  if (good) good = agentDownload(kParallel, &error, /*verify=*/true);
  std::printf("bytes verified: %s%s; agent RSS %ld KiB before the check, %ld KiB after\n",
              good ? "yes" : "NO: ", good ? "" : error.c_str(), at_start,
              rssKiB(setup().agent_pid));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before prepare(), so that a mistyped flag ends the program before gigabytes are
  // generated.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!prepare()) {
    std::fprintf(stderr, "could not prepare the files, the dashboard or the agent\n");
    std::error_code ec;
    if (!setup().dir.empty()) std::filesystem::remove_all(setup().dir, ec);
    return 1;
  }
  // From a fresh agent: the first figure includes what the first transfers set up
  // (connections, one pooled buffer per concurrent upload stream, thread arenas).
  measureMemory(1);
  // The same two loads run twice; the second pair shows whether the agent's memory keeps growing
  // or settles after the first use.
  measureMemory(kParallel);
  measureMemory(1);
  measureMemory(kParallel);
  verify();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios();
  // The agent object goes before the server it is connected to, and the directory last, when
  // neither is left to use the files.
  setup().agent.reset();
  setup().server.reset();
  std::error_code ec;
  std::filesystem::remove_all(setup().dir, ec);
  return 0;
}
