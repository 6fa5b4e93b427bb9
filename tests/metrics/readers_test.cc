// The readers against fixture trees: the library ones through HOST_PROC,
// the agent's own through OwnProcFiles and the HostProc setting.
#include <gtest/gtest.h>

#include "metrics/cpu.h"
#include "metrics/memory.h"
#include "metrics/procfs.h"
#include "metrics/system.h"
#include "test_support.h"

namespace vorlix::monitoring {
namespace {

constexpr uint64_t kKiB = 1024;

class HostProcTest : public ::testing::Test {
 protected:
  void point(const std::string& tree) { env_.Set(tree.c_str()); }
  ScopedEnv env_{"HOST_PROC", fixture("host").c_str()};
};

TEST_F(HostProcTest, PathFollowsTheVariableAtEachCall) {
  EXPECT_EQ(procfs::procPath("stat"), fixture("host") + "/stat");
  env_.Set("");
  EXPECT_EQ(procfs::procPath("stat"), "/proc/stat");
  env_.Set(nullptr);
  EXPECT_EQ(procfs::procPath("stat"), "/proc/stat");
}

TEST_F(HostProcTest, LibraryFiguresFromTheTree) {
  Result<procfs::VirtualMemoryStat> vm = procfs::VirtualMemory();
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  EXPECT_EQ(vm->total, 8000000 * kKiB);
  EXPECT_EQ(vm->available, 5500000 * kKiB);
  EXPECT_EQ(vm->free, 1000000 * kKiB);
  EXPECT_EQ(procfs::SwapMemory().ValueOr({}), (Usage{2097152 * kKiB, 524288 * kKiB}));
  EXPECT_EQ(Load(), (LoadAvg{0.52, 0.58, 1.25}));
  EXPECT_EQ(Uptime().ValueOr(0), 350735u);

  point(fixture("old_kernel"));  // no MemAvailable line
  vm = procfs::VirtualMemory();
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->available, (500000 + 100000 + 900000) * kKiB);

  point(fixture("missing"));
  EXPECT_FALSE(procfs::VirtualMemory().ok());
  EXPECT_FALSE(procfs::SwapMemory().ok());
  EXPECT_EQ(Load(), LoadAvg{});
  Result<uint64_t> uptime = Uptime();
  EXPECT_EQ(uptime.error().message(),
            "open " + fixture("missing") + "/uptime: no such file or directory");
}

TEST_F(HostProcTest, BusyPercentSinceThePreviousSample) {
  // Whatever the earlier samples were, two reads of one file leave it as the baseline.
  (void)procfs::BusyPercent();
  EXPECT_EQ(procfs::BusyPercent().ValueOr(-1), 0);
  point(fixture("busy"));
  // busy 150 -> 400 of total 1000 -> 1800: guest not counted twice, iowait idle.
  EXPECT_DOUBLE_EQ(procfs::BusyPercent().ValueOr(-1), 31.25);
  point(fixture("host"));
  EXPECT_EQ(procfs::BusyPercent().ValueOr(-1), 0);  // backwards: a new baseline
  point(fixture("busy"));
  EXPECT_DOUBLE_EQ(CpuUsage(), 31.25);
  point(fixture("missing"));
  EXPECT_FALSE(procfs::BusyPercent().ok());
  EXPECT_EQ(CpuUsage(), 0);
  point(fixture("busy"));
  EXPECT_EQ(CpuUsage(), 0);  // a failed read left the baseline alone
}

TEST(CpuBusyTrackerTest, Samples) {
  struct Case {
    CpuTimes sample;
    double want;
  };
  const Case cases[] = {
      {{1000, 900}, 0},     // baseline
      {{2000, 1400}, 50},   // 500 of 1000 busy
      {{2000, 1400}, 0},    // no time passed
      {{2100, 1400}, 100},  // all busy
      {{1500, 1000}, 0},    // total went back: restart
      {{1600, 1100}, 0},    // all idle
      {{1700, 1090}, 100},  // idle went back (iowait can): clamped
      {{1800, 1300}, 0},    // busy went back
      {{1900, 1325}, 75},
  };
  procfs::CpuBusyTracker tracker;
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(tracker.Sample(c.sample), c.want) << c.sample.total << "/" << c.sample.idle;
  }
}

TEST_F(HostProcTest, CpuDescriptionFromCpuinfoThenTopology) {
  procfs::CpuDescription x86 = procfs::DescribeCPUs(fixture("missing_sys"));
  ASSERT_TRUE(x86.entries.ok());
  EXPECT_EQ(x86.entries->size(), 4u);
  EXPECT_EQ(x86.logical, 4);
  EXPECT_EQ(x86.physical, 2);

  point(fixture("arm64"));
  procfs::CpuDescription arm = procfs::DescribeCPUs(fixture("arm64_sys"));
  EXPECT_EQ(arm.logical, 4);
  EXPECT_EQ(arm.physical, 2);  // core_cpus_list or, older, thread_siblings_list
  EXPECT_EQ(procfs::DescribeCPUs(fixture("missing_sys")).physical, 0);

  point(fixture("missing"));
  procfs::CpuDescription none = procfs::DescribeCPUs(fixture("missing_sys"));
  EXPECT_FALSE(none.entries.ok());
  EXPECT_GE(none.logical, 1);  // the C library's count
}

