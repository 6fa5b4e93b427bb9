// A throwaway directory tree for the file-operation tests, and small
// readers of what the operations return.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorlix::files::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    ::chmod(root_.c_str(), 0755);  // readable by an unprivileged child too
  }
  ~TempTree() {
    std::error_code ec;
    // Make everything removable again, whatever a test did to the modes.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  std::string Write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    const std::string p = path(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Mkdir(const std::string& relative, mode_t mode = 0755) {
    const std::string p = path(relative);
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Symlink(const std::string& target, const std::string& relative) {
    const std::string p = path(relative);
    if (::symlink(target.c_str(), p.c_str()) != 0) return "";
    return p;
  }

 private:
  std::string root_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

// The parsed JSON of a handler's result; a failed result fails the test.
template <typename R>
nlohmann::json Parsed(const R& result) {
  if (!result.ok()) return nlohmann::json("error: " + result.error().message());
  return nlohmann::json::parse(*result);
}

template <typename R>
std::string ErrorText(const R& result) {
  return result.ok() ? std::string("(succeeded)") : result.error().message();
}

// Runs `body` in a child without root's right to read everything; returns
// what it wrote to the pipe.
inline std::string asUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string out = body();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace vorlix::files::testing
