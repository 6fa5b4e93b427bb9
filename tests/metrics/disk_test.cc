/*
 * Checks which mounts count as physical disks and how their sizes are summed. The first tests feed
 * pure helpers with literal text: the disk rules, the device key, octal unescaping and the two
 * mount table parsers. A fixture then points HOST_PROC at a temporary tree to exercise the choice
 * of mount table. The summing and listing tests take their data from a fake host, which hands
 * partitions and usages to the code through callbacks and logs each path asked for. The last test
 * queries the real root file system.
 */
#include "metrics/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "metrics/test_support.h"

namespace vorlix::monitoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Many rows would match more than one rule, so the expected value pins which rule wins. The
// reported case matters for autofs: "autofs" is refused while "AutoFS" passes, yet "CIFS" and
// "FuseBlk" are recognised in any case. "/sdcard" must match as a whole, so "/sdcard2" with the
// same type is refused. Options are searched for a word inside them: "x-Remote-mount" is enough to
// refuse an ext4 mount.
TEST(IsPhysicalDiskTest, RulesInOrder) {
  const struct {
    const char* device;
    const char* mountpoint;
    const char* fstype;
    std::vector<std::string> opts;
    bool want;
  } cases[] = {
      {"/dev/sda1", "/", "ext4", {"rw"}, true},
      // "/" wins over every later rule.
      {"overlay", "/", "overlay", {"rw"}, true},
      {"/dev/loop0", "/", "squashfs", {"remote"}, true},
      {"/dev/sda2", "/boot", "ext4", {"rw", "relatime"}, true},
      // Prefixes: not path-aware and compared lower-cased.
      {"/dev/sdb1", "/running", "ext4", {}, false},
      {"/dev/sdb1", "/run/media/usb", "vfat", {}, false},
      {"/dev/sdb1", "/TMP/x", "ext4", {}, false},
      {"/dev/sda1", "/etc/hostname", "ext4", {"rw"}, false},
      {"/dev/sda1", "/etc/hosts", "ext4", {"rw"}, false},
      {"/dev/sda1", "/etc/resolv.conf", "ext4", {}, false},
      {"/dev/sda1", "/var/lib/docker/overlay2/x", "ext4", {}, false},
      {"/dev/sda1", "/nix/store", "ext4", {}, false},
      {"/dev/sda1", "/sys/fs/cgroup", "cgroup2", {}, false},
      {"/dev/fuse", "/sdcard", "fuse", {}, true},
      // The prefix rule comes before fuseblk.
      {"/dev/sdc1", "/dev/shm", "fuseblk", {}, false},
      {"systemd-1", "/mnt/auto", "autofs", {}, false},
      {"/dev/sdd1", "/mnt/auto", "AutoFS", {}, true},
      {"/dev/sdc1", "/media/win", "fuseblk", {"network"}, true},
      {"/dev/sdc1", "/media/win", "FuseBlk", {"remote"}, true},
      {"/dev/fuse", "/sdcard2", "fuse", {}, false},
      {"/dev/fuse", "/SDCARD", "FUSE", {}, true},
      {"sshfs", "/home", "fuse.sshfs", {}, false},
      {"fusectl", "/mnt/fusectl", "fusectl", {}, false},
      {"srv:/x", "/mnt/nfs", "nfs4", {}, false},
      {"//srv/x", "/mnt/smb", "CIFS", {}, false},
      {"cgroup2", "/mnt/cg", "cgroup2", {}, false},
      {"/dev/sda1", "/mnt/zfsish", "zfs", {}, true},
      {"/dev/sde1", "/data", "ext4", {"rw", "x-Remote-mount"}, false},
      {"/dev/sde1", "/data", "ext4", {"_netdev", "NetworkMount"}, false},
      {"/dev/loop3", "/snap/core/1", "squashfs", {"ro"}, false},
      {"/dev/sdf1", "/srv", "xfs", {}, true},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one wrong row does not hide the rows after it; the streamed fields
    // tell which row failed.
    EXPECT_EQ(isPhysicalDisk(c.device, c.mountpoint, c.fstype, c.opts), c.want)
        << c.device << " " << c.mountpoint << " " << c.fstype;
  }
}

// For zfs, in any letter case, the key is the text before the first slash, so "tank/home" and
// "tank/a/b" share the key "tank" and count as one device. A name without a slash is its own key.
TEST(DeviceKeyTest, ZfsPoolNameOtherwiseDevice) {
  EXPECT_EQ(deviceKey({.Device = "tank/home", .Fstype = "zfs"}), "tank");
  EXPECT_EQ(deviceKey({.Device = "tank/a/b", .Fstype = "ZFS"}), "tank");
  EXPECT_EQ(deviceKey({.Device = "tank", .Fstype = "zfs"}), "tank");
  EXPECT_EQ(deviceKey({.Device = "/dev/sda1", .Fstype = "ext4"}), "/dev/sda1");
}

