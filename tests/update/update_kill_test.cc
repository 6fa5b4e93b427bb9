// The helper program replaces its own executable; killing it at any point
// leaves a file that still runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "net/dns/helper_process.h"
#include "testing/agent_process.h"
#include "update/fake_release_api.h"

namespace vorlix::update {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeReleaseAPI;
using testing::ReadFile;
using testing::Reply;
using testing::StableRelease;
using testing::TempDir;

constexpr char kNewProgram[] = "#!/bin/sh\necho new program\n";

class UpdateKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.file("vorlix-agent");
    std::filesystem::copy_file(VORLIX_UPDATE_HELPER_PATH, exe_);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    original_ = ReadFile(exe_);
    ASSERT_FALSE(original_.empty());
    fake_.SetReleases({StableRelease("v1.6.0", kNewProgram)});
  }

  // What the file at the executable's place prints when run.
  std::string run(std::vector<std::string> argv) {
    AgentProcess child(std::move(argv));
    EXPECT_TRUE(child.started());
    std::optional<int> code = child.Wait(20s);
    EXPECT_EQ(code, std::optional<int>(0)) << child.output();
    return child.output();
  }

  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path() != exe_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir dir_;
  std::string exe_;
  std::string original_;
  FakeReleaseAPI fake_;
};

TEST_F(UpdateKillTest, AnInstallReplacesTheRunningExecutable) {
  AgentProcess helper({exe_, fake_.base()});
  std::optional<int> code = helper.Wait(30s);
  ASSERT_EQ(code, std::optional<int>(42)) << helper.output();
  EXPECT_EQ(ReadFile(exe_), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(run({exe_}), "new program\n");
  EXPECT_TRUE(others().empty());
}

TEST_F(UpdateKillTest, KilledDuringTheDownload) {
  const std::string asset = "/download/v1.6.0/" + expectedAssetName();
  fake_.SetReply(asset, Reply{"", Reply::Mode::kStall});
  AgentProcess helper({exe_, fake_.base()});
  ASSERT_TRUE(fake_.Requested(asset).WaitFor(30s)) << helper.output();
  helper.Signal(SIGKILL);
  ASSERT_TRUE(helper.Wait(20s).has_value());
  EXPECT_EQ(ReadFile(exe_), original_);
  EXPECT_EQ(run({exe_, "--print"}), "old helper\n");
  EXPECT_TRUE(others().empty());
}

TEST_F(UpdateKillTest, KilledDuringTheReplacement) {
  AgentProcess helper({exe_, fake_.base(), "--pause-before-rename"});
  ASSERT_TRUE(helper.WaitForOutput("paused before rename", 30s)) << helper.output();
  helper.Signal(SIGKILL);
  ASSERT_TRUE(helper.Wait(20s).has_value());
  EXPECT_EQ(ReadFile(exe_), original_);
  EXPECT_EQ(run({exe_, "--print"}), "old helper\n");
  // The complete new file waits beside it under a temporary name; a kill
  // before the rename cannot have touched the executable itself.
  std::vector<std::string> left = others();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".vorlix-agent-update-", 0), 0u) << left[0];
  EXPECT_EQ(ReadFile(dir_.file(left[0])), kNewProgram);
}

}  // namespace
}  // namespace vorlix::update
