// A shell running on a pseudo-terminal, and how one is chosen and started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vorlix::terminal {

// A running shell. Read, Write and Resize may be called from different
// threads at once; Close from any thread, once or more.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Ends the shell's process group and reaps the shell. Read and Write fail
  // from then on.
  virtual Error Close() = 0;
  // Output of the terminal; blocks until some is there. Fails once the shell
  // and everything holding its terminal have gone, or after Close.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual Error Resize(int64_t cols, int64_t rows) = 0;
  // Blocks until the shell has ended; its failure when it did not exit
  // with a status.
  virtual Error Wait() = 0;
  // Input for the shell; blocks while the terminal takes nothing (see
  // kWriteStall).
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// A write that makes no progress for this long fails. Only a program that
// leaves a full input queue unread for so long meets it; without the limit a
// closing session could wait on it for ever.
inline constexpr std::chrono::seconds kWriteStall{10};

// How a program is started: the file to run, its argument list and its whole
// environment.
struct processSpec {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// The shell on the controlling side of a pseudo-terminal.
class unixTerminal final : public Terminal {
 public:
  // Takes the pseudo-terminal's controlling side and the started shell
  // (process id; 0 when none). `tty` may be invalid: Read, Write and Resize
  // then fail with "tty is nil".
  unixTerminal(UniqueFd tty, pid_t pid);
  // Releases the pseudo-terminal; a shell still unreaped is killed with its
  // group and reaped.
  ~unixTerminal() override;

  Error Close() override;
  Result<size_t> Read(char* buffer, size_t size) override;
  Error Resize(int64_t cols, int64_t rows) override;
  Error Wait() override;
  Result<size_t> Write(std::string_view data) override;

  pid_t pid() const { return pid_; }

 private:
  // The shell's wait status once it has ended within `timeout` (none: no
  // limit); the first caller that sees the end reaps it.
  std::optional<int> waitFor(std::optional<std::chrono::milliseconds> timeout);
  // Makes blocked and later reads and writes fail.
  void wake();
  // Waits until the tty is ready for `events` or wake() was called.
  Error pollTty(short events, int timeout_ms);

  UniqueFd tty_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::atomic<bool> woken_{false};
  const pid_t pid_;
  std::mutex wait_mu_;   // one reaper at a time
  bool reaped_ = false;  // guarded by wait_mu_
  int status_ = 0;       // guarded by wait_mu_
};

// The shell that was chosen and the terminal it runs on.
struct terminalImpl {
  std::string shell;
  std::string workingDir;  // never set: the shell starts where the agent runs
  std::shared_ptr<Terminal> term;
};

// Chooses the shell (the login shell of the /etc/passwd line naming $HOME,
// else zsh, bash or sh from PATH) and starts it behind the login-message
// prelude on a new 24x80 pseudo-terminal.
Result<terminalImpl> newTerminalImpl();

// The start of `shell` behind the prelude that shows the login messages:
// /bin/sh -c SCRIPT vorlix-motd SHELL, with the agent's environment and the
// terminal's TERM, LANG and LC_ALL.
processSpec buildMotdShellCommand(const std::string& shell);

// The shell field of the first line of `passwd` that mentions `home` and has
// a non-empty seventh field; empty when none does.
std::string shellFromPasswd(std::string_view passwd, std::string_view home);

// Where `name` runs from: a name with a slash is checked as it is, a bare
// name through PATH. Empty when it is not an executable file.
std::string lookPath(const std::string& name);

// Asks the shell to end by keystrokes: interrupts, end of input, "exit".
void gracefulShutdown(Terminal& term);
// gracefulShutdown, then Close.
Error gracefulClose(Terminal& term);

}  // namespace vorlix::terminal
