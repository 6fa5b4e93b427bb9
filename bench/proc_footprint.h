// The agent program's footprint as /proc shows it: descriptors, threads,
// children and resident memory, for the benchmarks that run it as a child.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorlix::bench {

struct Footprint {
  long fds = 0;
  long threads = 0;
  long children = 0;
  long rss_kib = 0;
};

inline long countEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The parent pid and name of a process, from /proc/<pid>/stat.
inline bool statOf(const std::filesystem::path& proc, long& ppid, std::string& name) {
  std::ifstream in(proc / "stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  return static_cast<bool>(rest >> state >> ppid);
}

inline Footprint footprintOf(pid_t pid) {
  Footprint f;
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  f.fds = countEntries(proc / "fd");
  f.threads = countEntries(proc / "task");
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    long ppid = 0;
    std::string name;
    if (statOf(it->path(), ppid, name) && ppid == pid) ++f.children;
  }
  return f;
}

// The child of this process named vorlix-agent; -1 when there is none.
inline pid_t findAgent() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    long ppid = 0;
    std::string name;
    if (statOf(it->path(), ppid, name) && ppid == ::getpid() && name == "vorlix-agent") {
      return static_cast<pid_t>(std::stol(it->path().filename().string()));
    }
  }
  return -1;
}

}  // namespace vorlix::bench
