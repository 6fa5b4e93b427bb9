/*
 * Runs Execute as the program would, from raw arguments with the program name first, and checks
 * standard error, the log and the exit code. The exit function is replaced by a recorder, so a
 * failing run returns to the test instead of ending the process.
 */
#include "cli/execute.h"

#include <gtest/gtest.h>

#include <vector>

#include "lifecycle/stop.h"
#include "testing/log_capture.h"

namespace vorlix::cli {
namespace {

// Global so that recordExit, a plain function without captures, can reach it.
std::vector<int64_t> g_exit_codes;
void recordExit(int64_t code) { g_exit_codes.push_back(code); }

// Execute runs over the process-wide configuration, so each case sets every
// flag it depends on.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_exit_codes.clear();
    saved_ = lifecycle::exitFunc();
    lifecycle::setExitFunc(&recordExit);
  }
  void TearDown() override { lifecycle::setExitFunc(saved_); }
  lifecycle::ExitFunc saved_ = nullptr;
};

TEST_F(ExecuteTest, FailedRunIsLoggedAndEndsWithCodeOne) {
  testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  // The warning flag is switched off explicitly because a true value would make Execute return
  // before it looks at the IP version, as the next test shows.
  Execute({"vorlix-agent", "--show-warning=false", "--prefer-ip-version", "v4"});
  std::string printed = ::testing::internal::GetCapturedStderr();
  const std::string text = "invalid --prefer-ip-version value \"v4\": expected 4 or 6";
  EXPECT_NE(printed.find("Error: " + text), std::string::npos) << printed;
  EXPECT_NE(printed.find("Usage: vorlix-agent"), std::string::npos) << printed;
  EXPECT_TRUE(log.contains(text));
  EXPECT_EQ(g_exit_codes, (std::vector<int64_t>{1}));
}

// Uses the same invalid "v4" as the test above, but no error appears: the warning path returns
// before that value is checked.
TEST_F(ExecuteTest, ShowWarningFromTheCommandLineReturnsQuietly) {
  testing::LogCapture log;
  Execute({"vorlix-agent", "--show-warning", "--prefer-ip-version", "v4"});
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(g_exit_codes.empty());
}

TEST_F(ExecuteTest, DeprecatedArgumentsAreStrippedBeforeParsing) {
  testing::LogCapture log;
  Execute({"vorlix-agent", "--memory-mode-available", "--show-warning"});
  // The one line is the deprecation warning; --show-warning itself logs nothing.
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(g_exit_codes.empty());
}

}  // namespace
}  // namespace vorlix::cli
