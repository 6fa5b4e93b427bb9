/*
 * Checks what the logger emits: a date prefix, the message with registered secrets masked, a note
 * of any bytes cut off, and a final newline. Most tests read lines through a sink that the fixture
 * installs and removes; others clear the sink and catch standard error in a temporary file. Sink,
 * secrets and fd 2 belong to the whole process, so the sink is reset after each test and fd 2 is
 * restored by a destructor. The last tests write from several threads and check that each line
 * arrives whole and once.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlix {
namespace {

// Only the shape of the date is checked, since its value depends on the clock.
const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
// sizeof also counts the terminating zero; without it the prefix is 20 bytes.
constexpr size_t kPrefixSize = sizeof("2006/01/02 15:04:05 ") - 1;

// Points fd 2 at a temporary file until Finish() or destruction.
class StderrToFile {
 public:
  // The duplicate is made before fd 2 is redirected, as it is the only way back to the real
  // standard error.
  StderrToFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // Text still buffered for the old target must leave before the switch, or it would land in the
    // file.
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    Finish();
    std::fclose(file_);
  }
  // Restores fd 2 and returns what was written to it.
  std::string Finish() {
    // Runs once: saved_ is -1 afterwards, so the destructor can call Finish() again after a test
    // already has.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::string out;
    char buf[65536];
    ssize_t n;
    // fd 2 was a duplicate of this file's descriptor and shares its offset, which stands at the
    // end after writing. pread takes its own offset and so reads from the start without a seek.
    for (off_t at = 0; (n = ::pread(::fileno(file_), buf, sizeof(buf), at)) > 0; at += n) {
      out.append(buf, n);
    }
    return out;
  }

 private:
  // Owned; closing it in the destructor also deletes the temporary file.
  FILE* file_;
  int saved_;
};

// Each line keeps its newline, so a missing one shows up in the comparison. "a\nb" gives "a\n" and
// "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      // Writers on several threads can reach the sink, and the vector must not be changed by two
      // at once.
      std::lock_guard<std::mutex> lock(mu_);
      // Stores a copy, because the view need not outlive the call.
      lines_.emplace_back(line);
    });
  }
  // The sink captures the fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { log::SetSink({}); }

  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Leaves the list empty, so each check sees only the lines written since the last one.
    return std::exchange(lines_, {});
  }

  // The one captured line without its date prefix, which must be well formed.
  std::string OnlyBody() {
    const std::vector<std::string> lines = TakeLines();
    if (lines.size() != 1) {
      ADD_FAILURE() << "want one line, got " << lines.size();
      return "";
    }
    EXPECT_TRUE(std::regex_search(lines[0], kPrefix)) << lines[0];
    // The prefix check above does not stop the test, and substr would throw if a malformed line
    // were shorter than the prefix.
    return lines[0].substr(std::min(kPrefixSize, lines[0].size()));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, AddsTheDateAndExactlyOneFinalNewline) {
  // One newline is added only when the message does not already end in one; newlines it brings
  // itself, even two, stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"hello", "hello\n"},   {"hello\n", "hello\n"},         {"", "\n"},
      {"two\n\n", "two\n\n"}, {"two\nlines", "two\nlines\n"},
  };
  for (const auto& [message, body] : cases) {
    log::Write(message);
    EXPECT_EQ(OnlyBody(), body) << "message: " << message;
  }
}

TEST_F(LogTest, PrintlnSeparatesEveryOperandWithOneSpace) {
  const std::vector<std::string> mounts = {"/", "/home"};
  log::Println("Monitoring Mountpoints:", mounts);
  EXPECT_EQ(OnlyBody(), "Monitoring Mountpoints: [/ /home]\n");

  // A space goes between all operands, also between two numbers or next to a string.
  log::Println("a", "b", 3, true, 2.5, Error::New("boom"), Error());
  EXPECT_EQ(OnlyBody(), "a b 3 true 2.5 boom <nil>\n");

  log::Println();
  EXPECT_EQ(OnlyBody(), "\n");

  log::Printf("Custom DNS server %s not used: %v", "1.1.1.1", Error::New("timeout"));
  EXPECT_EQ(OnlyBody(), "Custom DNS server 1.1.1.1 not used: timeout\n");
}

TEST_F(LogTest, RedactsSecretsWithoutLeakingFragments) {
  // TearDown resets the sink but not the secrets, so use values here that no other test expects to
  // see in plain text.
  log::AddSecret("tok-9f2c71aa");
  log::AddSecret("abc");  // too short to be masked
  log::AddSecret("");
  log::AddSecret("zq81-secret");
  log::AddSecret("zq81-secret-longer");  // contains the one above
  log::AddSecret("kk11kk22");
  log::AddSecret("kk22mm33");  // overlaps the one above
  // The longer secret must win over the one it contains, or "-longer" would stay visible. In
  // "kk11kk22mm33" one secret covers bytes 0 to 7 and the other 4 to 11, so the two join into a
  // single mask. A mere beginning of a secret, as in the last row, is left alone when nothing was
  // cut.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GET https://h/x?t=tok-9f2c71aa&u=tok-9f2c71aa",
       "GET https://h/x?t=[REDACTED]&u=[REDACTED]\n"},
      {"abc abcd", "abc abcd\n"},
      {"a zq81-secret-longer b", "a [REDACTED] b\n"},
      {"a zq81-secret b", "a [REDACTED] b\n"},
      {"kk11kk22mm33", "[REDACTED]\n"},
      {"tok-9f2c71", "tok-9f2c71\n"},
  };
  for (const auto& [message, body] : cases) {
    log::Write(message);
    EXPECT_EQ(OnlyBody(), body) << "message: " << message;
  }
}

TEST_F(LogTest, WritesToStandardErrorWithoutASink) {
  log::AddSecret("stderr-secret-5521");
  // An empty sink sends lines to standard error; it replaces the one that SetUp installed.
  log::SetSink({});
  StderrToFile capture;
  log::Printf("to stderr %s", "stderr-secret-5521");
  // Finish() gives fd 2 back before the checks run.
  const std::vector<std::string> lines = SplitLines(capture.Finish());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], kPrefix)) << lines[0];
  EXPECT_EQ(lines[0].substr(kPrefixSize), "to stderr [REDACTED]\n");
}

TEST_F(LogTest, LongMessagesKeepTheirStartAndSayHowMuchWasCut) {
  constexpr size_t kMax = log::kMaxMessageBytes;
  const std::string secret = "cut-secret-9f3a2b";  // 17 bytes
  log::AddSecret(secret);
  const std::string a(kMax, 'a');
  const struct {
    const char* name;
    std::string message;
    // Bytes the caller already dropped from the end of the message; they are added to the count in
    // the note.
    size_t cut_before;
    std::string want;  // the message part of the line, without the newline
  } cases[] = {
      {"fits exactly", a, 0, a},
      {"one byte over", a + "b", 0, a + " ... [1 bytes not logged]"},
      {"far over", a + std::string(60000, 'b'), 0, a + " ... [60000 bytes not logged]"},
      // A two-byte character across the cut goes whole.
      {"character on the cut", a.substr(1) + "\xC3\xA9" + "z", 0,
       a.substr(1) + " ... [3 bytes not logged]"},
      // A secret across the cut is masked whole, never shown in part.
      {"secret on the cut", a.substr(5) + secret + "tail", 0,
       a.substr(5) + "[REDACTED] ... [4 bytes not logged]"},
      {"secret past the cut", a + secret, 0, a + " ... [17 bytes not logged]"},
      // The caller cut the text itself, across a secret and a character.
      {"cut by the caller", "x" + secret.substr(0, 6), 100,
       "x[REDACTED] ... [100 bytes not logged]"},
      {"cut by the caller in a character", "x\xE2\x82", 10, "x ... [12 bytes not logged]"},
  };
  for (const auto& tc : cases) {
    // The character case has kMax - 1 letters, so the two-byte character straddles the limit; both
    // its bytes and the z make 3. In the secret case the mask stands for all 17 bytes and only the
    // 4 of "tail" count as cut. A nonzero cut_before means the end may be torn: the partial secret
    // "cut-se" is masked, and two stray bytes are dropped, 2 + 10 = 12.
    log::Write(tc.message, tc.cut_before);
    std::vector<std::string> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << tc.name;
    EXPECT_EQ(lines[0].substr(kPrefixSize), tc.want + "\n") << tc.name;
  }
}

TEST_F(LogTest, HugeArgumentsAreCutAndCountedWhole) {
  // 60 MiB, far beyond the limit, so the note must count bytes that never reach the line.
  const std::string command(60 << 20, 'c');
  const Error reply = Error::New("status code: 500," + std::string(1 << 20, 'r'));
  const std::string head = "Executing task t1 with command: ";
  log::Printf("Executing task %s with command: %s", "t1", command);
  log::Println("Failed to POST v2 report:", reply);
  // Quoting turns each newline into two characters, so this text doubles in size while it is being
  // formatted.
  log::Printf("path %q", std::string(10000, '\n'));
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  // The fixed text counts toward the limit too: 32 bytes of head leave kMaxMessageBytes - 32 for
  // the command, and the note gives the total minus the limit.
  EXPECT_EQ(lines[0].substr(kPrefixSize),
            head + command.substr(0, log::kMaxMessageBytes - head.size()) + " ... [" +
                std::to_string(head.size() + command.size() - log::kMaxMessageBytes) +
                " bytes not logged]\n");
  const std::string failed = "Failed to POST v2 report: status code: 500,rrr";
  EXPECT_EQ(lines[1].substr(kPrefixSize, failed.size()), failed);
  EXPECT_NE(lines[1].find(" ... [" +
                          std::to_string(sizeof("Failed to POST v2 report: ") - 1 +
                                         reply.message().size() - log::kMaxMessageBytes) +
                          " bytes not logged]\n"),
            std::string::npos);
  // Escaping makes the quoted text longer; the line still ends at the limit.
  EXPECT_EQ(lines[2].substr(kPrefixSize, 8), "path \"\\n");
  // The 64 bytes leave room for the note and the newline after the cut.
  EXPECT_LT(lines[2].size(), kPrefixSize + log::kMaxMessageBytes + 64);
}

// A reader of our output that went away (a closed pipe) must not end the
// process, not even one that keeps SIGPIPE at its default, as a host may.
TEST_F(LogTest, AWriteToAClosedPipeIsDroppedWithoutSigpipe) {
  // In this style the child runs the test binary afresh instead of going on from a fork, which
  // matters in a process that may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the read end closed, each write to fd 2 fails and would raise SIGPIPE. Death by the
  // signal is not an exit and fails the test. Code 2 means no pipe could be made; 3 means that
  // errno was changed or that a SIGPIPE was held back but left pending, to strike later. The
  // pattern is empty because fd 2 no longer leads to the parent.
  EXPECT_EXIT(
      {
        log::SetSink({});
        signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) _exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        errno = 0;
        log::Write("nobody reads this");
        log::Write("nor this");
        sigset_t pending;
        sigpending(&pending);
        _exit(errno == 0 && sigismember(&pending, SIGPIPE) == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, SinkThatLogsDoesNotDeadlock) {
  int calls = 0;
  log::SetSink([&calls](std::string_view) {
    // The inner write must bypass the sink and go to standard error. Only the first call logs, so
    // if it did come back here the recursion would end and calls would be 2.
    if (++calls == 1) log::Write("from inside the sink");
  });
  StderrToFile capture;
  log::Write("outer");
  const std::vector<std::string> lines = SplitLines(capture.Finish());
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(kPrefixSize), "from inside the sink\n");
}

// 8 threads of 300 lines each make 2400 lines per run.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 300;

// Writers race each other and a thread registering secrets; every line must
// arrive whole, once, and redacted.
void WriteFromThreads(size_t payload_size) {
  // Registered before any writer starts, so no line can slip out unmasked.
  log::AddSecret("race-secret-0042");
  const std::string payload(payload_size, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it. payload is taken by reference, which holds because
    // all threads are joined before it goes out of scope.
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        log::Printf("worker %d line %d race-secret-0042 %s", t, i, payload);
      }
    });
  }
  // Adds secrets that no line contains, so the list changes during masking without changing the
  // expected text.
  threads.emplace_back([] {
    for (int k = 0; k < 20; ++k) log::AddSecret(Format("never-logged-%d", k));
  });
  for (std::thread& thread : threads) thread.join();
}

// Lines longer than the log keeps end in the note of what was cut.
void ExpectIntactLines(const std::vector<std::string>& lines, size_t payload_size) {
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    // A short piece is enough for the date check and keeps failure messages from printing the
    // whole payload.
    const std::string head = line.substr(0, 80);
    ASSERT_TRUE(std::regex_search(head, kPrefix)) << head;
    int worker = -1, index = -1, used = 0;
    // %n stores how many characters were read and does not count in the result, so success is 2.
    // used then marks where the rest of the message starts.
    ASSERT_EQ(
        std::sscanf(line.c_str() + kPrefixSize, "worker %d line %d%n", &worker, &index, &used), 2)
        << head;
    const size_t message = used + sizeof(" race-secret-0042 ") - 1 + payload_size;
    std::string tail = " [REDACTED] " + std::string(payload_size, 'x');
    if (message > log::kMaxMessageBytes) {
      // The cut falls in the payload, so dropping the surplus from the end removes only x's.
      tail.resize(tail.size() - (message - log::kMaxMessageBytes));
      tail += " ... [" + std::to_string(message - log::kMaxMessageBytes) + " bytes not logged]";
    }
    ASSERT_EQ(line.substr(kPrefixSize + used), tail + "\n") << head;
    // Together with the exact line count, a pair that never repeats means no line was lost or
    // doubled.
    EXPECT_TRUE(seen.emplace(worker, index).second) << head;
  }
}

TEST_F(LogTest, ConcurrentLinesReachTheSinkWhole) {
  WriteFromThreads(100);
  ExpectIntactLines(TakeLines(), 100);
}

TEST_F(LogTest, ConcurrentLinesReachStandardErrorWhole) {
  log::SetSink({});
  // Redirected before the threads start and read after they are joined, so all lines are in the
  // file.
  StderrToFile capture;
  WriteFromThreads(10000);  // beyond what one write to a pipe keeps whole
  ExpectIntactLines(SplitLines(capture.Finish()), 10000);
}

}  // namespace
}  // namespace vorlix
