#include "metrics/proc_parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "metrics/memory.h"
#include "test_support.h"

namespace vorlix::monitoring {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kGiB = kKiB * kKiB * kKiB;

std::string readFixture(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ParseMeminfoTest, ReadsTheTwelveFieldsInBytes) {
  bool has_available = false;
  ProcMemInfo info = parseMeminfo(readFixture("host/meminfo"), &has_available);
  EXPECT_TRUE(has_available);
  EXPECT_EQ(info.MemTotal, 8000000 * kKiB);
  EXPECT_EQ(info.MemFree, 1000000 * kKiB);
  EXPECT_EQ(info.MemAvailable, 5500000 * kKiB);
  EXPECT_EQ(info.Buffers, 500000 * kKiB);
  EXPECT_EQ(info.Cached, 2000000 * kKiB);
  EXPECT_EQ(info.SwapTotal, 2097152 * kKiB);
  EXPECT_EQ(info.SwapFree, 1572864 * kKiB);
  EXPECT_EQ(info.SwapCached, 104858 * kKiB);
  EXPECT_EQ(info.Shmem, 100000 * kKiB);
  EXPECT_EQ(info.SReclaimable, 500000 * kKiB);  // not KReclaimable, which shares the suffix
  EXPECT_EQ(info.Zswap, 2048 * kKiB);
  EXPECT_EQ(info.Zswapped, 8192 * kKiB);

  parseMeminfo(readFixture("old_kernel/meminfo"), &has_available);
  EXPECT_FALSE(has_available);
}

TEST(ParseMeminfoTest, SkipsLinesItCannotUseAndLetsLaterLinesWin) {
  ProcMemInfo info = parseMeminfo(
      "MemTotal: 10 kB\n"
      "MemFree:\n"                     // one field
      "Buffers: -5 kB\n"               // not unsigned
      "Cached: 12x kB\n"               // not a number
      "Shmem 7\n"                      // no colon is fine
      "SReclaimable:: 9 kB\n"          // only one colon is dropped
      "MemTotal: 20 kB\n"              // later line wins
      "Zswap: 99999999999999999 kB");  // saturates instead of wrapping
  ProcMemInfo want;
  want.MemTotal = 20 * kKiB;
  want.Shmem = 7 * kKiB;
  want.Zswap = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(info, want);
}

TEST(MemoryFormulaTest, HtopLikeUsed) {
  ProcMemInfo example = parseMeminfo(readFixture("host/meminfo"));
  EXPECT_EQ(htopLikeFrom(example), (MemoryUsage{8192000000, 4198400000, "htoplike"}));

  // Reclaimable above the total: total - free + shmem.
  ProcMemInfo over;
  over.MemTotal = 1000;
  over.MemFree = 300;
  over.Cached = 600;
  over.SReclaimable = 200;
  over.Shmem = 50;
  EXPECT_EQ(htopLikeFrom(over), (MemoryUsage{1000, 750, "htoplike"}));

  EXPECT_EQ(htopLikeFrom(ProcMemInfo{}), (MemoryUsage{0, 0, "htoplike"}));

  // A free figure above the total gives no wrapped-round used figure.
  ProcMemInfo corrupt;
  corrupt.MemTotal = 1000;
  corrupt.MemFree = 5000;
  EXPECT_EQ(htopLikeFrom(corrupt), (MemoryUsage{1000, 0, "htoplike"}));
}

TEST(MemoryFormulaTest, SwapUsed) {
  struct Case {
    uint64_t total, free, cached, want_used;
  };
  const Case cases[] = {
      {2 * kGiB, 3 * kGiB / 2, kGiB / 10, 2 * kGiB - 3 * kGiB / 2 - kGiB / 10},  // 0.4 GiB
      // free + cached above the total: the cached part is not subtracted.
      {2 * kGiB, 195 * kGiB / 100, kGiB / 10, 2 * kGiB - 195 * kGiB / 100},  // 0.05 GiB
      {0, 0, 0, 0},
      {100, 200, 0, 0},  // corrupt: free above total
  };
  for (const Case& c : cases) {
    ProcMemInfo info;
    info.SwapTotal = c.total;
    info.SwapFree = c.free;
    info.SwapCached = c.cached;
    EXPECT_EQ(swapFrom(info), (Usage{c.total, c.want_used})) << c.total << " " << c.free;
  }
}

TEST(ParseProcStatTest, TotalLeavesGuestOutAndIdleIncludesIowait) {
  Result<CpuTimes> times = parseProcStat(readFixture("busy/stat"));
  ASSERT_TRUE(times.ok()) << times.error().message();
  EXPECT_EQ(*times, (CpuTimes{1800, 1400}));

  struct Case {
    const char* text;
    bool ok;
    CpuTimes want;
  };
  const Case cases[] = {
      {"cpu  1 2 3 4\n", true, {10, 4}},  // the oldest kernels: four fields
      {"intr 5\ncpu\t1 1 1 1 1 1 1 1 1 1\n", true, {8, 2}},
      {"cpu0 1 2 3 4 5\n", false, {}},  // per-CPU lines only
      {"cpu  1 2 3\n", false, {}},
      {"cpu  1 2 x 4 5\n", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    Result<CpuTimes> r = parseProcStat(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ParseLoadavgAndUptimeTest, AcceptOnlyFiniteNumbers) {
  EXPECT_EQ(parseLoadavg(readFixture("host/loadavg")).ValueOr({}), (LoadAvg{0.52, 0.58, 1.25}));
  for (const char* bad : {"", "0.1 0.2", "nan 0.1 0.2", "0.1 inf 0.2", "0.1 0.2 x"}) {
    EXPECT_FALSE(parseLoadavg(bad).ok()) << bad;
  }

  EXPECT_EQ(parseUptime(readFixture("host/uptime")).ValueOr(0), 350735u);
  EXPECT_EQ(parseUptime("0.99 1").ValueOr(7), 0u);
  for (const char* bad : {"", "-1.5 2", "nan 1", "1e30 1", "12s 1"}) {
    EXPECT_FALSE(parseUptime(bad).ok()) << bad;
  }
}

TEST(ParseCpuinfoTest, EntriesAndPhysicalCores) {
  Cpuinfo x86 = parseCpuinfo(readFixture("host/cpuinfo"));
  ASSERT_EQ(x86.entries.size(), 4u);
  EXPECT_EQ(x86.entries[3],
            (CpuinfoEntry{"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "GenuineIntel", "6"}));
  EXPECT_EQ(x86.physicalCores, 2);  // four threads on two cores

  Cpuinfo arm = parseCpuinfo(readFixture("arm64/cpuinfo"));
  EXPECT_EQ(arm.entries.size(), 4u);
  EXPECT_EQ(arm.entries[0], CpuinfoEntry{});
  EXPECT_EQ(arm.physicalCores, 0);  // no core ids: the topology decides

  // Same core id in two packages counts twice; the id order in a block does not matter.
  Cpuinfo two_packages = parseCpuinfo(
      "processor : 0\nphysical id : 0\ncore id : 0\n\n"
      "processor : 1\ncore id : 0\nphysical id : 1\n\n"
      "processor : 2\nphysical id : 1\ncore id : 0\n");
  EXPECT_EQ(two_packages.physicalCores, 2);

  // A header before the first block is no processor.
  EXPECT_TRUE(parseCpuinfo("vendor_id : IBM/S390\nmodel name : x\n").entries.empty());
}

TEST(ParseCpuinfoNameTest, FirstBoardLineWins) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Hardware\t: BCM2835\nModel\t\t: Raspberry Pi Zero W Rev 1.1\n", "BCM2835"},
      {"Model\t: Pi 4 : B\nHardware\t: BCM2711\n", "Pi 4 : B"},
      {"Processor\t:  ARMv7 rev 4  \n", "ARMv7 rev 4"},
      {"Hardware : BCM2835\n", ""},             // a space, not a tab
      {"Hardware\tBCM\nHardware\t: X\n", "X"},  // no colon: not this line
      {"model name\t: Intel\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCpuinfoName(c.text), c.want) << c.text;
  EXPECT_EQ(parseCpuinfoName(readFixture("pi/cpuinfo")), "BCM2835");
}

TEST(ParseFreeOutputTest, MemLineAfterTheHeader) {
  struct Case {
    const char* text;
    Usage want;
  };
  const Case cases[] = {
      {"               total        used        free      shared  buff/cache   available\n"
       "Mem:     8192000000  4198400000  1024000000   102400000  3072000000  5000000000\n"
       "Swap:    2147483648   429496320  1717986918\n",
       {8192000000, 4198400000}},
      {"header\nMem: 100 abc 5\n", {100, 0}},
      {"header\nMem: x 7\n", {0, 7}},
      {"Mem: 1 2\n", {}},                // the first line is the header, whatever it says
      {"header\nMem: 100\n", {}},        // fewer than three fields
      {"header\nSwap: 1 2\n", {}},       // no Mem line
      {"header\nMem: -1 +2\n", {0, 0}},  // unsigned decimal only
      {"header\nMem:\t5\t6\nMem: 7 8\n", {5, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFreeOutput(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vorlix::monitoring
