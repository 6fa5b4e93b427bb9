/*
 * Exercises the admission bookkeeping with times passed in by hand, so nothing sleeps and no
 * socket is opened. Admit takes a connection, if need be naming an idle one that must give way, or
 * refuses it when a cap is reached and no counted connection is idle. SetIdle decides which
 * connections may be displaced and when their idle time began. Remove frees a place, and ignores
 * ids that are not held.
 */
#include "dashboard/server/connection_limits.h"

#include <gtest/gtest.h>

namespace vorlix::dashboard {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<uint64_t>;

const SteadyClock::time_point kT0 = SteadyClock::time_point() + 1h;

TEST(ConnectionLimitsTest, PerAddressCapDisplacesThatAddressesLongestIdle) {
  ConnectionLimits limits(100, 2);
  EXPECT_TRUE(limits.Admit(1, "a", kT0).admitted);
  EXPECT_TRUE(limits.Admit(2, "a", kT0 + 1s).admitted);
  EXPECT_TRUE(limits.Admit(3, "b", kT0 + 2s).admitted);
  // 1 is busy now, so 2 is the one idle longest at "a".
  limits.SetIdle(1, false, kT0 + 3s);
  ConnectionLimits::Admission next = limits.Admit(4, "a", kT0 + 4s);
  EXPECT_TRUE(next.admitted);
  EXPECT_EQ(next.displaced, Ids{2});
  // A connection that went idle again counts from then: 4 is older.
  limits.SetIdle(1, true, kT0 + 5s);
  EXPECT_EQ(limits.Admit(5, "a", kT0 + 6s).displaced, Ids{4});

  limits.SetIdle(1, false, kT0 + 7s);
  limits.SetIdle(5, false, kT0 + 7s);
  const ConnectionLimits::Admission refused = limits.Admit(6, "a", kT0 + 8s);
  EXPECT_FALSE(refused.admitted);
  EXPECT_TRUE(refused.displaced.empty());
  EXPECT_TRUE(limits.Admit(7, "b", kT0 + 8s).admitted);  // other addresses are not held up
  limits.Remove(5);
  limits.Remove(6);  // never admitted: ignored
  EXPECT_TRUE(limits.Admit(8, "a", kT0 + 9s).admitted);
  // Left are 1 and 8 at "a", 3 and 7 at "b": 2 and 4 were displaced, 5 was removed and 6 never got
  // in.
  EXPECT_EQ(limits.size(), 4u);
}

TEST(ConnectionLimitsTest, TotalCapDisplacesTheLongestIdleOfAnyAddress) {
  ConnectionLimits limits(3, 0);
  EXPECT_TRUE(limits.Admit(1, "a", kT0).admitted);
  EXPECT_TRUE(limits.Admit(2, "b", kT0 + 1s).admitted);
  EXPECT_TRUE(limits.Admit(3, "c", kT0 + 2s).admitted);
  limits.SetIdle(1, false, kT0 + 3s);
  // With 1 busy, 2 has been idle since 1s and 3 since 2s, so 2 goes.
  EXPECT_EQ(limits.Admit(4, "d", kT0 + 4s).displaced, Ids{2});
  limits.Remove(2);  // displaced already: ignored
  EXPECT_EQ(limits.size(), 3u);
  for (uint64_t id : {3, 4}) limits.SetIdle(id, false, kT0 + 5s);
  EXPECT_EQ(limits.idle(), 0u);
  EXPECT_FALSE(limits.Admit(5, "e", kT0 + 6s).admitted);
  limits.Remove(3);
  EXPECT_TRUE(limits.Admit(6, "e", kT0 + 7s).admitted);
}

TEST(ConnectionLimitsTest, ZeroMeansNoCap) {
  ConnectionLimits limits(0, 0);
  for (uint64_t id = 1; id <= 1000; ++id) {
    ASSERT_TRUE(limits.Admit(id, "a", kT0).admitted);
  }
  EXPECT_EQ(limits.size(), 1000u);
}

}  // namespace
}  // namespace vorlix::dashboard
