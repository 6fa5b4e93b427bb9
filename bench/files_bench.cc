// The file manager's two heavy operations against the standard tools:
// - content search over a generated tree of 20,000 files (about 500 MB)
//   against `grep -rliF` for the same word;
// - listing a directory of 10,000 entries against `ls -la` of it;
// - copying a tree of 2,000 files (32 MB) against `cp -r --preserve=mode,timestamps`,
//   into a fresh destination and over an earlier copy (each file replaced).
// The trees are generated in a temporary directory at start and removed at
// the end. Prints the ratios after the figures (below 1: we are faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/file_ops.h"
#include "files/fs_ops.h"
#include "files/move_copy.h"
#include "files/result_post.h"
#include "files/search.h"

// Measures the in-process file operations and the command-line tools on the same generated trees,
// then prints one time divided by the other. generate() fills the paths held by trees() before a
// benchmark runs, and the benchmarks read them from there. Tools run as child processes through
// runTool, which sends their output to one shared file that each run truncates. The four copy
// benchmarks share one destination, which copyBench clears before and after its loop.
// RatioReporter keeps real times by function name while the benchmarks run, so the ratios can only
// be printed once the run is over.
extern char** environ;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 200;        // 20,000 files
constexpr size_t kFileSize = 25 * 1024;  // about 500 MB in all
constexpr int kHitEvery = 100;           // 200 files hold the word: under the 500-hit cap
constexpr int kListEntries = 10000;
// The text pool holds "quokka" and "zebra" only as separate words with a space or newline between
// them, so this joined form occurs just where generate() plants it. The queries spell it in
// another case, which makes the case-insensitive match necessary.
constexpr char kWord[] = "Quokkazebra";
constexpr int kCopyDirs = 20;
constexpr int kCopyFilesPerDir = 100;        // 2,000 files
constexpr size_t kCopyFileSize = 16 * 1024;  // 32 MB in all

struct Trees {
  std::string root;
  std::string search_root;
  std::string list_dir;
  std::string copy_src;
  std::string copy_dst;
  std::string out_file;
};

// One instance for the process, built on first use. Its paths are empty until generate() has set
// them.
Trees& trees() {
  static Trees t;
  return t;
}

void writeFile(const std::string& path, const char* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // write may take fewer bytes than asked, so each pass resumes at data + done. An error or a zero
  // return ends the loop, and the caller is not told.
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

bool generate() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-files-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer;
  // pattern then holds the real directory name.
  if (mkdtemp(pattern.data()) == nullptr) return false;
  Trees& t = trees();
  t.root = pattern;
  t.search_root = t.root + "/search";
  t.list_dir = t.root + "/list";
  t.copy_src = t.root + "/copy-src";
  t.copy_dst = t.root + "/copy-dst";
  t.out_file = t.root + "/tool-output";
  std::filesystem::create_directories(t.search_root);
  std::filesystem::create_directories(t.list_dir);

  // A pool of text lines made of words; files take slices of it.
  static const char* const kWords[] = {"alpha", "Beta", "gamma", "delta", "epsilon", "zeta",
                                       "ETA",   "theta", "iota", "kappa", "lambda",  "mu",
                                       "nu",    "xi",    "omicron", "pi", "rho",     "sigma",
                                       "tau",   "upsilon", "phi", "chi",  "psi",     "omega",
                                       "quokka", "zebra", "Quoll", "zebu"};
  // A fixed seed, with plain remainders instead of a library distribution, gives the same text in
  // every run, so figures from different runs rest on the same input.
  std::mt19937 rng(12345);
  std::string pool;
  // The pool grows by whole lines of 4 to 17 words until it holds at least 4 MiB, so it always
  // ends in a newline. The search for a line start below relies on that.
  while (pool.size() < (size_t{4} << 20)) {
    const int words = 4 + static_cast<int>(rng() % 14);
    for (int w = 0; w < words; ++w) {
      if (w > 0) pool += ' ';
      pool += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
    pool += '\n';
  }
  std::string content;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = t.search_root + "/dir" + std::to_string(1000 + d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      const int index = d * kFilesPerDir + f;
      // Each file's slice starts 7919 bytes after the one before, so neighbours overlap but
      // differ: file 1 starts from offset 7919, file 2 from 15838. The remainder wraps after
      // roughly 526 files and leaves room for a slice before the end of the pool.
      size_t start = (static_cast<size_t>(index) * 7919) % (pool.size() - kFileSize - 1);
      // Moves the start to the beginning of the next line. Near the end of the pool this can leave
      // a little less than kFileSize, and assign then takes what remains, less than one line
      // short.
      start = pool.find('\n', start) + 1;
      content.assign(pool, start, kFileSize);
      // With 200 files in a directory the condition holds for f = 0 and f = 100, so each directory
      // has two hits, file10000.txt and file10100.txt. The replacement is as long as what it
      // overwrites, so the file size stays the same.
      if (index % kHitEvery == 0) {
        // Near the end, so that both sides read nearly the whole file.
        content.replace(content.size() - 200, sizeof kWord - 1, kWord);
      }
      writeFile(dir + "/file" + std::to_string(10000 + f) + ".txt", content.data(),
                content.size());
    }
  }
  for (int i = 0; i < kListEntries; ++i) {
    const std::string name = t.list_dir + "/Entry-" + std::to_string(i) + (i % 10 == 0 ? "" : ".dat");
    // Every tenth entry is a directory without an extension, which gives 1,000 directories and
    // 9,000 one-byte files in the listing.
    if (i % 10 == 0) {
      mkdir(name.c_str(), 0755);
    } else {
      writeFile(name, "x", 1);
    }
  }
  const std::string block(kCopyFileSize, 'c');
  for (int d = 0; d < kCopyDirs; ++d) {
    // Creating the first subdirectory also creates copy_src itself. copy_dst is not created here,
    // since each copy benchmark starts without it.
    const std::string dir = t.copy_src + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kCopyFilesPerDir; ++f) {
      writeFile(dir + "/f" + std::to_string(f), block.data(), block.size());
    }
  }
  return true;
}

