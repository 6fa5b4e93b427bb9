#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "common/format.h"
#include "common/log.h"
#include "common/path_lookup.h"
#include "common/whole_file.h"
#include "process/child.h"
#include "remote/terminal/terminal.h"

extern char** environ;

namespace vorlix::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTermGrace{5000};
constexpr size_t kPasswdLimit = 16u << 20;
constexpr const char* kPreludeScript =
    "for f in /etc/update-motd.d/*; do [ -e \"$f\" ] && [ -x \"$f\" ] && \"$f\"; done; "
    "[ -r /etc/motd ] && cat /etc/motd; exec \"$1\"";

// How a wait status reads in error texts: "exit status 1", "signal: killed".
std::string statusText(int status) {
  if (WIFEXITED(status)) return Format("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return Format("wait status %d", status);
}

// Starts `spec` as the leader of a new session on a new pseudo-terminal of
// 24 rows and 80 columns.
Result<std::shared_ptr<unixTerminal>> startOnPty(const processSpec& spec) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return Error::FromErrno(errno, "open /dev/ptmx");
  if (::grantpt(master.get()) != 0) return Error::FromErrno(errno, "grantpt");
  if (::unlockpt(master.get()) != 0) return Error::FromErrno(errno, "unlockpt");
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return Error::FromErrno(rc, "ptsname");
  }
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return Error::FromErrno(errno, Format("open %s", name));
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0)
    return Error::FromErrno(errno, "set window size");

  process::ChildSpec child;
  child.argv = spec.argv;
  child.path = spec.path;
  child.env = spec.env;
  child.controlling_terminal = slave.get();
  Result<pid_t> started = process::StartChild(child, "fork/exec " + spec.path);
  if (!started.ok()) return started.error();
  const pid_t pid = *started;
  slave.reset();

  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    Error err = Error::FromErrno(errno, "fcntl");
    unixTerminal discard(std::move(master), pid);  // kills and reaps
    return err;
  }
  return std::make_shared<unixTerminal>(std::move(master), pid);
}

std::vector<std::string> shellEnvironment() {
  static constexpr std::string_view kOwn[] = {"TERM=", "LANG=", "LC_ALL="};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool ours = std::any_of(std::begin(kOwn), std::end(kOwn),
                            [&](std::string_view name) { return entry.starts_with(name); });
    if (!ours) env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("LANG=C.UTF-8");
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

}  // namespace

// ---- unixTerminal

unixTerminal::unixTerminal(UniqueFd tty, pid_t pid) : tty_(std::move(tty)), pid_(pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
}

unixTerminal::~unixTerminal() {
  if (pid_ <= 0) return;
  bool reaped;
  {
    std::lock_guard<std::mutex> lock(wait_mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)waitFor(std::nullopt);
  }
}

void unixTerminal::wake() {
  woken_.store(true);
  if (!wake_write_.valid()) return;
  char byte = 1;
  ssize_t ignored = ::write(wake_write_.get(), &byte, 1);  // never read: stays readable
  (void)ignored;
}

Error unixTerminal::pollTty(short events, int timeout_ms) {
  if (woken_.load()) return Error::New("terminal closed");
  pollfd fds[2] = {{tty_.get(), events, 0}, {wake_read_.get(), POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::FromErrno(errno, "poll");
    if (fds[1].revents != 0) return Error::New("terminal closed");
    if (ready == 0) return Error::New("timed out");
    return Error();
  }
}

Result<size_t> unixTerminal::Read(char* buffer, size_t size) {
  if (!tty_.valid()) return Error::New("tty is nil");
  for (;;) {
    VORLIX_RETURN_IF_ERROR(pollTty(POLLIN, -1));
    ssize_t n = ::read(tty_.get(), buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error::New("read: end of file");
    if (errno == EINTR || errno == EAGAIN) continue;
    return Error::FromErrno(errno, "read");
  }
}

Result<size_t> unixTerminal::Write(std::string_view data) {
  if (!tty_.valid()) return Error::New("tty is nil");
  if (woken_.load()) return Error::New("write: terminal closed");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(tty_.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::FromErrno(errno, "write");
    int stall_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(kWriteStall).count());
    if (Error err = pollTty(POLLOUT, stall_ms); !err.ok()) return Error::Wrap("write", err);
  }
  return done;
}

Error unixTerminal::Resize(int64_t cols, int64_t rows) {
  if (!tty_.valid()) return Error::New("tty is nil");
  if (cols < 0 || rows < 0 || cols > 0xffff || rows > 0xffff) {
    return Errorf("window size %dx%d out of range", cols, rows);
  }
  winsize size{};
  size.ws_col = static_cast<unsigned short>(cols);
  size.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(tty_.get(), TIOCSWINSZ, &size) != 0)
    return Error::FromErrno(errno, "set window size");
  return Error();
}

