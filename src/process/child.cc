#include "process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vorlix::process {
namespace {

struct CStrings {
  explicit CStrings(const std::vector<std::string>& list) {
    for (const std::string& s : list) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

// A descriptor on 0..2 would be overwritten by the child's own dup2 steps
// before its turn came (a host that runs with a standard stream closed).
Result<UniqueFd> aboveStdio(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error::FromErrno(errno, "fcntl");
  return UniqueFd(moved);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

Result<pid_t> spawnPiped(const ChildSpec& spec, std::string_view what) {
  const Stdio streams[3] = {spec.in, spec.out, spec.err};
  UniqueFd moved[3];
  int fds[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (streams[i].kind != Stdio::Kind::kFd) continue;
    fds[i] = streams[i].fd;
    if (fds[i] <= STDERR_FILENO) {
      Result<UniqueFd> copy = aboveStdio(fds[i]);
      if (!copy.ok()) return copy.error();
      moved[i] = std::move(*copy);
      fds[i] = moved[i].get();
    }
  }
  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) ::posix_spawn_file_actions_adddup2(&setup.actions, fds[i], i);
  }
  for (int i = 0; i < 3; ++i) {
    if (streams[i].kind == Stdio::Kind::kDevNull) {
      ::posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                         i == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else if (streams[i].kind == Stdio::Kind::kSameAsStdout && i != STDOUT_FILENO) {
      ::posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, i);
    }
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // A host that ignores SIGPIPE or blocks signals must not pass that on.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr, &empty);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  CStrings argv(spec.argv);
  std::optional<CStrings> env;
  if (spec.env) env.emplace(*spec.env);
  char** envp = env ? env->pointers.data() : environ;
  pid_t pid = 0;
  int rc = spec.path.empty()
               ? ::posix_spawnp(&pid, argv.pointers[0], &setup.actions, &setup.attr,
                                argv.pointers.data(), envp)
               : ::posix_spawn(&pid, spec.path.c_str(), &setup.actions, &setup.attr,
                               argv.pointers.data(), envp);
  if (rc != 0) return Error::FromErrno(rc, what);
  return pid;
}

// A controlling terminal needs setsid and TIOCSCTTY in the child, which
// posix_spawn cannot do: fork, with everything made beforehand.
Result<pid_t> forkOnTerminal(const ChildSpec& spec, std::string_view what) {
  // No search through PATH after fork: it is not safe there.
  if (spec.path.empty()) return Error::FromErrno(ENOENT, what);
  UniqueFd moved_terminal;
  int terminal = spec.controlling_terminal;
  if (terminal <= STDERR_FILENO) {
    Result<UniqueFd> copy = aboveStdio(terminal);
    if (!copy.ok()) return copy.error();
    moved_terminal = std::move(*copy);
    terminal = moved_terminal.get();
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);
  if (report_write.get() <= STDERR_FILENO) {
    Result<UniqueFd> copy = aboveStdio(report_write.get());
    if (!copy.ok()) return copy.error();
    report_write = std::move(*copy);
  }

  CStrings argv(spec.argv);
  std::optional<CStrings> env;
  if (spec.env) env.emplace(*spec.env);
  char** envp = env ? env->pointers.data() : environ;
  const char* path = spec.path.c_str();
  const int report_fd = report_write.get();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : 1 << 16;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);

  pid_t pid = ::fork();
  if (pid < 0) return Error::FromErrno(errno, what);
  if (pid == 0) {
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) ::sigaction(signo, &default_action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    int err = 0;
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
        ::dup2(terminal, STDIN_FILENO) < 0 || ::dup2(terminal, STDOUT_FILENO) < 0 ||
        ::dup2(terminal, STDERR_FILENO) < 0) {
      err = errno;
    }
    if (err == 0) {
      bool below_closed =
          report_fd == STDERR_FILENO + 1 || ::close_range(STDERR_FILENO + 1, report_fd - 1, 0) == 0;
      if (!below_closed || ::close_range(report_fd + 1, ~0U, 0) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < fd_limit; ++fd) {
          if (fd != report_fd) ::close(fd);
        }
      }
      ::execve(path, argv.pointers.data(), envp);
      err = errno;
    }
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }

  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    Reap(pid);
    return Error::FromErrno(child_errno, what);
  }
  return pid;
}

}  // namespace

Result<pid_t> StartChild(const ChildSpec& spec, std::string_view what) {
  if (spec.argv.empty()) return Error::New("no program to run");
  if (spec.controlling_terminal >= 0) return forkOnTerminal(spec, what);
  return spawnPiped(spec, what);
}

UniqueFd OpenPidfd(pid_t pid) {
  // Through syscall(), as the C library's declaration lacks C linkage.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

int Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
  }
}

}  // namespace vorlix::process
