// A program run as a child for end-to-end tests: its standard output and
// error are collected, tests wait on what it printed, and it is killed if
// the test ends before it does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/private_etc.h"

extern char** environ;

namespace vorlix::testing {

// The agent program reporting to a dashboard as the end-to-end tests run
// it: a report every second, quick reconnects, no release checks.
inline std::vector<std::string> AgentArgs(const std::string& program, const std::string& endpoint,
                                          const std::string& token,
                                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {program, "--endpoint", endpoint, "--token", token,
                                   "--disable-auto-update", "--interval", "1",
                                   "--reconnect-interval", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// `env` plus blanks for the settings of whoever runs the tests, which the
// agent must not pick up.
inline std::vector<std::string> CleanAgentEnv(std::vector<std::string> env = {}) {
  env.insert(env.end(), {"AGENT_CONFIG_FILE=", "http_proxy=", "https_proxy=", "HTTP_PROXY=",
                         "HTTPS_PROXY="});
  return env;
}

class AgentProcess {
 public:
  // Starts `argv[0]` with `argv`, the test's environment plus `env`
  // ("NAME=value" entries, which win over inherited ones; of entries with
  // the same name the first wins).
  AgentProcess(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    argv = withPrivateEtc(std::move(argv));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // Nothing leaves the machine unless a test asks for it: documentation
    // addresses instead of asking public echo services, no release checks.
    env.insert(env.end(), {"AGENT_CUSTOM_IPV4=192.0.2.1", "AGENT_CUSTOM_IPV6=2001:db8::1",
                           "AGENT_DISABLE_AUTO_UPDATE=true"});
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const std::string& mine : env) overridden |= mine.rfind(name + "=", 0) == 0;
      if (!overridden) environment.push_back(entry);
    }
    // Of repeated names the first entry counts.
    for (size_t i = 0; i < env.size(); ++i) {
      const std::string name = env[i].substr(0, env[i].find('=') + 1);
      bool earlier = false;
      for (size_t j = 0; j < i; ++j) earlier |= env[j].rfind(name, 0) == 0;
      if (!earlier) environment.push_back(env[i]);
    }
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { readOutput(); });
  }

  ~AgentProcess() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) close(read_fd_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signo) {
    if (pid_ > 0) kill(pid_, signo);
  }

  std::string output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }

  // True once `text` appeared `count` times in the output.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return occurrences(text) >= count; });
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    return occurrences(text);
  }

  // The exit status (128 + signal for a signal), or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (done < 0) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  // An agent running as root writes /etc (the remote-control warning in
  // /etc/motd); tests running side by side must neither see nor touch the
  // machine's, so the agent gets a copy of its own in a private mount
  // namespace. Programs a test wrapped itself (unshare) are left alone.
  std::vector<std::string> withPrivateEtc(std::vector<std::string> argv) {
    if (geteuid() != 0 || argv.empty() || argv[0].ends_with("/unshare") || argv[0] == "unshare") {
      return argv;
    }
    etc_ = std::make_unique<PrivateEtc>();
    return etc_->why_not().empty() ? etc_->Wrap(std::move(argv)) : argv;
  }

  int occurrences(const std::string& text) const {
    int n = 0;
    for (size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }
  void readOutput() {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(read_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      output_.append(buffer, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;  // guarded by mu_
  std::optional<int> exit_code_;
  std::unique_ptr<PrivateEtc> etc_;  // outlives the process
};

}  // namespace vorlix::testing
