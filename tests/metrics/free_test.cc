// CallFree and the program runner, with scripts standing in for the programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "metrics/memory.h"
#include "metrics/spawn.h"
#include "test_support.h"

namespace vorlix::monitoring {
namespace {

using namespace std::chrono_literals;

class ScriptDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "metrics_free_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An executable shell script `name` in the directory.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

TEST_F(ScriptDir, CallFreeRunsFreeFromThePath) {
  ScopedEnv path("PATH", dir_.c_str());
  EXPECT_EQ(CallFree(), (MemoryUsage{0, 0, "callFree"}));  // not installed

  // Fails unless called as "free -b" in the C locale.
  script("free",
         "[ \"$1\" = -b ] && [ $# = 1 ] && [ \"$LC_ALL\" = C ] || exit 3\n"
         "echo '              total        used        free'\n"
         "echo 'Mem:            100         abc          7'");
  ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(CallFree(), (MemoryUsage{100, 0, "callFree"}));

  script("free", "echo header; echo 'Mem: 100 50 50'; exit 1");
  EXPECT_EQ(CallFree(), (MemoryUsage{0, 0, "callFree"}));
}

TEST_F(ScriptDir, RunCapturedKeepsOnlyStandardOutput) {
  std::string noisy = script("noisy", "echo noise >&2; echo out");
  EXPECT_EQ(runCaptured({noisy}).ValueOr("failed"), "out\n");

  // Standard input is /dev/null: a reader ends at once instead of waiting.
  std::string reader = script("reader", "cat; echo done");
  EXPECT_EQ(runCaptured({reader}).ValueOr("failed"), "done\n");

  std::string failing = script("failing", "exit 7");
  EXPECT_EQ(runCaptured({failing}).error().message(), "run " + failing + ": exit status 7");
}

TEST_F(ScriptDir, RunCapturedKeepsHostDescriptorsFromTheTool) {
  // The embedding host opened this without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::string probe = script("probe", "[ -e /proc/self/fd/$1 ] && echo leaked || echo closed");
  EXPECT_EQ(runCaptured({probe, std::to_string(leaked)}).ValueOr("failed"), "closed\n");
  ::close(leaked);
}

TEST_F(ScriptDir, RunCapturedIsBounded) {
  // Endless output: reading stops at the limit and the writer is ended.
  std::string endless = script("endless", "while :; do echo 0123456789abcdef; done");
  CaptureLimits limits;
  limits.max_output = 4096;
  EXPECT_FALSE(runCaptured({endless}, {}, limits).ok());

  // A program that never ends is killed at the deadline.
  std::string sleeper = script("sleeper", "exec sleep 1000");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  limits.deadline = 200ms;
  Result<std::string> r = runCaptured({sleeper}, {}, limits);
  EXPECT_EQ(r.error().message(), "run " + sleeper + ": timed out");

  // A program that closes its output but lives on is killed too.
  std::string lingering = script("lingering", "exec >&-; exec sleep 1000");
  EXPECT_FALSE(runCaptured({lingering}, {}, limits).ok());
}

}  // namespace
}  // namespace vorlix::monitoring
