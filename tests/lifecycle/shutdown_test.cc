/*
 * Tests a coordinator that turns several shutdown requests into one run of its callbacks and at
 * most one call of an exit hook. The hook here is a plain function that records into two globals,
 * which the fixture resets before each test. The tests send requests that overlap, repeat or meet
 * a failing callback, then check the recorded calls and code.
 */
#include "lifecycle/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace vorlix::lifecycle {
namespace {

std::atomic<int> g_exit_calls{0};
// No test here passes -1, so it stands for a hook that was not called.
std::atomic<int64_t> g_exit_code{-1};

void recordExit(int64_t code) {
  ++g_exit_calls;
  g_exit_code = code;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_exit_calls = 0;
    g_exit_code = -1;
  }
};

TEST_F(ShutdownTest, ConcurrentCallsGiveOneExitWithTheHighestCode) {
  for (int round = 0; round < 20; ++round) {
    // SetUp runs once for the whole test, so the count is cleared for each round here; otherwise
    // the second round would end at 2.
    g_exit_calls = 0;
    std::atomic<bool> body_entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> warning_restores{0};
    // The body of the first caller (code 0) is held until the second caller
    // (code 42) is in; the 42 must still reach the exit hook.
    shutdownCoordinator coordinator(
        [&] {
          ++warning_restores;
          body_entered = true;
          while (!release) std::this_thread::yield();
        },
        [] { return Error(); }, &recordExit);
    std::thread first([&] { coordinator.shutdown(0); });
    while (!body_entered) std::this_thread::yield();
    std::thread second([&] { coordinator.shutdown(42); });
    // Nothing reports that the second thread is inside shutdown, so the pause gives it time to get
    // there while the body is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(g_exit_calls.load(), 1);
    EXPECT_EQ(g_exit_code.load(), 42);
    EXPECT_EQ(warning_restores.load(), 1);
  }
}

TEST_F(ShutdownTest, LaterLowerCodeDoesNotRunTheBodyAgain) {
  int netstatic_stops = 0;
  shutdownCoordinator coordinator([] {}, [&] { ++netstatic_stops; return Error(); },
                                  &recordExit);
  coordinator.shutdown(42);
  // A lower code after a finished run changes nothing: no second stop, no second exit and no 0
  // over the 42.
  coordinator.shutdown(0);
  EXPECT_EQ(g_exit_calls.load(), 1);
  EXPECT_EQ(g_exit_code.load(), 42);
  EXPECT_EQ(netstatic_stops, 1);
}

TEST_F(ShutdownTest, AFailedRunLeavesTheExitHookToItsCaller) {
  int netstatic_stops = 0;
  shutdownCoordinator coordinator([] {}, [&] { ++netstatic_stops; return Error(); },
                                  &recordExit);
  coordinator.leaveExitToCaller();
  coordinator.shutdown(0);
  EXPECT_EQ(netstatic_stops, 1);
  EXPECT_EQ(g_exit_calls.load(), 0);
}

TEST_F(ShutdownTest, TrafficHistoryStopFailureIsLoggedAndShutdownGoesOn) {
  testing::LogCapture log;
  std::vector<std::string> order;
  shutdownCoordinator coordinator([&] { order.push_back("warning"); },
                                  [&] {
                                    order.push_back("netstatic");
                                    return Error::New("disk full");
                                  },
                                  &recordExit);
  coordinator.shutdown(0);
  EXPECT_EQ(order, (std::vector<std::string>{"warning", "netstatic"}));
  EXPECT_TRUE(log.contains("Failed to stop netstatic monitoring: disk full"));
  // The failed stop does not alter the exit code that was asked for.
  EXPECT_EQ(g_exit_code.load(), 0);
}

}  // namespace
}  // namespace vorlix::lifecycle
