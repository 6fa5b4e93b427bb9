/*
 * Checks the blocking primitives Once, Signal and WaitFirst with real threads, and Ticker with
 * made-up time points. Atomics carry the observations from the threads to the test body, which
 * joins the threads before it judges the results.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono_literals;

TEST(OnceTest, SecondCallerWaitsForTheFirstBodyToFinish) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> body_finished{false};
  std::atomic<bool> second_saw_unfinished{false};

  std::thread first([&] {
    once.Do([&] {
      ++runs;
      std::this_thread::sleep_for(50ms);
      body_finished = true;
    });
  });
  while (runs.load() == 0) std::this_thread::yield();
  std::thread second([&] {
    once.Do([&] { ++runs; });
    // The flag is set as the body's last step, so finding it false here means Do returned too
    // early.
    if (!body_finished) second_saw_unfinished = true;
  });
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(second_saw_unfinished.load());
  EXPECT_TRUE(once.done());
}

TEST(SignalTest, CloseWakesEveryWaiterAndIsIdempotent) {
  Signal signal;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      signal.Wait();
      ++woken;
    });
  }
  // Some waiters may not have reached Wait yet, so a closed signal must also let late callers
  // through.
  signal.Close();
  signal.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(signal.closed());
  EXPECT_TRUE(signal.WaitFor(0s));
}

TEST(SignalTest, WaitUntilTimesOutWhenOpen) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(10ms));
  EXPECT_FALSE(signal.closed());
}

TEST(WaitFirstTest, ReportsWhichSignalClosedOrTheDeadline) {
  Signal stop, done;
  // Without a closed signal the deadline yields -1; otherwise the result is an index into the
  // list.
  EXPECT_EQ(WaitFirst({&stop, &done}, SteadyClock::now() + 5ms), -1);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    done.Close();
  });
  EXPECT_EQ(WaitFirst({&stop, &done}), 1);
  closer.join();

  // Both closed: the earlier one in the list wins, so stop takes priority.
  stop.Close();
  EXPECT_EQ(WaitFirst({&stop, &done}), 0);
  // With the list swapped, index 0 now stands for done.
  EXPECT_EQ(WaitFirst({&done, &stop}), 0);
}

TEST(WaitFirstTest, ManyConcurrentWaitsAndClosesDoNotLoseWakeups) {
  // A lost wake-up would hang this test (CTest's timeout catches it).
  for (int round = 0; round < 200; ++round) {
    Signal a, b;
    std::thread waiter([&] { EXPECT_GE(WaitFirst({&a, &b}), 0); });
    // Odd rounds close a and even rounds close b, so both list positions are exercised.
    std::thread closer([&] { (round % 2 ? a : b).Close(); });
    closer.join();
    waiter.join();
  }
}

TEST(TickerTest, FiresOncePerDuePeriodAndDropsMissedTicks) {
  // Fire is handed the time, so no sleeping is needed and the results are exact.
  auto start = SteadyClock::time_point{} + 1h;
  Ticker ticker(1s, start);
  EXPECT_EQ(ticker.next(), start + 1s);
  EXPECT_FALSE(ticker.Fire(start + 999ms));
  EXPECT_TRUE(ticker.Fire(start + 1s));
  EXPECT_EQ(ticker.next(), start + 2s);
  // Three and a half periods late: one tick, the next one still in the future.
  EXPECT_TRUE(ticker.Fire(start + 5500ms));
  // At 5.5 s the ticks for 2, 3, 4 and 5 s are due; they collapse into one and the schedule stays
  // on whole seconds.
  EXPECT_EQ(ticker.next(), start + 6s);
  EXPECT_FALSE(ticker.Fire(start + 5999ms));
}

TEST(TickerTest, ZeroPeriodIsRaisedSoLoopsCannotSpin) {
  Ticker ticker(0s);
  EXPECT_GE(ticker.period(), 1ms);
}

}  // namespace
}  // namespace vorlix
