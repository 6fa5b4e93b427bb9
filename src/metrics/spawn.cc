/*
 * Runs a program with its output on a pipe, collects that output up to a limit, then reaps the
 * child and turns its exit status into a result. One deadline covers both reading and waiting for
 * the exit. Once the child has started, every path goes through reap(), so no zombie is left
 * behind.
 */
#include "metrics/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/format.h"
#include "common/unique_fd.h"
#include "process/child.h"

extern char** environ;

namespace vorlix::monitoring {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left, in the form poll() takes. Zero once the deadline has passed, since a negative
// value would make poll() wait forever; capped so that it fits an int.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Reaps the child, killing it once the deadline has passed. The pidfd
// wakes us the moment it ends; without one the end is polled for.
int reap(pid_t pid, Clock::time_point deadline) {
  const UniqueFd exited = process::OpenPidfd(pid);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    // Only an interrupted waitpid() gets here with r not zero; zero means the child is still
    // running.
    if (r != 0) continue;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      return process::Reap(pid);
    }
    if (exited.valid()) {
      pollfd p{exited.get(), POLLIN, 0};
      ::poll(&p, 1, msUntil(deadline));
    } else {
      ::poll(nullptr, 0, std::min(msUntil(deadline), 5));
    }
  }
}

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

  process::ChildSpec spec;
  spec.argv = argv;
  spec.out = process::Stdio::Fd(write_end.get());
  if (limits.combine_stderr) spec.err = process::Stdio::SameAsStdout();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      size_t eq = extra.find('=');
      // The comparison includes the "=": an extra "LANG=C" drops "LANG=de" but keeps
      // "LANGUAGE=de".
      if (eq != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, eq + 1))) {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  spec.env = std::move(env);

  Result<pid_t> started = process::StartChild(spec, "run " + program);
  if (!started.ok()) return started.error();
  const pid_t pid = *started;
  // While this process holds a write end, the pipe never reports end of file, even after the child
  // has exited.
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
    // Asking for no more than the room left keeps the output from growing past max_output.
    ssize_t n =
        ::read(read_end.get(), buffer, std::min(sizeof(buffer), limits.max_output - output.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  // Closed before the wait: a child still writing then gets EPIPE or SIGPIPE instead of blocking
  // on a full pipe until the deadline.
  read_end.reset();
  // After a timeout the deadline is now, so reap() checks once and then kills. Otherwise a child
  // that closed its output but runs on has the remaining time to exit.
  int status = reap(pid, timed_out ? Clock::now() : deadline);
  // Tested before the status, so a timeout is reported as such and not as the SIGKILL it led to.
  if (timed_out) return Errorf("run %s: timed out", program);
  if (status < 0) return Error::New("run " + program + ": child lost");
  if (!WIFEXITED(status)) return Errorf("run %s: killed by signal %d", program, WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) {
    return Errorf("run %s: exit status %d", program, WEXITSTATUS(status));
  }
  return output;
}

}  // namespace vorlix::monitoring
