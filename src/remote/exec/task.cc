#include "remote/exec/task.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/format.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/sigpipe_block.h"
#include "common/unique_fd.h"
#include "common/text.h"
#include "process/child.h"
#include "config/config.h"
#include "link/rpc/jsonrpc.h"
#include "link/rpc/limits.h"
#include "link/session/post.h"

namespace vorlix::server {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Without a pidfd the end of the shell is polled for while its script is fed.
constexpr int kExitCheckMillis = 100;

bool blankCommand(std::string_view command) { return TrimUnicodeSpace(command).empty(); }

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

// Keeps the first `limit` bytes of a stream and counts the rest. Once the
// spool has failed (temporary directory full) nothing more is kept.
struct Capture {
  Capture(Spool& spool, size_t limit) : spool(spool), limit(limit) {}
  void Add(const char* data, size_t n) {
    size_t keep =
        broken ? 0 : std::min<uint64_t>(n, limit - std::min<uint64_t>(limit, spool.size()));
    if (keep > 0) {
      const uint64_t before = spool.size();
      broken = !spool.Append(std::string_view(data, keep)).ok();
      keep = static_cast<size_t>(spool.size() - before);
    }
    dropped += n - keep;
  }
  Spool& spool;
  size_t limit;
  bool broken = false;
  uint64_t dropped = 0;
};

Result<pid_t> spawnShell(const TaskCommand& command, int in, int out, int err) {
  if (command.argv.empty()) return Error::New("no program to run");
  process::ChildSpec spec;
  spec.argv = command.argv;
  spec.in = process::Stdio::Fd(in);
  spec.out = process::Stdio::Fd(out);
  spec.err = process::Stdio::Fd(err);
  return process::StartChild(spec, "start " + command.argv[0]);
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
  UniqueFd exit_fd = process::OpenPidfd(*pid);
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

// Where the result text goes while it is made.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Sets room aside for text that must still fit at the end.
  virtual void Reserve(std::string_view text) = 0;
  // Takes as much of `text` as there is room for, in whole characters; with
  // `more` set a character cut short at its end is left for the next call.
  virtual JsonStringPart Put(std::string_view text, bool more) = 0;
  // Text that Reserve made room for: always taken whole.
  virtual void PutReserved(std::string_view text) = 0;
  // The first failure of handing the text on.
  virtual Error status() const = 0;
};

// Plain text in memory, without a limit.
class StringSink : public TextSink {
 public:
  void Reserve(std::string_view) override {}
  JsonStringPart Put(std::string_view text, bool) override {
    text_.append(text);
    return {text.size(), false};
  }
  void PutReserved(std::string_view text) override { text_.append(text); }
  Error status() const override { return Error(); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The escaped inside of a JSON string within `room` bytes, handed on in
// pieces of about kChunk.
class JsonTextSink : public TextSink {
 public:
  JsonTextSink(size_t room, const PieceSink& sink) : room_(room), sink_(sink) {}
  void Reserve(std::string_view text) override {
    std::string escaped;
    size_t unlimited = SIZE_MAX;
    AppendJsonStringPart(escaped, text, unlimited, false);
    room_ -= std::min(room_, escaped.size());
  }
  JsonStringPart Put(std::string_view text, bool more) override {
    JsonStringPart part = AppendJsonStringPart(buffer_, text, room_, more);
    if (buffer_.size() >= kChunk) flush();
    return part;
  }
  void PutReserved(std::string_view text) override {
    size_t unlimited = SIZE_MAX;
    AppendJsonStringPart(buffer_, text, unlimited, false);
  }
  Error status() const override { return error_; }
  void flush() {
    if (error_.ok() && !buffer_.empty()) error_ = sink_(buffer_);
    buffer_.clear();
  }

 private:
  size_t room_;
  const PieceSink& sink_;
  std::string buffer_;
  Error error_;
};

// Reads the joined output: standard output, the joining line feed, standard
// error.
class JoinedReader {
 public:
  explicit JoinedReader(const TaskCapture& c)
      : joiner_(c.out.size() > 0 && c.err.size() > 0), out_(c.out), err_(c.err) {}
  // 0 at the end.
  Result<size_t> Read(char* buffer, size_t capacity) {
    const uint64_t out_end = out_.size(), err_at = out_end + (joiner_ ? 1 : 0);
    size_t n = 0;
    if (at_ < out_end) {
      Result<size_t> got = out_.ReadAt(at_, buffer, capacity);
      if (!got.ok()) return got.error();
      n = *got;
    } else if (at_ < err_at) {
      buffer[0] = '\n';
      n = 1;
    } else {
      Result<size_t> got = err_.ReadAt(at_ - err_at, buffer, capacity);
      if (!got.ok()) return got.error();
      n = *got;
    }
    at_ += n;
    return n;
  }
  // Bytes of the two streams among the first `taken` of the joined output.
  uint64_t streamBytes(uint64_t taken) const {
    return taken - (joiner_ && taken > out_.size() ? 1 : 0);
  }

 private:
  bool joiner_;
  const Spool& out_;
  const Spool& err_;
  uint64_t at_ = 0;
};

// The result text of a capture into `sink`: the joined output with "\r\n"
// made "\n" while there is room, then the failure and the truncation note.
Error renderResult(const TaskCapture& c, TextSink& sink) {
  const std::string failure = c.failure.empty() ? "" : "\n" + c.failure;
  sink.Reserve(failure + "\n" + truncationNote(UINT64_MAX));

  JoinedReader reader(c);
  std::string chunk(kChunk, '\0');
  std::string pending;  // read and not yet taken: a cut character, a CR
  uint64_t taken = 0;   // bytes of the joined output taken, dropped CRs included
  bool any = false, full = false;
  char last = 0;
  // Puts pending[from, to); false once the sink is full.
  auto put = [&](size_t from, size_t to, bool more, size_t& at) {
    JsonStringPart part = sink.Put(std::string_view(pending).substr(from, to - from), more);
    if (part.consumed > 0) {
      any = true;
      last = pending[from + part.consumed - 1];
    }
    at = from + part.consumed;
    full = part.full;
    return !full;
  };
  while (!full) {
    Result<size_t> n = reader.Read(chunk.data(), chunk.size());
    // An unreadable temporary file ends the output there, as if cut.
    const bool more = n.ok() && *n > 0;
    if (more) pending.append(chunk, 0, *n);
    size_t at = 0;
    while (at < pending.size() && !full) {
      const size_t cr = pending.find('\r', at);
      if (cr == std::string::npos) {
        put(at, pending.size(), more, at);
        break;
      }
      if (cr + 1 == pending.size() && more) {  // is it a CRLF? the next read tells
        put(at, cr, false, at);
        break;
      }
      const bool crlf = cr + 1 < pending.size() && pending[cr + 1] == '\n';
      if (!put(at, crlf ? cr : cr + 1, false, at)) break;
      if (crlf) ++at;  // the CR goes
    }
    taken += at;
    pending.erase(0, at);
    if (!more) break;
    if (!sink.status().ok()) return sink.status();
  }

  const uint64_t kept = c.out.size() + c.err.size();
  const uint64_t dropped = c.dropped + kept - reader.streamBytes(taken);
  if (!c.failure.empty()) {
    sink.PutReserved(any ? std::string_view(failure) : std::string_view(c.failure));
    any = true;
    last = c.failure.back();
  }
  if (dropped > 0) {
    if (any && last != '\n') sink.PutReserved("\n");
    sink.PutReserved(truncationNote(dropped));
  }
  return sink.status();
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

MemoryBudget& taskOutputBudget() {
  static MemoryBudget budget(kTaskOutputMemoryBytes);
  return budget;
}

TaskCapture::TaskCapture(const TaskLimits& limits)
    : out(limits.budget != nullptr ? *limits.budget : taskOutputBudget(), limits.spool_dir),
      err(limits.budget != nullptr ? *limits.budget : taskOutputBudget(), limits.spool_dir) {}

void captureTaskCommand(std::string_view command, const TaskLimits& limits, TaskCapture& out) {
  TaskCommand shell;
  std::function<void()> cleanup;
  if (Error err = buildTaskCommand(command, shell, cleanup); !err.ok()) {
    out.failure = err.message();
    out.exit_code = -1;
    return;
  }
  Capture stdout_capture(out.out, limits.max_stream_bytes);
  Capture stderr_capture(out.err, limits.max_stream_bytes);
  int status = 0;
  Error failure = runShell(shell, stdout_capture, stderr_capture, status);
  if (cleanup) cleanup();
  out.dropped = stdout_capture.dropped + stderr_capture.dropped;
  if (!failure.ok()) {
    out.failure = failure.message();
    out.exit_code = -1;
  } else if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else {
    out.exit_code = -1;  // ended by a signal
  }
}

Error writeTaskResultMessage(const TaskCapture& capture, const rpc::TaskResultParams& params,
                             size_t max_bytes, const PieceSink& sink) {
  const rpc::MessageFrame frame = rpc::TaskResultFrame(params);
  VORLIX_RETURN_IF_ERROR(sink(frame.head));
  const size_t framing = frame.head.size() + frame.tail.size();
  JsonTextSink text(max_bytes - std::min(max_bytes, framing), sink);
  VORLIX_RETURN_IF_ERROR(renderResult(capture, text));
  text.flush();
  VORLIX_RETURN_IF_ERROR(text.status());
  return sink(frame.tail);
}

TaskOutput runTaskCommand(std::string_view command, const TaskLimits& limits) {
  TaskCapture capture(limits);
  captureTaskCommand(command, limits, capture);
  StringSink text;
  (void)renderResult(capture, text);  // a plain string cannot fail
  return {text.take(), capture.exit_code};
}

void uploadTaskResult(const ReplyChannel& reply, std::string_view task_id, std::string output,
                      int64_t exit_code, TimePoint finished_at) {
  rpc::TaskResultParams params;
  params.TaskID = std::string(task_id);
  params.Result = std::move(output);
  params.ExitCode = exit_code;
  params.FinishedAt = finished_at;
  if (Error err = reply.SendTaskResult(rpc::BuildTaskResultPayload(params)); !err.ok()) {
    log::Printf("Failed to upload task result: %v", err);
  }
}

namespace {

// In memory, for when the temporary directory has no room for the body.
constexpr size_t kFallbackMessageBytes = size_t{1} << 20;

void uploadCapturedResult(const ReplyChannel& reply, std::string_view task_id,
                          const TaskCapture& capture, TimePoint finished_at) {
  rpc::TaskResultParams params;
  params.TaskID = std::string(task_id);
  params.ExitCode = capture.exit_code;
  params.FinishedAt = finished_at;
  Error err = reply.SendTaskResult(
      [&](const PieceSink& sink) {
        return writeTaskResultMessage(capture, params, rpc::kMaxRPCBodyBytes, sink);
      },
      taskOutputBudget());
  if (err.Is(kBodyNotBuilt)) {
    // A shorter result still tells the server how the command ended.
    std::string message;
    err =
        writeTaskResultMessage(capture, params, kFallbackMessageBytes, [&](std::string_view piece) {
          message.append(piece);
          return Error();
        });
    if (err.ok()) err = reply.SendTaskResult(message);
  }
  if (!err.ok()) log::Printf("Failed to upload task result: %v", err);
}

}  // namespace

void NewTask(std::string task_id, std::string command, const ReplyChannel& reply) {
  if (task_id.empty()) return;
  auto now = [] { return std::chrono::system_clock::now(); };
  if (blankCommand(command)) {
    uploadTaskResult(reply, task_id, "No command provided", 0, now());
    return;
  }
  if (GlobalConfig().DisableWebSsh) {
    uploadTaskResult(reply, task_id, "Remote control is disabled.", -1, now());
    return;
  }
  log::Printf("Executing task %s with command: %s", task_id, command);
  TaskLimits limits;
  TaskCapture capture(limits);
  captureTaskCommand(command, limits, capture);
  uploadCapturedResult(reply, task_id, capture, now());
}

}  // namespace vorlix::server