TEST_F(HostProcTest, CpuStaticInfoNameFallbacks) {
  OwnProcFiles pi;
  pi.cpuinfo = VORLIX_PROCFS_FIXTURES "/pi/cpuinfo";

  CpuInfo x86 = CpuStaticInfo(pi);
  EXPECT_EQ(x86.Name, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(x86.LogicalCores, 4);
  EXPECT_EQ(x86.PhysicalCores, 2);
  EXPECT_EQ(x86.Usage, 0);
#if defined(__x86_64__)
  EXPECT_EQ(x86.Architecture, "amd64");
#endif

  // The library knows no CPU: the board line of the agent's own cpuinfo.
  point(fixture("missing"));
  EXPECT_EQ(CpuStaticInfo(pi).Name, "BCM2835");
  OwnProcFiles nothing;
  nothing.cpuinfo = VORLIX_PROCFS_FIXTURES "/missing/cpuinfo";
  EXPECT_EQ(CpuStaticInfo(nothing).Name, "Unknown");
  EXPECT_FALSE(readCPUNameFromProc(nothing).ok());

  // Entries without any name stay nameless; the board line is not consulted.
  point(fixture("arm64"));
  EXPECT_EQ(CpuStaticInfo(pi).Name, "");
  // The library's Pi entry carries a model name.
  point(fixture("pi"));
  EXPECT_EQ(Cpu(pi).Name, "ARMv6-compatible processor rev 7 (v6l)");
}

TEST(OwnMeminfoTest, RamChoosesByTheSettings) {
  OwnProcFiles own;
  own.meminfo = VORLIX_PROCFS_FIXTURES "/host/meminfo";
  OwnProcFiles unreadable;
  unreadable.meminfo = VORLIX_PROCFS_FIXTURES "/missing/meminfo";
  // The library sees a different tree, so each figure shows where it came from.
  ScopedEnv env("HOST_PROC", fixture("old_kernel").c_str());
  const MemoryUsage htop{8192000000, 4198400000, "htoplike"};
  const MemoryUsage library{4000000 * kKiB, (4000000 - 1500000) * kKiB, "procfs"};
  const MemoryUsage include_cache{4000000 * kKiB, (4000000 - 500000) * kKiB, "includeCache"};

  struct Case {
    bool include_cache, raw_used;
    const OwnProcFiles& files;
    const char* library_tree;
    MemoryUsage want;
  };
  const Case cases[] = {
      {false, false, own, "old_kernel", htop},
      {false, false, unreadable, "old_kernel", library},
      {false, false, unreadable, "missing", {0, 0, "procfs"}},
      {false, true, own, "old_kernel", htop},
      {false, true, unreadable, "old_kernel", {0, 0, "htoplike"}},
      {true, true, own, "old_kernel", include_cache},  // include-cache goes first
      {true, false, own, "missing", {0, 0, ""}},
  };
  for (const Case& c : cases) {
    env.Set(fixture(c.library_tree).c_str());
    Config config;
    config.MemoryIncludeCache = c.include_cache;
    config.MemoryReportRawUsed = c.raw_used;
    EXPECT_EQ(Ram(config, c.files), c.want) << c.include_cache << c.raw_used << c.library_tree;
    EXPECT_EQ(RamThenSwap(config, c.files).ram, c.want);
  }

  env.Set(fixture("old_kernel").c_str());
  EXPECT_EQ(GetMemSysStats(), library);
  EXPECT_EQ(ReadProcMeminfo(unreadable).error().message(),
            std::string("open ") + unreadable.meminfo + ": no such file or directory");
}

TEST(OwnMeminfoTest, SwapFallsBackToTheLibrary) {
  OwnProcFiles own;
  own.meminfo = VORLIX_PROCFS_FIXTURES "/host/meminfo";
  OwnProcFiles unreadable;
  unreadable.meminfo = VORLIX_PROCFS_FIXTURES "/missing/meminfo";
  ScopedEnv env("HOST_PROC", fixture("host").c_str());
  const Usage own_figures{2097152 * kKiB, (2097152 - 1572864 - 104858) * kKiB};
  EXPECT_EQ(Swap(own), own_figures);
  EXPECT_EQ(Swap(unreadable), (Usage{2097152 * kKiB, 524288 * kKiB}));  // cached counts as used
  EXPECT_EQ(RamThenSwap(Config{}, unreadable).swap, (Usage{2097152 * kKiB, 524288 * kKiB}));
  env.Set(fixture("missing").c_str());
  EXPECT_EQ(Swap(unreadable), Usage{});
  EXPECT_EQ(RamThenSwap(Config{}, own).swap, own_figures);
}

TEST(ProcessCountTest, CountsNumericEntriesOfAnyKind) {
  // 1, 42, 4194304 (files) and 1000 (a directory); not "12abc" or a number past 64 bits.
  EXPECT_EQ(processCountLinux(fixture("host")), 4);
  Config config;
  config.HostProc = fixture("host");
  EXPECT_EQ(ProcessCount(config), 4);
  EXPECT_EQ(processCountLinux(fixture("arm64_sys")), 0);
  // Not a directory: the real /proc, where at least this process is listed.
  for (const std::string& not_a_dir :
       {fixture("host/meminfo"), fixture("missing"), std::string()}) {
    config.HostProc = not_a_dir;
    EXPECT_GE(ProcessCount(config), 1) << not_a_dir;
  }
}

}  // namespace
}  // namespace vorlix::monitoring
