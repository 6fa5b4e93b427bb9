#include "remote/exec/task.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/format.h"
#include "common/log.h"
#include "common/sigpipe_block.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "link/rpc/jsonrpc.h"
#include "link/session/post.h"

extern char** environ;

namespace vorlix::server {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Without a pidfd the end of the shell is polled for while its script is fed.
constexpr int kExitCheckMillis = 100;

// True for a code point that counts as white space around a command
// (ASCII space and controls, NEL, NBSP and the Unicode space separators).
bool isSpaceRune(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at `at`; an invalid one is reported as 0xFFFD
// (which is not white space), one byte long.
uint32_t decodeRune(std::string_view text, size_t& at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t len = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  if (len == 0 || at + len > text.size()) {
    ++at;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  uint32_t c = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  at += len;
  return c;
}

bool blankCommand(std::string_view command) {
  for (size_t at = 0; at < command.size();) {
    if (!isSpaceRune(decodeRune(command, at))) return false;
  }
  return true;
}

// The child's dup2 steps would clobber each other if one of our ends sat on
// a standard descriptor (a host that runs with one of them closed).
Error moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return Error();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error::FromErrno(errno, "fcntl");
  fd.reset(moved);
  return Error();
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  VORLIX_RETURN_IF_ERROR(moveAboveStdio(p.read));
  VORLIX_RETURN_IF_ERROR(moveAboveStdio(p.write));
  return p;
}

// Only our end: the child's end is another open file and stays blocking.
Error setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::FromErrno(errno, "fcntl");
  }
  return Error();
}

// Keeps the first `limit` bytes of a stream and counts the rest.
struct Capture {
  explicit Capture(size_t limit) : limit(limit) {}
  void Add(const char* data, size_t n) {
    size_t keep = std::min(n, limit - std::min(limit, text.size()));
    text.append(data, keep);
    dropped += n - keep;
  }
  size_t limit;
  std::string text;
  uint64_t dropped = 0;
};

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

Result<pid_t> spawnShell(const TaskCommand& command, int in, int out, int err) {
  if (command.argv.empty()) return Error::New("no program to run");
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, in, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err, STDERR_FILENO);
  // Also whatever the host process left open without close-on-exec.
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

  std::vector<char*> args;
  for (const std::string& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return Error::FromErrno(rc, "start " + command.argv[0]);
  return pid;
}

bool childExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Feeds the script and collects both streams until the shell has ended and
// both streams are at their end, as a shell whose background jobs keep the
// streams open is still running for the server. The shell is always reaped.
// Returns a start, I/O or wait failure; `status` is the wait status.
Error runShell(const TaskCommand& command, Capture& out, Capture& err, int& status) {
  Result<Pipe> in_pipe = makePipe();
  if (!in_pipe.ok()) return in_pipe.error();
  Result<Pipe> out_pipe = makePipe();
  if (!out_pipe.ok()) return out_pipe.error();
  Result<Pipe> err_pipe = makePipe();
  if (!err_pipe.ok()) return err_pipe.error();
  for (int fd : {in_pipe->write.get(), out_pipe->read.get(), err_pipe->read.get()}) {
    VORLIX_RETURN_IF_ERROR(setNonBlocking(fd));
  }

  // A shell may end before it has read its whole script.
  SigpipeBlock sigpipe;
  Result<pid_t> pid =
      spawnShell(command, in_pipe->read.get(), out_pipe->write.get(), err_pipe->write.get());
  if (!pid.ok()) return pid.error();
  in_pipe->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();

  UniqueFd in = std::move(in_pipe->write);
  UniqueFd outs[2] = {std::move(out_pipe->read), std::move(err_pipe->read)};
  Capture* sinks[2] = {&out, &err};
  // Readable once the shell has ended; close-on-exec by nature. Through
  // syscall(), as the C library's declaration lacks C linkage.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  std::string_view input = command.input;
  if (input.empty()) in.reset();
  bool exited = false;
  Error failure;
  std::string buffer(kChunk, '\0');

  while (failure.ok() && (outs[0].valid() || outs[1].valid() || (in.valid() && !exited))) {
    pollfd fds[4];
    int count = 0;
    int out_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (outs[i].valid()) {
        out_slot[i] = count;
        fds[count++] = {outs[i].get(), POLLIN, 0};
      }
    }
    int in_slot = -1, exit_slot = -1;
    if (in.valid()) {
      in_slot = count;
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    // Once the shell has gone nobody reads its script any more.
    bool watch_exit = in.valid() && !exited;
    if (watch_exit && exit_fd.valid()) {
      exit_slot = count;
      fds[count++] = {exit_fd.get(), POLLIN, 0};
    }
    int timeout = watch_exit && !exit_fd.valid() ? kExitCheckMillis : -1;
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = Error::FromErrno(errno, "poll");
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (out_slot[i] < 0 || fds[out_slot[i]].revents == 0) continue;
      ssize_t n = ::read(outs[i].get(), buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->Add(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        outs[i].reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        failure = Error::FromErrno(errno, i == 0 ? "read stdout" : "read stderr");
        outs[i].reset();
      }
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t n = ::write(in.get(), input.data(), std::min(input.size(), kChunk));
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) in.reset();  // end of the script
      } else if (n < 0 && errno == EPIPE) {
        // The shell stopped reading: the rest of its script does not matter.
        sigpipe.Raised();
        in.reset();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        failure = Error::FromErrno(errno, "write stdin");
        in.reset();
      }
    }
    if (watch_exit && (exit_slot >= 0 ? fds[exit_slot].revents != 0 : childExited(*pid))) {
      exited = true;
      in.reset();
    }
  }
  in.reset();
  outs[0].reset();
  outs[1].reset();

  for (;;) {
    pid_t r = ::waitpid(*pid, &status, 0);
    if (r == *pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (failure.ok()) failure = Error::FromErrno(errno, "wait");
    break;
  }
  return failure;
}

