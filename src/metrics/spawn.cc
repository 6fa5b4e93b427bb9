#include "metrics/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/format.h"
#include "common/unique_fd.h"

extern char** environ;

namespace vorlix::monitoring {
namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Reaps the child, killing it once the deadline has passed.
int reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  bool killed = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (r != 0) continue;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    } else {
      ::poll(nullptr, 0, std::min(msUntil(deadline), 5));
    }
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::string> runCaptured(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env,
                                const CaptureLimits& limits) {
  if (argv.empty()) return Error::New("no program to run");
  const std::string& program = argv[0];
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnSetup setup;
  // The pipe first: if it took fd 0 or 2, the /dev/null opens replace it afterwards.
  ::posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (limits.combine_stderr) {
    ::posix_spawn_file_actions_adddup2(&setup.actions_, STDOUT_FILENO, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A host that ignores SIGPIPE or blocks signals must not pass that on.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      size_t eq = extra.find('=');
      if (eq != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, eq + 1))) {
        replaced = true;
      }
    }
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& extra : extra_env) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc =
      ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, args.data(), env.data());
  if (rc != 0) return Error::FromErrno(rc, "run " + program);
  write_end.reset();

  const Clock::time_point deadline = Clock::now() + limits.deadline;
  std::string output;
  char buffer[4096];
  bool timed_out = false;
  while (output.size() < limits.max_output) {
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if (ready < 0) break;
    ssize_t n =
        ::read(read_end.get(), buffer, std::min(sizeof(buffer), limits.max_output - output.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  read_end.reset();
  int status = reap(pid, timed_out ? Clock::now() : deadline);
  if (timed_out) return Errorf("run %s: timed out", program);
  if (status < 0) return Error::New("run " + program + ": child lost");
  if (!WIFEXITED(status)) return Errorf("run %s: killed by signal %d", program, WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) {
    return Errorf("run %s: exit status %d", program, WEXITSTATUS(status));
  }
  return output;
}

}  // namespace vorlix::monitoring
