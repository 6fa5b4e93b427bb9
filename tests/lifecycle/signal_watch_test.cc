#include "lifecycle/signal_watch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

namespace vorlix::lifecycle {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_host_sigterm{0};
std::atomic<int> g_host_sigint{0};
void hostSigterm(int) { ++g_host_sigterm; }
void hostSigint(int) { ++g_host_sigint; }

// Installs a host handler for both signals and puts the defaults back after.
class SignalWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host_sigterm = 0;
    g_host_sigint = 0;
    install(SIGTERM, &hostSigterm, &saved_term_);
    install(SIGINT, &hostSigint, &saved_int_);
  }
  void TearDown() override {
    sigaction(SIGTERM, &saved_term_, nullptr);
    sigaction(SIGINT, &saved_int_, nullptr);
  }
  static void install(int signo, void (*handler)(int), struct sigaction* saved) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, saved);
  }
  static void (*currentHandler(int signo))(int) {
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction saved_term_ {};
  struct sigaction saved_int_ {};
};

TEST_F(SignalWatchTest, CaughtSignalEndsTheWatchAndNotTheProcess) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto watch = SignalWatch::Start();
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    EXPECT_FALSE((*watch)->done().closed());
    raise(signo);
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
  EXPECT_NE(currentHandler(SIGTERM), &hostSigterm);
  (*watch)->Stop();
  (*watch)->Stop();  // idempotent
  EXPECT_TRUE((*watch)->done().closed());
  EXPECT_EQ(currentHandler(SIGTERM), &hostSigterm);
  EXPECT_EQ(currentHandler(SIGINT), &hostSigint);
  raise(SIGTERM);
  EXPECT_EQ(g_host_sigterm.load(), 1);
}

TEST_F(SignalWatchTest, OnlyOneWatchAtATime) {
  auto first = SignalWatch::Start();
  ASSERT_TRUE(first.ok());
  auto second = SignalWatch::Start();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "signal watch already active");
  (*first)->Stop();
  auto third = SignalWatch::Start();
  EXPECT_TRUE(third.ok());
}

TEST_F(SignalWatchTest, SignalStormDuringStopIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto watch = SignalWatch::Start();
    ASSERT_TRUE(watch.ok());
    std::atomic<bool> storming{true};
    std::thread storm([&] {
      while (storming) raise(SIGTERM);
    });
    (*watch)->Stop();
    storming = false;
    storm.join();
  }
}

}  // namespace
}  // namespace vorlix::lifecycle
