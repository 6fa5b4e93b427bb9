/*
 * Runs real child processes through StartChild and checks what they inherit. A fixture puts the
 * host in a state that would show in a badly prepared child, and a shell script prints that state
 * from inside, so a test only compares text. Once a child is started, a test drops its own copy of
 * the end the child writes to, reads until the end and then reaps; a copy left open would keep the
 * read waiting. Failed starts are judged by their error text.
 */
#include "process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vorlix::process {
namespace {

// Everything `fd` gives until its end (or EIO, a terminal whose last writer left).
std::string readAll(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR also ends the text, so it shows as a short string in the
    // comparison.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Both ends are close-on-exec, so a child holds only the end that StartChild hands it.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  UniqueFd read, write;
};

// A pseudo-terminal pair as the terminal sessions open it.
struct Pty {
  Pty() {
    // O_NOCTTY keeps the host from taking the terminal as its own.
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(master.valid());
    EXPECT_EQ(::grantpt(master.get()), 0);
    // The slave side cannot be opened until it is unlocked.
    EXPECT_EQ(::unlockpt(master.get()), 0);
    char name[128];
    EXPECT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(slave.valid());
  }
  UniqueFd master, slave;
};

// What the child reports about itself: a descriptor the host leaked without
// close-on-exec, whether SIGPIPE is ignored, its session and terminal.
constexpr const char* kProbe =
    "if [ -e /proc/self/fd/$1 ]; then echo leaked; else echo closed; fi; "
    "grep -q '^SigIgn:.*[13579bdf][0-9a-f][0-9a-f][0-9a-f]$' /proc/self/status "
    "&& echo pipe-ignored || echo pipe-default; "
    "read -r pid comm state ppid pgrp session tty rest < /proc/$$/stat; "
    "[ \"$session\" = \"$$\" ] && echo leader || echo member; "
    "[ \"$tty\" != 0 ] && echo tty || echo no-tty";

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaked_.reset(::open("/dev/null", O_RDONLY));  // no close-on-exec on purpose
    ASSERT_TRUE(leaked_.valid());
    // An ignored signal stays ignored across exec, so the child reports pipe-default only if
    // StartChild resets it.
    saved_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { ::signal(SIGPIPE, saved_pipe_); }

  ChildSpec probe() {
    ChildSpec spec;
    // After -c and the script, "probe" becomes $0 and the descriptor number $1. SIGPIPE is signal
    // 13, bit 12 of the SigIgn mask, so an odd fourth hex digit from the right (as in 1000) means
    // ignored.
    spec.argv = {"sh", "-c", kProbe, "probe", std::to_string(leaked_.get())};
    return spec;
  }

  UniqueFd leaked_;
  sighandler_t saved_pipe_ = SIG_DFL;
};

TEST_F(ChildTest, PipedChildGetsOnlyItsStreamsAndDefaultSignals) {
  Pipe out;
  ChildSpec spec = probe();
  spec.out = Stdio::Fd(out.write.get());
  spec.err = Stdio::SameAsStdout();
  Result<pid_t> pid = StartChild(spec, "start sh");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  out.write.reset();
  // Opened before Reap, while the pid still belongs to this child.
  UniqueFd exited = OpenPidfd(*pid);
  EXPECT_EQ(readAll(out.read.get()), "closed\npipe-default\nmember\nno-tty\n");
  if (exited.valid()) {
    pollfd p{exited.get(), POLLIN, 0};
    // A pidfd turns readable when the process ends, without reaping it.
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
  }
  const int status = Reap(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Reap(*pid), -1);  // already reaped
}

TEST_F(ChildTest, TerminalChildLeadsASessionOnIt) {
  Pty pty;
  ChildSpec spec = probe();
  spec.path = "/bin/sh";
  spec.controlling_terminal = pty.slave.get();
  Result<pid_t> pid = StartChild(spec, "fork/exec /bin/sh");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  pty.slave.reset();
  std::string got = readAll(pty.master.get());
  // The terminal turns each newline into a carriage return and a newline.
  std::erase(got, '\r');
  EXPECT_EQ(got, "closed\npipe-default\nleader\ntty\n");
  const int status = Reap(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ChildTest, StreamsGivenOnStandardDescriptorsAreNotClobbered) {
  // The host runs with its standard input closed, so the output pipe sits
  // on 0: putting the input on 0 first would clobber it.
  UniqueFd saved_stdin(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved_stdin.valid());
  Pipe out;
  Pipe in;
  ASSERT_EQ(::dup3(out.write.get(), STDIN_FILENO, O_CLOEXEC), STDIN_FILENO);
  out.write.reset();
  ChildSpec spec;
  spec.argv = {"cat"};
  spec.in = Stdio::Fd(in.read.get());
  spec.out = Stdio::Fd(STDIN_FILENO);
  Result<pid_t> pid = StartChild(spec, "start cat");
  ::dup2(saved_stdin.get(), STDIN_FILENO);  // drops our copy of the output's write end
  // Checked only after descriptor 0 is restored, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  in.read.reset();
  ASSERT_EQ(::write(in.write.get(), "hello", 5), 5);
  // This ends cat's input; without it cat would not exit and the read below would hang.
  in.write.reset();
  EXPECT_EQ(readAll(out.read.get()), "hello");
  Reap(*pid);
}

TEST(StartChildTest, FailuresNameTheChild) {
  struct Row {
    ChildSpec spec;
    std::string error;
  };
  Pty pty;
  Row rows[] = {
      {ChildSpec{}, "no program to run"},
      {ChildSpec{.argv = {"/no/such/program"}}, "run /no/such/program: no such file or directory"},
      {ChildSpec{.argv = {"sh"}, .path = "/no/such/shell",
                 .controlling_terminal = pty.slave.get()},
       "fork/exec /no/such/shell: no such file or directory"},
      // A terminal child is never looked for through PATH.
      {ChildSpec{.argv = {"sh"}, .controlling_terminal = pty.slave.get()},
       "fork/exec : no such file or directory"},
  };
  for (const Row& row : rows) {
    // Builds the label the caller passes in. With a terminal and an empty path it is "fork/exec ",
    // hence the odd "fork/exec : " expected above.
    const std::string what =
        row.spec.controlling_terminal >= 0 ? "fork/exec " + row.spec.path
        : row.spec.argv.empty()            ? "run"
                                           : "run " + row.spec.argv[0];
    Result<pid_t> pid = StartChild(row.spec, what);
    ASSERT_FALSE(pid.ok()) << row.error;
    EXPECT_EQ(pid.error().message(), row.error);
  }
}

}  // namespace
}  // namespace vorlix::process