// A backslash and three octal digits become one byte: \040 is 4*8 = 32, a space; \011 is 9, a tab;
// \134 is 64+24+4 = 92, a backslash. \777 would be 511, more than a byte holds, so it stays as
// written.
TEST(MountTableTest, UnescapesOctalAndLeavesOtherBackslashes) {
  EXPECT_EQ(unescapeMountField("/mnt/my\\040disk\\011x\\134y"), "/mnt/my disk\tx\\y");
  EXPECT_EQ(unescapeMountField("\\04"), "\\04");      // cut short
  EXPECT_EQ(unescapeMountField("a\\089"), "a\\089");  // not octal
  EXPECT_EQ(unescapeMountField("a\\777"), "a\\777");  // beyond a byte
  EXPECT_EQ(unescapeMountField("end\\"), "end\\");
}

// The optional fields before the lone "-" vary from none to two here, so type and device have to
// be found from the separator, not by a fixed position. Options come from the per-mount field,
// which is why "errors=remount-ro" is absent from the result. In "\0401" three digits form the
// space and the 1 stays text. Lines without a separator, or with nothing after the type, are
// dropped without failing the rest.
TEST(MountTableTest, ParsesMountinfo) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "23 22 0:5 / /dev rw,nosuid - devtmpfs udev rw,size=100k\n"
      "24 22 8:17 / /mnt/my\\040disk rw master:2 shared:3 - xfs /dev/sdb\\0401 rw\n"
      "25 22 8:1 /etc/hostname /etc/hostname ro - ext4 /dev/sda1 rw\n"
      "garbage line\n"
      "26 22 0:6 / /x rw no-separator here at all ok\n"
      "27 22 0:7 / /y rw - ext4\n"
      "\n";
  EXPECT_THAT(parseMountinfo(text),
              ElementsAre(Partition{"/dev/sda1", "/", "ext4", {"rw", "relatime"}},
                          Partition{"udev", "/dev", "devtmpfs", {"rw", "nosuid"}},
                          Partition{"/dev/sdb 1", "/mnt/my disk", "xfs", {"rw"}},
                          Partition{"/dev/sda1", "/etc/hostname", "ext4", {"ro"}}));
}

// Covers a CRLF ending, a last line without a newline and a line with too few fields, which is
// skipped.
TEST(MountTableTest, ParsesMounts) {
  const char* text =
      "/dev/sda1 / ext4 rw,relatime 0 0\r\n"
      "tank/home /home\\040dir zfs rw,xattr 0 0\n"
      "short line\n"
      "proc /proc proc rw 0 0";
  EXPECT_THAT(parseMounts(text),
              ElementsAre(Partition{"/dev/sda1", "/", "ext4", {"rw", "relatime"}},
                          Partition{"tank/home", "/home dir", "zfs", {"rw", "xattr"}},
                          Partition{"proc", "/proc", "proc", {"rw"}}));
}

// A HOST_PROC directory of our own, so that the reader's fallback shows.
class PartitionsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vorlix-disk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/1");
    std::filesystem::create_directories(root_ + "/self");
    // Partitions() takes no argument; the environment variable is how it learns of this tree, so
    // it must be set before the test body calls it.
    env_.Set(root_.c_str());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the reader opens the file.
    std::ofstream(root_ + "/" + name) << text;
  }

  std::string root_;
  ScopedEnv env_{"HOST_PROC", nullptr};
};

TEST_F(PartitionsReaderTest, PrefersMountinfoThenFallsBackToMounts) {
  // The two files name different devices and types, so the result shows which one was read.
  write("self/mounts", "/dev/vda1 / xfs rw 0 0\n");
  write("1/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  Result<std::vector<Partition>> got = Partitions();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(Partition{"/dev/sda1", "/", "ext4", {"rw"}}));

  std::filesystem::remove(root_ + "/1/mountinfo");
  got = Partitions();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(Partition{"/dev/vda1", "/", "xfs", {"rw"}}));

  // With both tables gone, the error names the file tried last.
  std::filesystem::remove(root_ + "/self/mounts");
  got = Partitions();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("self/mounts"));
}

// Partitions and usages by mount point, with a log of the paths asked for.
struct FakeHost {
  // A Result, so that a test can assign an error in place of the list.
  Result<std::vector<Partition>> partitions = std::vector<Partition>();
  std::map<std::string, Usage> usages;
  std::vector<std::string> asked;

  // The callbacks capture this, so the host must outlive the source. They read the members when
  // called, so later changes to the host are seen.
  DiskSource source() {
    return {.partitions = [this] { return partitions; },
            .usage = [this](const std::string& path) -> Result<Usage> {
              // Logged before the lookup, so paths whose usage fails appear too.
              asked.push_back(path);
              auto it = usages.find(path);
              if (it == usages.end()) return Error::New("statvfs " + path + ": no such file");
              return it->second;
            }};
  }
};

