/*
 * Checks the memory and disk diagnostics together with the line and table layouts they print. The
 * memory report goes entirely to the log, while the disk listing writes its table to a stream and
 * the monitored mount points to the log. Both return success even when the system tables cannot be
 * read, so the tests judge them by the captured text. The disk tests supply their own mount table
 * through HOST_PROC; the memory test passes a path instead.
 */
#include "cli/diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/log_capture.h"

namespace vorlix::cli {
namespace {

// Mebibytes are cut off, not rounded: 8192000000 / 1048576 is 7812.5 and prints as 7812, and
// 4198400000 gives 4003.9 and prints as 4003. One byte short of a mebibyte therefore shows 0.
TEST(DiagnosticsTest, MemoryLineShowsBytesAndWholeMebibytes) {
  EXPECT_EQ(memoryLine({.total = 8192000000, .used = 4198400000, .method = "htoplike"}),
            "[htoplike] Total: 8192000000 bytes (7812 MiB), Used: 4198400000 bytes (4003 MiB)");
  EXPECT_EQ(memoryLine({.total = 1048575, .used = 0, .method = ""}),
            "[] Total: 1048575 bytes (0 MiB), Used: 0 bytes (0 MiB)");
}

// The numbers come from the machine running the test, so only the labels are compared. The 20
// lines are two headings, twelve meminfo fields, a rule, three methods, another heading and the
// configured method.
TEST(DiagnosticsTest, CheckMemPrintsEveryMethodInOrder) {
  testing::LogCapture log;
  Config config;
  ASSERT_TRUE(checkMem(config).ok());
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "--- Memory Check ---");
  EXPECT_EQ(lines[1], "--- /proc/meminfo ---");
  EXPECT_EQ(lines[2].rfind("MemTotal:     ", 0), 0u);
  EXPECT_EQ(lines[13].rfind("Zswapped:     ", 0), 0u);
  EXPECT_EQ(lines[14], "---------------------");
  EXPECT_EQ(lines[15].rfind("[htoplike] Total: ", 0), 0u);
  EXPECT_EQ(lines[16].rfind("[procfs] Total: ", 0), 0u);
  EXPECT_EQ(lines[17].rfind("[callFree] Total: ", 0), 0u);
  EXPECT_EQ(lines[18], "--- Current Configured ---");
  EXPECT_EQ(lines[19].rfind("[htoplike] Total: ", 0), 0u);
}

// The meminfo block accounts for 14 lines, its heading, twelve fields and the rule, which leaves 6
// of the usual 20. The methods report zeros and the command still succeeds.
TEST(DiagnosticsTest, UnreadableMeminfoSkipsItsBlockAndStillPrintsTheMethods) {
  testing::LogCapture log;
  Config config;
  config.MemoryReportRawUsed = true;  // the configured method is htoplike, zeros included
  ASSERT_TRUE(checkMem(config, {.meminfo = "/nonexistent/meminfo"}).ok());
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "--- Memory Check ---");
  EXPECT_EQ(lines[1], "[htoplike] Total: 0 bytes (0 MiB), Used: 0 bytes (0 MiB)");
  EXPECT_EQ(lines[4], "--- Current Configured ---");
  EXPECT_EQ(lines[5], "[htoplike] Total: 0 bytes (0 MiB), Used: 0 bytes (0 MiB)");
}

// The last cell of a row is neither padded nor counted in the column width. "only" has four
// characters, yet the first column stays 3 + 2 = 5 wide, as set by the accented word.
TEST(DiagnosticsTest, AlignColumnsPadsToTheWidestCellPlusTwo) {
  EXPECT_EQ(alignColumns({{"Mountpoint", "Fstype"}, {"/", "ext4"}}),
            "Mountpoint  Fstype\n"
            "/           ext4\n");
  // Characters, not bytes, set the width; a short row leaves later columns alone.
  EXPECT_EQ(alignColumns({{"\u00e9t\u00e9", "a", "b"}, {"x", "yyyy", "z"}, {"only"}}),
            "\u00e9t\u00e9  a     b\n"
            "x    yyyy  z\n"
            "only\n");
}

// Points HOST_PROC at a mount table of the test's own for its lifetime.
class ListDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vorlix-listdisk-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/1");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = ::getenv("HOST_PROC")) saved_ = old;
    ::setenv("HOST_PROC", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOST_PROC", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOST_PROC");
    }
    std::filesystem::remove_all(root_);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // listDisk reads it.
  void writeMountinfo(const std::string& text) { std::ofstream(root_ + "/1/mountinfo") << text; }

  std::string root_;
  // Empty when HOST_PROC was not set at all; TearDown then unsets it, since a variable set to ""
  // is a different state.
  std::optional<std::string> saved_;
};

// The table shows every mount, but devtmpfs is left out of the monitored list. "\040" in the mount
// table is an octal escape for a space and must be decoded. The log check accepts both orders
// because the order of the monitored list is not fixed.
TEST_F(ListDiskTest, TableOnOutputAndMountpointsInTheLog) {
  writeMountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /dev rw - devtmpfs udev rw\n"
      "24 22 8:17 / /mnt/a\\040very\\040long\\040mount rw - xfs /dev/sdb1 rw\n");
  testing::LogCapture log;
  std::ostringstream out;
  ASSERT_TRUE(listDisk(Config(), out).ok());
  EXPECT_EQ(out.str(),
            "Mountpoint              Fstype\n"
            "/                       ext4\n"
            "/dev                    devtmpfs\n"
            "/mnt/a very long mount  xfs\n");
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "All Disk Partitions:");
  EXPECT_TRUE(lines[1] == "Monitoring Mountpoints: [/ (ext4) /mnt/a very long mount (xfs)]" ||
              lines[1] == "Monitoring Mountpoints: [/mnt/a very long mount (xfs) / (ext4)]")
      << lines[1];
}

// The empty piece between the two semicolons is dropped. /data is listed although the mount table
// lacks it, and configured entries carry no filesystem type.
TEST_F(ListDiskTest, IncludeMountpointsChangesOnlyTheMonitoredList) {
  writeMountinfo("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  testing::LogCapture log;
  std::ostringstream out;
  Config config;
  config.IncludeMountpoints = "/;;/data";
  ASSERT_TRUE(listDisk(config, out).ok());
  EXPECT_EQ(out.str(), "Mountpoint  Fstype\n/           ext4\n");
  EXPECT_TRUE(log.contains("Monitoring Mountpoints: [/ /data]"));
}

// SetUp creates the directory but no mountinfo, so the lister ends up at self/mounts, and that
// failure is the one logged. Not even the table heading is printed.
TEST_F(ListDiskTest, MissingMountTablesAreLoggedNotReturned) {
  testing::LogCapture log;
  std::ostringstream out;
  ASSERT_TRUE(listDisk(Config(), out).ok());
  EXPECT_EQ(out.str(), "");
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to get disk partitions: open " + root_ +
                          "/self/mounts: no such file or directory");
}

}  // namespace
}  // namespace vorlix::cli
