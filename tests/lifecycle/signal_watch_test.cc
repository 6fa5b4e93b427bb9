/*
 * Tests a watch that takes over process signals and reports them through a done() that can be
 * waited on. The fixture first installs counting host handlers, so the counters and the handler in
 * place show whether a signal belongs to the watch or to the host. Signal handlers are shared by
 * the whole process, so the tests stop or drop each watch before the next can start.
 */
#include "lifecycle/signal_watch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "lifecycle/stop.h"

namespace vorlix::lifecycle {
namespace {

using namespace std::chrono_literals;

// The counters are atomic because a signal handler may not touch ordinary shared variables, and
// the storm test raises signals on a second thread.
std::atomic<int> g_host_sigterm{0};
std::atomic<int> g_host_sigint{0};
std::atomic<int> g_host_sighup{0};
void hostSigterm(int) { ++g_host_sigterm; }
void hostSigint(int) { ++g_host_sigint; }
void hostSighup(int) { ++g_host_sighup; }

// Installs a host handler for both signals and puts the defaults back after.
class SignalWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host_sigterm = 0;
    g_host_sigint = 0;
    g_host_sighup = 0;
    install(SIGTERM, &hostSigterm, &saved_term_);
    install(SIGINT, &hostSigint, &saved_int_);
    install(SIGHUP, &hostSighup, &saved_hup_);
  }
  void TearDown() override {
    sigaction(SIGTERM, &saved_term_, nullptr);
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGHUP, &saved_hup_, nullptr);
  }
  // The action in place before goes to `saved`, which TearDown needs to put it back.
  static void install(int signo, void (*handler)(int), struct sigaction* saved) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, saved);
  }
  static void (*currentHandler(int signo))(int) {
    struct sigaction now {};
    // With a null new action, sigaction only reports the current one and changes nothing.
    sigaction(signo, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction saved_term_ {};
  struct sigaction saved_int_ {};
  struct sigaction saved_hup_ {};
};

TEST_F(SignalWatchTest, CaughtSignalEndsTheWatchAndNotTheProcess) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto watch = SignalWatch::Start();
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    EXPECT_FALSE((*watch)->done().closed());
    raise(signo);
    // The wait is bounded so that a lost signal fails the test instead of hanging it.
    EXPECT_TRUE((*watch)->done().WaitFor(10s));
    // Still caught while the watch lives: a second signal is harmless.
    raise(signo);
    (*watch)->Stop();
  }
  EXPECT_EQ(g_host_sigterm.load(), 0);
  EXPECT_EQ(g_host_sigint.load(), 0);
}

TEST_F(SignalWatchTest, StopRestoresTheHostHandlersExactly) {
  auto watch = SignalWatch::Start();
  ASSERT_TRUE(watch.ok());
  // Without this check, the comparisons after Stop would also pass if Start had installed nothing.
  EXPECT_NE(currentHandler(SIGTERM), &hostSigterm);
  (*watch)->Stop();
  (*watch)->Stop();  // idempotent
  // No signal came, so it is Stop that closed done(); a waiter is released either way.
  EXPECT_TRUE((*watch)->done().closed());
  EXPECT_EQ(currentHandler(SIGTERM), &hostSigterm);
  EXPECT_EQ(currentHandler(SIGINT), &hostSigint);
  raise(SIGTERM);
  // No wait is needed: raise returns only after the handler has run in this thread.
  EXPECT_EQ(g_host_sigterm.load(), 1);
}

TEST_F(SignalWatchTest, HangupIsTakenOnlyWhenAskedFor) {
  {
    auto watch = SignalWatch::Start();
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(currentHandler(SIGHUP), &hostSighup);
  }
  // The first watch had no explicit Stop. Leaving its scope has to end it, or this Start would be
  // refused as a second watch.
  auto watch = SignalWatch::Start({SIGINT, SIGTERM, SIGHUP});
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  raise(SIGHUP);
  EXPECT_TRUE((*watch)->done().WaitFor(10s));
  (*watch)->Stop();
  EXPECT_EQ(g_host_sighup.load(), 0);
  EXPECT_EQ(currentHandler(SIGHUP), &hostSighup);
  EXPECT_EQ(currentHandler(SIGTERM), &hostSigterm);
}

TEST_F(SignalWatchTest, AFailedStartChangesNothing) {
  // SIGKILL cannot be caught: the signals before it go back as they were.
  auto bad = SignalWatch::Start({SIGHUP, SIGKILL});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "sigaction SIGKILL: invalid argument");
  EXPECT_EQ(currentHandler(SIGHUP), &hostSighup);
  // A failed Start must not keep the single watch slot taken, so a plain Start works right after
  // it.
  auto watch = SignalWatch::Start();
  EXPECT_TRUE(watch.ok());
}

TEST_F(SignalWatchTest, OnlyOneWatchAtATime) {
  auto first = SignalWatch::Start();
  ASSERT_TRUE(first.ok());
  auto second = SignalWatch::Start();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "signal watch already active");
  // The refused second watch must not disarm the first one.
  ASSERT_NE(currentHandler(SIGTERM), SIG_DFL);
  ASSERT_NE(currentHandler(SIGTERM), &hostSigterm);
  // Raised only after the asserts above, because under the default action SIGTERM would end the
  // test process.
  raise(SIGTERM);
  EXPECT_TRUE((*first)->done().WaitFor(10s));
  EXPECT_EQ(g_host_sigterm.load(), 0);
  (*first)->Stop();
  auto third = SignalWatch::Start();
  EXPECT_TRUE(third.ok());
}

TEST_F(SignalWatchTest, SignalStormDuringStopIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto watch = SignalWatch::Start();
    ASSERT_TRUE(watch.ok());
    std::atomic<bool> storming{true};
    // Signals keep arriving from another thread while Stop swaps the handlers, so each one meets
    // either the watch's handler or the host's. The storm ends only after Stop returns, which
    // covers the whole swap.
    std::thread storm([&] {
      while (storming) raise(SIGTERM);
    });
    (*watch)->Stop();
    storming = false;
    storm.join();
  }
}

// The program's opt-in changes process-wide state, so each case runs in a
// child of its own.
TEST(ProgramModeTest, IgnoresSigpipeAndWatchesHangupUnlessNohupIgnoredIt) {
  // The threadsafe style starts the test binary anew for each child, which runs this test again up
  // to its own death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(watchedSignals(), (std::vector<int>{SIGINT, SIGTERM}));
  auto disposition = [](int signo) {
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    return now.sa_handler;
  };
  const struct {
    void (*hangup_at_start)(int);
    std::vector<int> watched;
  } cases[] = {
      {SIG_DFL, {SIGINT, SIGTERM, SIGHUP}},
      {SIG_IGN, {SIGINT, SIGTERM}},  // started under nohup
  };
  for (const auto& tc : cases) {
    // Only the exit status comes back from the child, so the checks are folded into one bool and
    // turned into code 0 or 1.
    EXPECT_EXIT(
        {
          signal(SIGHUP, tc.hangup_at_start);
          signal(SIGPIPE, SIG_DFL);
          SetProgramMode();
          const bool ok = watchedSignals() == tc.watched && disposition(SIGPIPE) == SIG_IGN &&
                          disposition(SIGHUP) == tc.hangup_at_start;
          _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << tc.watched.size();
  }
}

}  // namespace
}  // namespace vorlix::lifecycle