// Runs a tool with its output in a file (grep takes a shortcut when its
// output is /dev/null); killed after two minutes.
bool runTool(std::vector<std::string> argv, const std::string& locale) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, trees().out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // An inherited LC_ALL is dropped so that the entry added after the loop is the only one and
    // decides the tool's locale.
    if (std::string(*e).rfind("LC_ALL=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("LC_ALL=" + locale);
  // These arrays point into the strings of argv and env_text, so neither vector may change from
  // here until the spawn. Both need the closing null pointer that marks their end.
  std::vector<char*> args, env;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up in PATH and returns an error number directly instead of setting errno, so
  // any nonzero value means that no child was started.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // waitpid returns 0 while the child still runs. Any normal exit counts as having run, whatever
    // its exit code; death by a signal gives false.
    if (done == pid) return WIFEXITED(status);
    if (std::chrono::steady_clock::now() > deadline) {
      // The second waitpid blocks until the killed child is reaped, so no zombie is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    // The poll interval is part of the tool's measured time: an exit just after a check is noticed
    // about 200 microseconds later, which is small beside runs of several milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void BM_ContentSearch(benchmark::State& state) {
  const nlohmann::json args = {{"path", trees().search_root}, {"query", "quokkaZEBRA"},
                               {"content", true}};
  size_t hits = 0;
  for (auto _ : state) {
    vorlix::Result<std::string> out = vorlix::files::searchFiles(args);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    // Parsing the result to count matches happens inside the timed loop, so its cost belongs to
    // the search figure. The counter shows the last round's number.
    hits = nlohmann::json::parse(*out)["matches"].size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void grepBench(benchmark::State& state, const char* locale) {
  for (auto _ : state) {
    if (!runTool({"grep", "-rliF", "quokkaZEBRA", trees().search_root}, locale)) {
      state.SkipWithError("grep did not run");
      return;
    }
  }
  std::error_code ec;
  // runTool truncates the output file at each start, so this is the size of the last round's
  // output only. It shows that grep really listed something.
  const std::string listed = std::to_string(std::filesystem::file_size(trees().out_file, ec));
  state.SetLabel("output bytes " + listed);
}
void BM_GrepUTF8(benchmark::State& state) { grepBench(state, "C.UTF-8"); }
void BM_GrepC(benchmark::State& state) { grepBench(state, "C"); }

void BM_ListFiles(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    vorlix::Result<std::string> out = vorlix::files::listFiles(trees().list_dir);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The listing as the server receives it: the handler and the notification around it.
void BM_ListFilesPayload(benchmark::State& state) {
  for (auto _ : state) {
    // Building the operation and its JSON arguments is timed too, as is turning the result into
    // the message. Compare with BM_ListFiles to see what these layers add.
    vorlix::files::FileOperation op;
    op.Op = "list";
    op.Args = std::make_shared<const nlohmann::json>(nlohmann::json{{"path", trees().list_dir}});
    vorlix::Result<std::string> body =
        vorlix::files::fileResultPayload(vorlix::files::runFileOperation(op));
    // Nothing reads the payload, so this keeps the compiler from treating the result as unused
    // work.
    benchmark::DoNotOptimize(body);
  }
}

void BM_LsLa(benchmark::State& state) {
  for (auto _ : state) {
    if (!runTool({"ls", "-la", trees().list_dir}, "C.UTF-8")) {
      state.SkipWithError("ls did not run");
      return;
    }
  }
}

// Each round copies into a fresh destination (its removal is not timed), or
// over the copy the round before made.
template <typename CopyOnce>
void copyBench(benchmark::State& state, bool fresh, CopyOnce copy_once) {
  std::error_code ec;
  std::filesystem::remove_all(trees().copy_dst, ec);
  // Without fresh, an untimed first copy fills the destination, so that even the first timed round
  // replaces existing files. copy_once reports its own error to state, which is why a plain return
  // is enough here.
  if (!fresh && !copy_once()) return;
  for (auto _ : state) {
    if (!copy_once()) return;
    if (fresh) {
      state.PauseTiming();
      std::filesystem::remove_all(trees().copy_dst, ec);
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(trees().copy_dst, ec);
  // One round is 20 * 100 * 16,384 = 32,768,000 bytes; multiplied by the rounds, this lets the
  // library print a throughput.
  state.SetBytesProcessed(state.iterations() * kCopyDirs * kCopyFilesPerDir *
                          static_cast<int64_t>(kCopyFileSize));
}

void copyTree(benchmark::State& state, bool fresh) {
  copyBench(state, fresh, [&] {
    vorlix::Result<std::string> out = vorlix::files::copyPath(trees().copy_src, trees().copy_dst);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    return out.ok();
  });
}

// -T: onto the destination itself, not into a directory inside it.
void cpR(benchmark::State& state, bool fresh) {
  copyBench(state, fresh, [&] {
    const bool ran = runTool(
        {"cp", "-rT", "--preserve=mode,timestamps", trees().copy_src, trees().copy_dst}, "C");
    if (!ran) state.SkipWithError("cp did not run");
    return ran;
  });
}

void BM_CopyTree(benchmark::State& state) { copyTree(state, true); }
void BM_CpR(benchmark::State& state) { cpR(state, true); }
void BM_CopyTreeOverCopy(benchmark::State& state) { copyTree(state, false); }
void BM_CpROverCopy(benchmark::State& state) { cpR(state, false); }

// Real time is needed because the tools work in child processes, whose CPU time is not this
// process's own. All the benchmarks use the same unit, so their stored times can be divided
// directly.
BENCHMARK(BM_ContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GrepUTF8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GrepC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ListFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ListFilesPayload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LsLa)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CopyTreeOverCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CpROverCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Failed runs and aggregates such as means are left out. With repetitions, the last one
      // overwrites the earlier times.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // function_name is the bare name without suffixes for minimum time or real time, so it
        // equals the strings used in PrintRatios.
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    // The base class prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    ratio("content search / grep -rliF (C.UTF-8)", "BM_ContentSearch", "BM_GrepUTF8");
    ratio("content search / grep -rliF (C)", "BM_ContentSearch", "BM_GrepC");
    ratio("listFiles / ls -la", "BM_ListFiles", "BM_LsLa");
    ratio("list operation with its result message / ls -la", "BM_ListFilesPayload", "BM_LsLa");
    ratio("copy of a tree / cp -r --preserve=mode,timestamps", "BM_CopyTree", "BM_CpR");
    ratio("copy of a tree over its copy / cp -r --preserve=mode,timestamps", "BM_CopyTreeOverCopy",
          "BM_CpROverCopy");
  }

 private:
  void ratio(const char* label, const char* ours, const char* theirs) const {
    auto a = times_.find(ours), b = times_.find(theirs);
    // A filter on the command line or a failed run can leave one side without a time; that ratio
    // is then skipped. With both present, 12 ms against 48 ms prints 0.25.
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: %.2f\n", label, a->second / b->second);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows, so what remains is a mistake. Checking before
  // generate() avoids building 500 MB for nothing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto started = std::chrono::steady_clock::now();
  if (!generate()) {
    std::fprintf(stderr, "could not create the benchmark trees\n");
    return 1;
  }
  std::printf("generated %d files of %zu bytes and a directory of %d entries in %.1f s\n",
              kDirs * kFilesPerDir, kFileSize, kListEntries,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatios();
  std::error_code ec;
  std::filesystem::remove_all(trees().root, ec);
  return 0;
}
