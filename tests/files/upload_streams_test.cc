/*
 * Exercises a limit on how many streams may run at once and a table that tracks the running
 * streams of each upload id. Blocking is checked with a second thread and short sleeps. The
 * fifteen-minute memory of a cancel is checked with time points passed in by the test, so no test
 * waits that long.
 */
#include "files/upload_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlix::files {
namespace {

using namespace std::chrono_literals;

TEST(FileStreamSlotsTest, NinthWaitsUntilOneIsReleased) {
  FileStreamSlots slots(kFileStreamSlots);
  StreamContext context;
  for (int i = 0; i < kFileStreamSlots; ++i) ASSERT_TRUE(slots.Acquire(context).ok());
  std::atomic<bool> ninth{false};
  std::thread waiter([&] {
    StreamContext own;
    EXPECT_TRUE(slots.Acquire(own).ok());
    ninth = true;
  });
  // It must still be waiting while all eight are held.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ninth.load());
  slots.Release();
  waiter.join();
  EXPECT_TRUE(ninth.load());
  // The waiter keeps the slot it got, so the count is full again: 8 - 1 + 1.
  EXPECT_EQ(slots.held(), kFileStreamSlots);
}

TEST(FileStreamSlotsTest, WaitEndsWithTheContextsError) {
  FileStreamSlots slots(1);
  StreamContext holder;
  ASSERT_TRUE(slots.Acquire(holder).ok());

  StreamContext expiring(SteadyClock::now() + 150ms);
  // The one slot stays taken, so only the context can end this wait, here by its deadline after
  // 150 ms.
  EXPECT_EQ(slots.Acquire(expiring).message(), "context deadline exceeded");

  StreamContext cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.Cancel();
  });
  EXPECT_EQ(slots.Acquire(cancelled).message(), "context canceled");
  canceller.join();
  // Neither failed wait may change the count; the holder's slot is the one left.
  EXPECT_EQ(slots.held(), 1);
}

TEST(UploadLifecyclesTest, WaitReturnsOnceTheLastStreamEnds) {
  UploadLifecycles table;
  auto first = table.Begin("u", "t1", [] {});
  auto second = table.Begin("u", "t2", [] {});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(table.activeFor("u"), 2);

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    table.Wait("u");
    waited = true;
  });
  (*first)();
  (*first)();  // an end action counts once
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited.load());
  // Two begins less one end. Had the repeated call counted, this would be 0 and the waiter would
  // have returned early.
  EXPECT_EQ(table.activeFor("u"), 1);
  (*second)();
  waiter.join();
  // Not cancelled: nothing is kept once idle.
  EXPECT_FALSE(table.activeFor("u"));

  // No upload id: nothing is registered, and waiting returns at once.
  auto none = table.Begin("", "t", [] {});
  ASSERT_TRUE(none.ok());
  (*none)();
  table.Wait("");
  EXPECT_FALSE(table.activeFor(""));
}

TEST(UploadLifecyclesTest, CancelAbortsRunningStreamsAndRefusesNewOnesForFifteenMinutes) {
  UploadLifecycles table;
  const SteadyClock::time_point t0 = SteadyClock::now();
  std::vector<std::string> aborted;
  auto a = table.Begin(
      "u", "ta", [&] { aborted.push_back("ta"); }, t0);
  auto b = table.Begin(
      "u", "tb", [&] { aborted.push_back("tb"); }, t0);
  auto other = table.Begin(
      "v", "tv", [&] { aborted.push_back("tv"); }, t0);
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());

  table.Cancel("u", t0);
  // Compared without waiting: the callbacks have run by the time Cancel returns. "tv" belongs to
  // another id and must stay out.
  EXPECT_EQ(aborted, (std::vector<std::string>{"ta", "tb"}));
  EXPECT_EQ(table.Begin("u", "tc", {}, t0).error().message(), "upload session was cancelled");

  (*a)();
  (*b)();
  // Idle now but still remembered as cancelled.
  EXPECT_EQ(table.activeFor("u"), 0);
  // The memory lasts 900 s from the cancel, end excluded: refused at 899 s, accepted at 900 s.
  EXPECT_FALSE(table.Begin("u", "tc", {}, t0 + 899s).ok());
  auto later = table.Begin("u", "tc", {}, t0 + 900s);
  EXPECT_TRUE(later.ok());
  (*later)();
  (*other)();

  // A cancel for an id nobody streamed yet refuses its streams too.
  table.Cancel("fresh", t0);
  EXPECT_FALSE(table.Begin("fresh", "t", {}, t0 + 1s).ok());
}

TEST(UploadLifecyclesTest, CancelledLifecycleIsKeptWhileAStreamStillRuns) {
  UploadLifecycles table;
  const SteadyClock::time_point t0 = SteadyClock::now();
  auto running = table.Begin(
      "u", "t", [] {}, t0);
  ASSERT_TRUE(running.ok());
  table.Cancel("u", t0);
  // Far past the memory, but the stream has not ended: still refused.
  EXPECT_FALSE(table.Begin("u", "t2", {}, t0 + 3600s).ok());
  (*running)();
  // The time point is the same as in the refusal above, so the end of the stream alone changes the
  // answer.
  EXPECT_TRUE(table.Begin("u", "t3", {}, t0 + 3600s).ok());
}

}  // namespace
}  // namespace vorlix::files
