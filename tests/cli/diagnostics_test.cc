#include "cli/diagnostics.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace vorlix::cli {
namespace {

TEST(DiagnosticsTest, MemoryLineShowsBytesAndWholeMebibytes) {
  EXPECT_EQ(memoryLine({.total = 8192000000, .used = 4198400000, .method = "htoplike"}),
            "[htoplike] Total: 8192000000 bytes (7812 MiB), Used: 4198400000 bytes (4003 MiB)");
  EXPECT_EQ(memoryLine({.total = 1048575, .used = 0, .method = ""}),
            "[] Total: 1048575 bytes (0 MiB), Used: 0 bytes (0 MiB)");
}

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

}  // namespace
}  // namespace vorlix::cli
