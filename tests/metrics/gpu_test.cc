// GPU names and per-device figures against fixture trees and fake tools.
#include "metrics/gpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace vorlix::monitoring {

// Gives gtest readable fields in failure messages. Both this and the operator below are found by
// argument-dependent lookup, which ignores members of an unnamed namespace, so they stay outside
// the one that follows.
inline void PrintTo(const DetailedGPUInfo& d, std::ostream* os) {
  *os << "{\"" << d.Name << "\", total " << d.MemoryTotal << ", used " << d.MemoryUsed << ", util "
      << d.Utilization << ", temp " << d.Temperature << "}";
}
inline bool operator==(const DetailedGPUInfo& a, const DetailedGPUInfo& b) {
  // Utilization is compared exactly, with no tolerance. That holds for the expected figures here,
  // since values such as 37 and 12.5 have exact binary forms. A value such as 0.1 would need a
  // closer look.
  return a.Name == b.Name && a.MemoryTotal == b.MemoryTotal && a.MemoryUsed == b.MemoryUsed &&
         a.Utilization == b.Utilization && a.Temperature == b.Temperature;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The result is also pasted between single quotes in shell scripts, so the fixture directory must
// not contain a single quote.
std::string gpuFixture(const std::string& name) {
  return std::string(VORLIX_GPU_FIXTURES) + "/" + name;
}

// The 64-bit type matters for the products: 40960 * kMiB is 42949672960, which does not fit in 32
// bits.
constexpr uint64_t kMiB = 1024 * 1024;

// A host tree (the probe's root) and a directory that is the whole PATH, so
// that no real lspci or vendor tool can answer. Scripts call programs by
// absolute path for the same reason.
class GpuHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "metrics_gpu_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    // dir_ is set only after it succeeds, because gtest runs TearDown even when SetUp has failed.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    bin_ = dir_ + "/bin";
    fs::create_directories(bin_);
    probe_.root = dir_ + "/host";
    fs::create_directories(probe_.root);
    path_.Set(bin_.c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void file(const std::string& path, const std::string& content) {
    // Plain string concatenation is needed here. With fs::path's operator/ an absolute right-hand
    // side would replace the root, and the file would land in the real host's tree.
    fs::path full = probe_.root + path;
    fs::create_directories(full.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // probe reads it. Binary mode and std::string keep embedded NUL bytes.
    std::ofstream(full, std::ios::binary) << content;
  }

  // A DRM card whose device is bound to `driver`.
  std::string card(const std::string& name, const std::string& driver) {
    std::string device = "/sys/class/drm/" + name + "/device";
    fs::create_directories(probe_.root + device);
    // The link dangles on purpose: it leads to sys/bus/platform/drivers in the fixture tree, where
    // nothing is created. The driver name is thus available from the link text alone. A second
    // card of the same name in one test would throw, as the link already exists.
    fs::create_symlink("../../../../bus/platform/drivers/" + driver,
                       probe_.root + device + "/driver");
    // Relative to the probe's root, so it can be passed to file() as it is. Functions that take a
    // device directory directly need probe_.root put in front.
    return device;
  }

  // Takes a complete path, unlike file(), which adds the root. Writing truncates, so a test can
  // call this again to swap a tool's behaviour halfway through.
  void script(const std::string& full_path, const std::string& body) {
    fs::create_directories(fs::path(full_path).parent_path());
    std::ofstream(full_path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(full_path.c_str(), 0755);
  }
  // A program found through PATH.
  void onPath(const std::string& name, const std::string& body) { script(bin_ + "/" + name, body); }
  // A program at its default place in the host tree.
  void atDefault(const std::string& path, const std::string& body) {
    script(probe_.root + path, body);
  }

  // Prints the fixture only when called with exactly the expected arguments.
  static std::string printsWhen(const std::string& args, const std::string& fixture_name) {
    // "$*" joins the arguments with spaces, so -q and -x compare equal to '-q -x'. Any other call
    // exits with 3 and prints nothing, which makes a changed command line show up as a failed run.
    return "[ \"$*\" = '" + args + "' ] || exit 3\nexec /bin/cat '" + gpuFixture(fixture_name) +
           "'";
  }

  std::string dir_;
  std::string bin_;
  GpuProbe probe_;
  ScopedEnv path_{"PATH", nullptr};
};

// --- GPU name ------------------------------------------------------------------

TEST(GpuNameListTest, CountsDistinctNamesInFirstSeenOrder) {
  // An empty list and a list of blank names both read as "None", so callers never show an empty
  // string.
  EXPECT_EQ(formatGPUNameList({}), "None");
  EXPECT_EQ(formatGPUNameList({" ", "", "\t\n"}), "None");
  // " B " is trimmed before counting and so joins "B" for a count of 2. A single "C" gets no
  // count. The two escaped bytes are the UTF-8 multiplication sign, and the space after them also
  // ends the hex escape, which would otherwise take in a following hex digit.
  EXPECT_EQ(formatGPUNameList({"A", " B ", "A", "B", "A", "C"}), "A \xc3\x97 3, B \xc3\x97 2, C");
}

TEST(GpuNameLspciTest, NamesFromDisplayLines) {
  const std::string kIntel =
      "00:02.0 VGA compatible controller: Intel Corporation AlderLake-S GT1 (rev 0c)\n";
  const std::string kNvidia =
      "01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)\n";
  // A server management adapter. Its name is reported when nothing better is found, and dropped as
  // soon as a line such as kNvidia is present.
  const std::string kAspeed =
      "02:00.0 VGA compatible controller: ASPEED Technology, Inc. ASPEED Graphics Family (rev "
      "52)\n";
  // In the first case a VGA line and a 3D controller line give the same NVIDIA name once the slot,
  // class and revision are cut off, so they count as 2, while the bridge and audio lines are
  // ignored. An excluded virtual adapter does not count as a vendor card, so the management
  // adapter beside it is still reported.
  const struct {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"two identical NVIDIA and an Intel",
       "00:00.0 Host bridge: Intel Corporation Device 4668 (rev 02)\n" + kIntel + kNvidia +
           "01:00.1 Audio device: NVIDIA Corporation AD102 High Definition Audio Controller\n" +
           "41:00.0 3D controller: NVIDIA Corporation AD102 [GeForce RTX 4090] (rev a1)\n",
       "Intel Corporation AlderLake-S GT1, NVIDIA Corporation AD102 [GeForce RTX 4090] \xc3\x97 2"},
      {"virtio only", "00:01.0 VGA compatible controller: Red Hat, Inc. Virtio 1.0 GPU (rev 01)\n",
       "None"},
      {"management adapter alone", kAspeed, "ASPEED Technology, Inc. ASPEED Graphics Family"},
      {"management adapter beside a vendor card", kAspeed + kNvidia,
       "NVIDIA Corporation AD102 [GeForce RTX 4090]"},
      {"excluded vendor line leaves the second pass",
       "00:02.0 Display controller: Qualcomm Virtio GPU\n" + kAspeed,
       "ASPEED Technology, Inc. ASPEED Graphics Family"},
      {"qemu standard VGA and cirrus",
       "00:02.0 VGA compatible controller: Device 1234:1111 (rev 02)\n"
       "00:03.0 VGA compatible controller: Cirrus Logic GD 5446\n",
       "None"},
      {"hyper-v", "00:08.0 VGA compatible controller: Microsoft Corporation Hyper-V virtual VGA\n",
       "None"},
      {"crlf lines, name ends at the colon",
       "03:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 (rev c1)\r\n"
       "04:00.0 Display controller:\n",
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"},
      {"no display line", "00:1f.3 Audio device: Intel Corporation Device 7ad0\n", "None"},
      {"empty output", "", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(gpuNameFromLspciOutput(c.output), c.want) << c.name;
}

TEST(GpuNameLspciTest, ExclusionPatterns) {
  // "1111" is matched as a prefix: "11110 something" is excluded, while "Device 1111" is not. The
  // Cirrus rows vary case and separators around the model number, and GD 7548 shows that the
  // vendor name alone does not exclude a card.
  const struct {
    const char* name;
    bool excluded;
  } cases[] = {
      {"", true},
      {"1111", true},
      {"11110 something", true},
      {"Device 1111", false},
      {"Cirrus Logic GD 5446", true},
      {"cirrus logic cl-gd 5430", true},
      {"CIRRUS LOGIC CL GD 5480", true},
      {"Cirrus Logic GD 7548", false},
      {"Red Hat, Inc. QXL paravirtual graphic card", true},
      {"VMware SVGA II Adapter", true},
      {"NVIDIA Corporation GA102", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExcludedLspciGPUName(c.name), c.excluded) << c.name;
}

TEST(GpuNameSocTest, ParsesDeviceTreeCompatible) {
  using namespace std::string_literals;
  const struct {
    const char* driver;
    // Device tree strings are NUL-terminated and stored back to back. The s suffix keeps the
    // embedded NULs; building the string from a plain literal would stop at the first one and lose
    // the later entries.
    std::string compatible;
    // Empty means that the pair names no known model, which leaves the choice to the driver table.
    // So v3d-drm gives nothing here even with a bcm2712 entry, yet drmDriverName has a name for
    // it.
    std::string want;
  } cases[] = {
      {"msm", "qcom,adreno-630.2\0qcom,adreno\0"s, "Qualcomm Adreno 630"},
      {"msm", "qcom,mdss\0"s, "Qualcomm Adreno"},
      {"other", "QCOM,ADRENO_750"s, "Qualcomm Adreno 750"},
      {"panfrost", "rockchip,rk3399-mali\0arm,mali-t860\0"s, "ARM Mali T860"},
      {"lima", "arm,mali-400\0"s, "ARM Mali"},
      {"vc4", "brcm,bcm2712-vc6\0"s, "Broadcom VideoCore VII (Pi 5)"},
      {"v3d", "brcm,bcm2711-v3d\0"s, "Broadcom VideoCore VI (Pi 4)"},
      {"vc4-drm", "brcm,bcm2835-vc4\0"s, "Broadcom VideoCore IV"},
      {"v3d-drm", "brcm,bcm2712-v3d\0"s, ""},
      {"vc4", "brcm,unknown\0"s, ""},
      {"sun4i-drm", "allwinner,sun50i-h6-display-engine\0"s, "Allwinner H6"},
      {"sun4i-drm", "allwinner,display-engine\0"s, "Allwinner Display Engine"},
      {"tegra", "nvidia,tegra194-host1x\0"s, "NVIDIA Tegra Xavier"},
      {"tegra", "nvidia,tegra234-host1x\0"s, "NVIDIA Orin"},
      {"tegra", "nvidia,tegra186\0"s, ""},
      {"amdgpu", "anything"s, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSocModel(c.driver, c.compatible), c.want) << c.driver << " " << c.compatible;
  }
}

TEST(GpuNameSysfsTest, CardPathsAndDriverNames) {
  EXPECT_TRUE(isDRMCardPath("/sys/class/drm/card0"));
  EXPECT_TRUE(isDRMCardPath("/sys/class/drm/card12/"));
  EXPECT_FALSE(isDRMCardPath("/sys/class/drm/card"));
  // Connectors and render nodes sit in the same directory as the cards. Accepting them would count
  // one GPU several times.
  EXPECT_FALSE(isDRMCardPath("/sys/class/drm/card0-HDMI-A-1"));
  EXPECT_FALSE(isDRMCardPath("/sys/class/drm/renderD128"));

  EXPECT_EQ(drmDriverName("v3d-drm"), "Broadcom V3D (Raspberry Pi 4/5)");
  EXPECT_EQ(drmDriverName("msm_drm"), "Qualcomm Adreno (Unknown Model)");
  // A driver outside the name table still gets a usable name, made from a fixed prefix and the
  // driver itself.
  EXPECT_EQ(drmDriverName("amdgpu"), "Direct Render Manager amdgpu");
  // An empty driver must stay empty and not become a bare prefix, so that a card without a driver
  // link adds no name.
  EXPECT_EQ(drmDriverName(""), "");
  EXPECT_TRUE(isVirtualDRMDriver("cirrus-qemu"));
  EXPECT_FALSE(isVirtualDRMDriver("amdgpu"));
  EXPECT_TRUE(isExcludedSysfsGPUName("Microsoft Hyper-V Video"));
  EXPECT_FALSE(isExcludedSysfsGPUName("Intel Integrated Graphics"));
}

TEST_F(GpuHostTest, LspciWinsOverSysfs) {
  card("card0", "amdgpu");
  // The fake insists on being called without arguments, and its warning goes to standard error to
  // show that this text does not end up in the name.
  onPath("lspci",
         "[ $# = 0 ] || exit 3\necho '03:00.0 VGA compatible controller: Advanced Micro Devices, "
         "Inc. [AMD/ATI] Navi 21 (rev c1)'\necho 'lspci: warning' >&2");
  EXPECT_EQ(GpuName(probe_), "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21");
  // The output is still a valid display line, but the exit status is 1. The whole answer is
  // discarded and the card's driver supplies the name.
  onPath("lspci", "echo '03:00.0 VGA compatible controller: AMD Navi 21'; exit 1");
  EXPECT_EQ(GpuName(probe_), "Direct Render Manager amdgpu");
}

TEST_F(GpuHostTest, VirtualMachineHasNone) {
  onPath("lspci", "echo '00:01.0 VGA compatible controller: Red Hat, Inc. Virtio 1.0 GPU'");
  card("card0", "virtio_gpu");
  // A connected virtual display must not turn the guest's adapter into a GPU.
  file("/sys/class/drm/card0-Virtual-1/status", "connected\n");
  EXPECT_EQ(GpuName(probe_), "None");
}

TEST_F(GpuHostTest, RaspberryPi5WithoutLspci) {
  for (const char* name : {"card0", "card1"}) {
    std::string device = card(name, "vc4");
    // The explicit length of 19 is 18 characters plus the closing NUL, as the kernel stores it.
    // Without a length the NUL would be lost.
    file(device + "/of_node/compatible", std::string("brcm,bcm2712-hdmi0\0", 19));
  }
  // This connector and the render node below must leave the count at 2, one for each card
  // directory.
  file("/sys/class/drm/card1-HDMI-A-1/status", "connected\n");
  file("/sys/class/drm/renderD128/dev", "226:128\n");
  EXPECT_EQ(GpuName(probe_), "Broadcom VideoCore VII (Pi 5) \xc3\x97 2");
}

TEST_F(GpuHostTest, SysfsNamesInCardOrder) {
  // Created before card0 but expected after it, so the result follows the card names and not the
  // order of creation.
  std::string adreno = card("card1", "msm");
  file(adreno + "/of_node/compatible", std::string("qcom,adreno-630.2\0qcom,adreno\0", 30));
  std::string soc_unknown = card("card0", "vc4");  // compatible names no SoC: the table decides
  file(soc_unknown + "/of_node/compatible", "brcm,unknown");
  // A generic framebuffer driver says nothing about the hardware, so this card adds no name.
  card("card2", "simpledrm");
  fs::create_directories(probe_.root + "/sys/class/drm/card3/device");  // no driver link
  EXPECT_EQ(getFromSysfsDRM(probe_),
            "Broadcom VideoCore IV/VI (Raspberry Pi), Qualcomm Adreno 630");
}

TEST_F(GpuHostTest, DeviceTreeModelIsTheLastResort) {
  // With no lspci, no cards and no model file the answer is the word "None", not an empty string.
  EXPECT_EQ(GpuName(probe_), "None");
  card("card0", "simplefb");
  // The length of 31 takes in the trailing NUL, which must not upset the match. The card above
  // yields no name, so the lookup gets as far as this model.
  file("/sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  EXPECT_EQ(GpuName(probe_), "Broadcom VideoCore (Integrated)");
}

// --- Value parsers ---------------------------------------------------------------

TEST(GpuValueTest, Parsers) {
  // The fallback passed to ValueOr differs from each expected value in this test, so a parse error
  // cannot pass for a correct result.
  EXPECT_EQ(parsePercentageValue(" 37 % ").ValueOr(-1), 37);
  EXPECT_EQ(parsePercentageValue("12.5%").ValueOr(-1), 12.5);
  // Blank input, or a lone percent sign, counts as a missing figure and gives 0, whereas text such
  // as N/A is an error.
  EXPECT_EQ(parsePercentageValue("  ").ValueOr(-1), 0);
  EXPECT_EQ(parsePercentageValue("%").ValueOr(-1), 0);
  EXPECT_FALSE(parsePercentageValue("N/A").ok());
  // The C library's number parsing accepts nan and inf, so they need their own refusal; otherwise
  // they would travel on as utilization figures.
  EXPECT_FALSE(parsePercentageValue("nan %").ok());
  EXPECT_FALSE(parsePercentageValue("inf").ok());
  EXPECT_FALSE(parsePercentageValue("5 %%").ok());

  // 24576 * 1048576 = 25769803776, past the 32-bit range, so the multiplication has to be done in
  // 64 bits.
  EXPECT_EQ(parseMemoryValue("24576 MiB").ValueOr(1), 25769803776u);
  EXPECT_EQ(parseMemoryValue("").ValueOr(1), 0u);
  EXPECT_FALSE(parseMemoryValue("N/A").ok());
  EXPECT_FALSE(parseMemoryValue("-1 MiB").ok());
  // Unchecked, this product would wrap to exactly 0 and look like a blank value.
  EXPECT_FALSE(parseMemoryValue("17592186044416 MiB").ok());  // 2^64 bytes

  EXPECT_EQ(parseAMDMemoryBytes(" 25753026560\n").ValueOr(1), 25753026560u);
  // One more than the largest 64-bit unsigned value. It must fail rather than be clamped or
  // wrapped.
  EXPECT_FALSE(parseAMDMemoryBytes("18446744073709551616").ok());
  // This parser takes a bare byte count, so a unit is an error and not a scale factor.
  EXPECT_FALSE(parseAMDMemoryBytes("1 MiB").ok());

  EXPECT_EQ(parseTemperatureValue("45 C").ValueOr(1), 45u);
  EXPECT_FALSE(parseTemperatureValue("45.5 C").ok());
  EXPECT_EQ(parseAMDTemperature("45").ValueOr(1), 45u);
  // Decimals are cut off, not rounded: 45.9 gives 45. The parser for values with a C unit refuses
  // decimals altogether.
  EXPECT_EQ(parseAMDTemperature("45.9").ValueOr(1), 45u);
  EXPECT_EQ(parseAMDTemperature("").ValueOr(1), 0u);
  EXPECT_FALSE(parseAMDTemperature("N/A").ok());
  EXPECT_FALSE(parseAMDTemperature(".5").ok());
  EXPECT_FALSE(parseAMDTemperature("4.5.1").ok());
}

// --- NVIDIA ------------------------------------------------------------------------

TEST_F(GpuHostTest, NvidiaDevicesFromXml) {
  atDefault("/usr/bin/nvidia-smi", printsWhen("-q -x", "nvidia-smi.xml"));
  Result<std::vector<NVIDIAGPUInfo>> info = getNvidiaDetailedInfo(probe_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The third device has a utilization and nothing else. Missing figures become 0 and a missing
  // name becomes empty, but the device stays in the list.
  EXPECT_THAT(*info, ElementsAre(DetailedGPUInfo{"NVIDIA GeForce RTX 4090", 25769803776u,
                                                 1024 * kMiB, 0, 45},
                                 DetailedGPUInfo{"NVIDIA A100-PCIE-40GB", 40960 * kMiB, 0, 37, 0},
                                 DetailedGPUInfo{"", 0, 0, 12.5, 0}));
  // Nameless devices are left out here, while the utilization list below keeps all three. The two
  // lists can differ in length, so an index into one is not an index into the other.
  EXPECT_THAT(getNvidiaDetailedHost(probe_).ValueOr({}),
              ElementsAre("NVIDIA GeForce RTX 4090", "NVIDIA A100-PCIE-40GB"));
  EXPECT_THAT(getNvidiaDetailedStat(probe_).ValueOr({}), ElementsAre(0, 37, 12.5));
  EXPECT_EQ(detectDetailedVendor(probe_), GpuVendor::kNvidia);
  EXPECT_EQ(GetDetailedGPUInfo(GpuVendor::kNvidia, probe_).ValueOr({}).size(), 3u);

  // A warning ahead of the document does not hide the devices.
  atDefault("/usr/bin/nvidia-smi",
            "echo 'WARNING: infoROM is corrupted at gpu 0000:01:00.0' >&2\n" +
                printsWhen("-q -x", "nvidia-smi.xml"));
  EXPECT_EQ(getNvidiaDetailedInfo(probe_).ValueOr({}).size(), 3u);
}

TEST_F(GpuHostTest, NvidiaToolIsFoundOrReported) {
  EXPECT_EQ(getNvidiaDetailedInfo(probe_).error().message(), "nvidia-smi tool not found");
  // AMD is the answer whenever the NVIDIA tool gives no usable result. It does not mean that an
  // AMD card was seen.
  EXPECT_EQ(detectDetailedVendor(probe_), GpuVendor::kAMD);

  // Not at its default place: the search path.
  onPath("nvidia-smi", printsWhen("-q -x", "nvidia-smi.xml"));
  EXPECT_EQ(getNvidiaDetailedHost(probe_).ValueOr({}).size(), 2u);

  // Present at the default place but unusable: found, yet the run fails, and
  // the search path is not consulted.
  file("/usr/bin/nvidia-smi", "not a program");
  Result<std::vector<NVIDIAGPUInfo>> info = getNvidiaDetailedInfo(probe_);
  // The run leaves no XML to parse. The working script is still on the search path and would have
  // given three devices, so this error also shows that it was not tried.
  EXPECT_THAT(info.error().message(), HasSubstr("No document element"));
  EXPECT_EQ(detectDetailedVendor(probe_), GpuVendor::kAMD);
}

TEST_F(GpuHostTest, NvidiaFailedRunsAreErrors) {
  // Output and exit status must both be good. Complete XML with status 1 is refused, and so is
  // cut-off XML with status 0, even though it already holds one product name.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"driver missing",
       "echo 'NVIDIA-SMI has failed because it could not communicate' >&2; exit 9"},
      {"xml but failing status", "/bin/cat '" + gpuFixture("nvidia-smi.xml") + "'; exit 1"},
      {"cut-off xml", "echo '<nvidia_smi_log><gpu><product_name>X</product_name>'"},
  };
  for (const auto& c : cases) {
    atDefault("/usr/bin/nvidia-smi", c.body);
    EXPECT_FALSE(getNvidiaDetailedInfo(probe_).ok()) << c.name;
    EXPECT_FALSE(getNvidiaDetailedHost(probe_).ok()) << c.name;
    EXPECT_EQ(detectDetailedVendor(probe_), GpuVendor::kAMD) << c.name;
  }
}

TEST_F(GpuHostTest, HungToolIsKilledAndCountsAsFailed) {
  const std::string pid_file = dir_ + "/pid";
  // exec replaces the shell but keeps its process id, so the id written to the file is that of the
  // sleeping program.
  atDefault("/usr/bin/nvidia-smi", "echo $$ > '" + pid_file + "'\nexec /bin/sleep 1000");
  // Long enough for the shell to write its id, and far shorter than the 1000 seconds of sleep, so
  // the run can end in time only through the deadline.
  probe_.tool_deadline = 300ms;
  EXPECT_FALSE(getNvidiaDetailedInfo(probe_).ok());
  // Starts at 0 so that a missing file is caught by the check below. This matters because kill
  // with pid 0 addresses the test's own process group.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 only tests whether the process exists. A killed child that has not been waited for
  // still counts as existing, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(detectDetailedVendor(probe_), GpuVendor::kAMD);
}

TEST_F(GpuHostTest, VendorIsDecidedOnceForTheProcess) {
  GpuVendor first = DecideGPUVendor();
  // A tool that appears later changes nothing until the process restarts.
  onPath("nvidia-smi", printsWhen("-q -x", "nvidia-smi.xml"));
  // A fresh detection with this probe now says NVIDIA. The two calls below take no probe and must
  // still repeat the first answer.
  ASSERT_EQ(detectDetailedVendor(probe_), GpuVendor::kNvidia);
  EXPECT_EQ(getDetailedVendor(), first);
  EXPECT_EQ(DecideGPUVendor(), first);
}

// --- AMD -----------------------------------------------------------------------------

// An amdgpu card with the sysfs files the metrics come from.
struct AmdCard {
  // Trailing fields may be left out of an initializer. They are then empty, and an empty field
  // creates no file, so {"card2", "busy"} has only a utilization file.
  const char* name;
  std::string busy;
  std::string product_name;  // empty: no file
  std::string vram_total;
  std::string vram_used;
};

class AmdHostTest : public GpuHostTest {
 protected:
  std::string amdCard(const AmdCard& c) {
    std::string device = card(c.name, "amdgpu");
    if (!c.busy.empty()) file(device + "/gpu_busy_percent", c.busy);
    if (!c.product_name.empty()) file(device + "/product_name", c.product_name);
    if (!c.vram_total.empty()) file(device + "/mem_info_vram_total", c.vram_total);
    if (!c.vram_used.empty()) file(device + "/mem_info_vram_used", c.vram_used);
    return device;
  }
};

TEST_F(AmdHostTest, ROCmDevicesFromJson) {
  atDefault("/opt/rocm/bin/rocm-smi", printsWhen("--showallinfo --json", "rocm-smi.json"));
  Result<std::vector<AMDGPUInfo>> info = getAMDROCmDetailedInfo(probe_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_THAT(*info,
              ElementsAre(DetailedGPUInfo{"Radeon RX 7900 XTX", 25753026560u, 1530691584u, 12, 45},
                          DetailedGPUInfo{"", 0, 4096, 0, 0}));
  EXPECT_THAT(getAMDROCmDetailedHost(probe_).ValueOr({}), ElementsAre("Radeon RX 7900 XTX"));
  // rocm-smi answers, so sysfs is not read even though a card is there.
  amdCard({"card0", "99\n", "Sysfs Name"});
  // Two devices can only come from the rocm-smi fixture, since sysfs would offer the single card
  // just made.
  EXPECT_EQ(GetDetailedGPUInfo(GpuVendor::kAMD, probe_).ValueOr({}).size(), 2u);
  EXPECT_THAT(GetDetailedGPUHost(GpuVendor::kAMD, probe_).ValueOr({}),
              ElementsAre("Radeon RX 7900 XTX"));
}

TEST_F(AmdHostTest, ROCmErrorsAndEmptyAnswers) {
  EXPECT_EQ(getAMDROCmDetailedInfo(probe_).error().message(), "rocm-smi tool not found");

  // A tool that was found but printed nothing gets a different message from a tool that is absent.
  onPath("rocm-smi", "exit 2");
  EXPECT_EQ(getAMDROCmDetailedInfo(probe_).error().message(), "no data available");

  // Standard error is part of the output, so an error text is a parse failure.
  onPath("rocm-smi", "echo 'ERROR: GPU[0] : Unable to read' >&2");
  EXPECT_THAT(getAMDROCmDetailedInfo(probe_).error().message(), HasSubstr("parse error"));

  // Valid JSON but not an object, so there are no named entries to read devices from.
  onPath("rocm-smi", "echo '[1, 2]'");
  EXPECT_FALSE(getAMDROCmDetailedInfo(probe_).ok());

  onPath("rocm-smi", "echo '{\"system\": {\"Driver version\": \"6.3.6\"}}'");
  // The system entry is not a device, so this is a success with no devices. The fallback holds one
  // element, so an error would not look empty.
  EXPECT_TRUE(getAMDROCmDetailedInfo(probe_).ValueOr({{}}).empty());
}

TEST_F(AmdHostTest, SysfsAnswersWhenROCmPrintsAnError) {
  onPath("rocm-smi", "echo 'ERROR: GPU[0] : Unable to read' >&2; exit 0");
  onPath("lspci",
         "echo '03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] "
         "Navi 21 [Radeon RX 6800] (rev c1)'");
  // No product name, so the name comes from lspci. The blank in front of the 7 must be accepted.
  amdCard({"card0", " 7\n", "", "17163091968\n", "524288000\n"});
  // An unreadable memory size becomes 0 and the card is kept. Utilization is stricter: without a
  // readable value the card is skipped.
  amdCard({"card1", "100", "AMD Radeon PRO W7900\n", "oops"});
  amdCard({"card2", "busy"});  // unreadable utilization: skipped
  amdCard({"card3", ""});      // no utilization file: skipped
  // Bound to another driver, so it does not belong in the amdgpu list.
  card("card4", "i915");
  file("/sys/class/drm/card1/device/product_description", "ignored\n");

  const std::string navi = "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800]";
  Result<std::vector<DetailedGPUInfo>> info = GetDetailedGPUInfo(GpuVendor::kAMD, probe_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_THAT(*info, ElementsAre(DetailedGPUInfo{navi, 17163091968u, 524288000u, 7, 0},
                                 DetailedGPUInfo{"AMD Radeon PRO W7900", 0, 0, 100, 0}));
  EXPECT_THAT(GetDetailedGPUHost(GpuVendor::kAMD, probe_).ValueOr({}),
              ElementsAre(navi, "AMD Radeon PRO W7900"));
}

TEST_F(AmdHostTest, SysfsNamesAndErrors) {
  // Finding no cards in sysfs is an error, unlike a rocm-smi answer without devices, which is an
  // empty success.
  EXPECT_EQ(GetDetailedGPUInfo(GpuVendor::kAMD, probe_).error().message(),
            "no amdgpu sysfs metrics found");
  EXPECT_EQ(getAMDSysfsDetailedHost(probe_).error().message(), "no amdgpu sysfs metrics found");

  // Without lspci the DRM name stands in for a card without its own name.
  std::string device = amdCard({"card0", "3"});
  // A file of blanks counts as no name, so the lookup goes on to the DRM name.
  file(device + "/product_description", "  \n");
  EXPECT_THAT(getAMDSysfsDetailedHost(probe_).ValueOr({}),
              ElementsAre("Direct Render Manager amdgpu"));
  // A blank product_name gives way to product_description. When both have text, product_name wins,
  // as card1 in the previous test shows.
  file(device + "/product_name", "\n");
  file(device + "/product_description", "Radeon 780M\n");
  EXPECT_EQ(readAMDSysfsName(probe_.root + device), "Radeon 780M");
}

TEST_F(AmdHostTest, SysfsTemperature) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under device/hwmon
    // Whole degrees, taken from thousandths by integer division: 70999 gives 70 and 38500 gives
    // 38. 0 stands for no reading.
    uint64_t want;
  } cases[] = {
      {"first edge or junction label wins",
       {{"hwmon0/temp1_label", "edge\n"},
        {"hwmon0/temp1_input", "45000\n"},
        {"hwmon0/temp2_label", "junction\n"},
        {"hwmon0/temp2_input", "50000\n"}},
       45},
      {"junction in a later directory beats an earlier other label",
       {{"hwmon0/temp1_label", "mem\n"},
        {"hwmon0/temp1_input", "60000\n"},
        {"hwmon1/temp1_label", " Junction \n"},
        {"hwmon1/temp1_input", "70999\n"}},
       70},
      {"other label", {{"hwmon0/temp3_label", "mem"}, {"hwmon0/temp3_input", "61000"}}, 61},
      {"unlabelled inputs, first readable",
       {{"hwmon0/temp1_input", "n/a"}, {"hwmon0/temp2_input", "38500\n"}},
       38},
      {"label without a readable input",
       {{"hwmon0/temp1_label", "edge"},
        {"hwmon0/temp1_input", "-5"},
        {"hwmon0/temp2_input", "33000"}},
       33},
      {"no hwmon", {}, 0},
  };
  for (const auto& c : cases) {
    // c is a reference into the array, so the pointer difference is the case's index. A directory
    // of its own keeps one case's hwmon files away from the next.
    std::string device = probe_.root + "/dev-" + std::to_string(&c - cases);
    fs::create_directories(device);
    for (const auto& [path, content] : c.files) {
      fs::create_directories(fs::path(device + "/hwmon/" + path).parent_path());
      std::ofstream(device + "/hwmon/" + path) << content;
    }
    EXPECT_EQ(readAMDSysfsTemperature(device), c.want) << c.name;
  }
}

// --- The real host -------------------------------------------------------------------

TEST(GpuRealHostTest, AnswersWithoutCrashing) {
  std::string name = GpuName();
  EXPECT_FALSE(name.empty());
  Result<std::vector<DetailedGPUInfo>> info = GetDetailedGPUInfo();
  Result<std::vector<std::string>> models = GetDetailedGPUHost();
  // The machine running the test may have no GPU or no vendor tool, so an error is a valid outcome
  // here. It must only carry a message.
  if (!info.ok()) {
    EXPECT_FALSE(info.error().message().empty());
  }
  if (!models.ok()) {
    EXPECT_FALSE(models.error().message().empty());
  }
}

}  // namespace
}  // namespace vorlix::monitoring