void replaceCRLF(std::string& text) {
  size_t to = 0;
  for (size_t from = 0; from < text.size(); ++from) {
    if (text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n') continue;
    text[to++] = text[from];
  }
  text.resize(to);
}

}  // namespace

std::string truncationNote(uint64_t dropped) {
  return Format("[output truncated: %d bytes dropped]", dropped);
}

Error buildTaskCommand(std::string_view command, TaskCommand& out, std::function<void()>& cleanup) {
  out.argv = {"sh", "-s"};
  out.input = std::string(command);
  cleanup = [] {};
  return Error();
}

std::string appendErrorResult(std::string_view output, std::string_view error_text) {
  if (output.empty()) return std::string(error_text);
  std::string joined;
  joined.reserve(output.size() + 1 + error_text.size());
  joined.append(output).append("\n").append(error_text);
  return joined;
}

TaskOutput runTaskCommand(std::string_view command, const TaskLimits& limits) {
  TaskCommand shell;
  std::function<void()> cleanup;
  if (Error err = buildTaskCommand(command, shell, cleanup); !err.ok()) {
    return {err.message(), -1};
  }
  Capture out(limits.max_stream_bytes), err(limits.max_stream_bytes);
  int status = 0;
  Error failure = runShell(shell, out, err, status);
  if (cleanup) cleanup();

  TaskOutput result;
  result.output = std::move(out.text);
  if (!err.text.empty()) {
    if (!result.output.empty()) result.output.push_back('\n');
    result.output.append(err.text);
  }
  replaceCRLF(result.output);
  if (!failure.ok()) {
    result.output = appendErrorResult(result.output, failure.message());
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;  // ended by a signal
  }
  if (uint64_t dropped = out.dropped + err.dropped; dropped > 0) {
    if (!result.output.empty() && result.output.back() != '\n') result.output.push_back('\n');
    result.output.append(truncationNote(dropped));
  }
  return result;
}

void uploadTaskResult(std::string_view task_id, std::string output, int64_t exit_code,
                      TimePoint finished_at) {
  rpc::TaskResultParams params;
  params.TaskID = std::string(task_id);
  params.Result = std::move(output);
  params.ExitCode = exit_code;
  params.FinishedAt = finished_at;
  if (Error err = postV2RPC(rpc::BuildTaskResultPayload(params)); !err.ok()) {
    log::Printf("Failed to upload task result: %v", err);
  }
}

void NewTask(std::string task_id, std::string command) {
  if (task_id.empty()) return;
  auto now = [] { return std::chrono::system_clock::now(); };
  if (blankCommand(command)) {
    uploadTaskResult(task_id, "No command provided", 0, now());
    return;
  }
  if (GlobalConfig().DisableWebSsh) {
    uploadTaskResult(task_id, "Remote control is disabled.", -1, now());
    return;
  }
  log::Printf("Executing task %s with command: %s", task_id, command);
  TaskOutput result = runTaskCommand(command);
  uploadTaskResult(task_id, std::move(result.output), result.exit_code, now());
}

}  // namespace vorlix::server