// Used space comes from the same mount as the largest total: sda1 gives 100/40 from "/", not the
// 45 of "/boot", and the pool gives 300/10 from "/home". With 1000/1 from the fuseblk mount the
// sum is 1400/51. The tmpfs and loop mounts have usages but are refused before being asked for
// one.
TEST(DiskTest, CountsEachDeviceOnceWithTheLargestTotal) {
  FakeHost host;
  host.partitions = std::vector<Partition>{
      {"/dev/sda1", "/boot", "ext4", {"rw"}},
      {"/dev/sda1", "/", "ext4", {"rw"}},
      {"tank/data", "/tank/data", "zfs", {"rw"}},
      {"tank/home", "/home", "zfs", {"rw"}},
      {"tmpfs", "/run", "tmpfs", {"rw"}},
      {"/dev/loop0", "/snap/x", "squashfs", {"ro"}},
      {"/dev/sdb1", "/gone", "ext4", {"rw"}},  // usage fails: left out
      {"/dev/sdc1", "/media/win", "fuseblk", {"network"}},
  };
  host.usages = {{"/", {100, 40}},           {"/boot", {50, 45}}, {"/home", {300, 10}},
                 {"/tank/data", {200, 190}}, {"/run", {7, 7}},    {"/snap/x", {9, 9}},
                 {"/media/win", {1000, 1}}};
  Config config;
  EXPECT_EQ(Disk(config, host.source()), (Usage{100 + 300 + 1000, 40 + 10 + 1}));
  EXPECT_THAT(host.asked,
              UnorderedElementsAre("/boot", "/", "/tank/data", "/home", "/gone", "/media/win"));

  // The list names each device by its shortest mount point and asks for no usage, so "/gone" stays
  // in.
  Result<std::vector<std::string>> list = DiskList(config, host.source());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, UnorderedElementsAre("/ (ext4)", "/home (zfs)", "/media/win (fuseblk)",
                                          "/gone (ext4)"));
}

// "/srv/bb" and "/srv/aa" both have 7 characters, so the earlier entry wins rather than the
// alphabetical one.
TEST(DiskTest, DiskListKeepsTheFirstOfEqualLengthAndTheReportedTypeCase) {
  FakeHost host;
  host.partitions = std::vector<Partition>{
      {"/dev/sda1", "/srv/bb", "EXT4", {}},
      {"/dev/sda1", "/srv/aa", "ext4", {}},
      {"/dev/sda1", "/srv/longer", "ext4", {}},
  };
  Result<std::vector<std::string>> list = DiskList(Config(), host.source());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ElementsAre("/srv/bb (EXT4)"));
}

TEST(DiskTest, IncludeMountpointsReplacesTheRules) {
  FakeHost host;
  host.partitions = std::vector<Partition>{{"/dev/sda1", "/", "ext4", {}}};
  host.usages = {{"/", {100, 40}}, {"/data", {20, 5}}, {"/tmp", {3, 1}}};
  Config config;
  // Entries are split at semicolons and trimmed, and those left blank are dropped.
  config.IncludeMountpoints = " / ;; \t ;/data;/tmp;/tmp;/missing";
  // /tmp twice counts twice; the rules are not applied; /missing is skipped.
  EXPECT_EQ(Disk(config, host.source()), (Usage{100 + 20 + 3 + 3, 40 + 5 + 1 + 1}));

  // The list is built from the setting alone, so a failing partition list does no harm, "/missing"
  // is kept and no type is appended.
  host.partitions = Error::New("no mount table");
  Result<std::vector<std::string>> list = DiskList(config, host.source());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ElementsAre("/", "/data", "/tmp", "/tmp", "/missing"));

  // The partition list is still required for the sums.
  host.asked.clear();
  // The zeros come before any usage is asked for, which the log, cleared above, confirms.
  EXPECT_EQ(Disk(config, host.source()), Usage());
  EXPECT_THAT(host.asked, IsEmpty());
}

// Disk returns a plain Usage and can show the failure only as zeros; DiskList passes the message
// on unchanged.
TEST(DiskTest, FailedPartitionListGivesZerosAndTheError) {
  FakeHost host;
  host.partitions = Error::New("open /proc/self/mounts: no such file or directory");
  EXPECT_EQ(Disk(Config(), host.source()), Usage());
  Result<std::vector<std::string>> list = DiskList(Config(), host.source());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "open /proc/self/mounts: no such file or directory");
}

TEST(DiskTest, RealRootHasAUsage) {
  Result<Usage> root = pathUsage("/");
  // Fatal, because the checks below dereference the result.
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_GT(root->total, 0u);
  EXPECT_LE(root->used, root->total);
  EXPECT_FALSE(pathUsage("/nonexistent/vorlix").ok());
}

}  // namespace
}  // namespace vorlix::monitoring