std::optional<int> unixTerminal::waitFor(std::optional<milliseconds> timeout) {
  std::lock_guard<std::mutex> lock(wait_mu_);
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  milliseconds pause{1};
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // A host that ignores SIGCHLD has the kernel reap for it: the shell is gone.
      reaped_ = true;
      status_ = 0;
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min({pause, left + milliseconds(1)}));
    pause = std::min(pause * 2, milliseconds(20));
  }
  return status_;
}

Error unixTerminal::Wait() {
  if (pid_ <= 0) return Error::New("terminal process is already nil or not started");
  int status = *waitFor(std::nullopt);
  if (!WIFEXITED(status)) return Error::New(statusText(status));
  return Error();
}

Error unixTerminal::Close() {
  if (pid_ <= 0) return Error::New("terminal process is already nil or not started");
  {
    // Once reaped, the number may belong to somebody else: no signals.
    std::lock_guard<std::mutex> lock(wait_mu_);
    if (reaped_) {
      wake();
      return Error::New("terminal process has already exited");
    }
  }
  pid_t pgid = ::getpgid(pid_);
  if (pgid < 0) {
    Error err = Error::FromErrno(errno, "getpgid");
    log::Printf("Failed to get process group ID for PID %d: %v. Using PID as PGID.\n", pid_, err);
    pgid = pid_;
  }
  log::Printf("Sending SIGTERM to process group %d...\n", pgid);
  ::kill(-pgid, SIGTERM);
  std::optional<int> status = waitFor(kTermGrace);
  if (status) {
    wake();
    if (!WIFEXITED(*status)) {
      return Errorf("process group did not exit gracefully: %v", statusText(*status));
    }
    return Error();
  }
  ::kill(-pgid, SIGKILL);
  status = waitFor(std::nullopt);
  wake();
  if (!WIFEXITED(*status)) {
    std::string text = statusText(*status);
    log::Printf("Failed to kill process group %d after SIGKILL: %v\n", pgid, text);
    return Errorf("failed to kill process group %d: %v", pgid, text);
  }
  return Error();
}

// ---- choosing and starting the shell

std::string shellFromPasswd(std::string_view passwd, std::string_view home) {
  size_t start = 0;
  while (start <= passwd.size()) {
    size_t end = passwd.find('\n', start);
    if (end == std::string_view::npos) end = passwd.size();
    std::string_view line = passwd.substr(start, end - start);
    start = end + 1;
    if (line.find(home) == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
      size_t colon = line.find(':', at);
      fields.push_back(line.substr(at, colon == std::string_view::npos ? colon : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (fields.size() >= 7 && !fields[6].empty()) return std::string(fields[6]);
  }
  return "";
}

std::string lookPath(const std::string& name) {
  return LookPath(name, ExecCheck::kAnyExecuteBit).value_or("");
}

processSpec buildMotdShellCommand(const std::string& shell) {
  return {"/bin/sh", {"/bin/sh", "-c", kPreludeScript, "vorlix-motd", shell}, shellEnvironment()};
}

Result<terminalImpl> newTerminalImpl() {
  std::string shell;
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    log::Printf("Error getting user home directory: %v\n", Error::New("$HOME is not defined"));
  } else {
    Result<std::string> passwd = ReadFileBounded("/etc/passwd", kPasswdLimit);
    if (!passwd.ok()) {
      log::Printf("Error reading /etc/passwd: %v\n", passwd.error());
    } else {
      shell = shellFromPasswd(*passwd, home);
    }
  }
  if (!shell.empty() && lookPath(shell).empty()) {
    log::Printf("Shell '%s' from /etc/passwd not found in PATH, falling back.\n", shell);
    shell.clear();
  }
  if (shell.empty()) {
    log::Println("Shell not found or invalid, trying default shells.");
    const std::vector<std::string> defaults = {"zsh", "bash", "sh"};
    for (const std::string& candidate : defaults) {
      if (!lookPath(candidate).empty()) {
        shell = candidate;
        log::Printf("Using default shell: %s\n", shell);
        break;
      }
    }
    if (shell.empty()) return Errorf("no supported shell found among %v", defaults);
  }

  Result<std::shared_ptr<unixTerminal>> term = startOnPty(buildMotdShellCommand(shell));
  if (!term.ok()) {
    processSpec plain{lookPath(shell), {shell}, shellEnvironment()};
    term = startOnPty(plain);
    if (!term.ok()) {
      return Errorf("failed to start pty with argv0 prelude and plain shell: %v", term.error());
    }
  }
  return terminalImpl{shell, "", std::move(*term)};
}

// ---- ending

void gracefulShutdown(Terminal& term) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 3; ++i) {
    if (!term.Write("\x03").ok()) return;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  (void)term.Write("\x04");
  std::this_thread::sleep_for(100ms);
  (void)term.Write("exit\n");
  std::this_thread::sleep_for(100ms);
}

Error gracefulClose(Terminal& term) {
  gracefulShutdown(term);
  return term.Close();
}

}  // namespace vorlix::terminal
