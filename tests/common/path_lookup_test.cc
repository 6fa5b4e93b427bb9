/*
 * Checks how a command name is resolved to an executable file. Each test builds files with chosen
 * modes in a scratch directory, sets PATH, and compares LookPath's answer with the path that
 * file() returned, or with nullopt. PATH and the working directory belong to the whole process:
 * the fixture restores PATH, while a test that changes directory must change back itself.
 */
#include "common/path_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vorlix {
namespace {

namespace fs = std::filesystem;

// A scratch tree of PATH directories, with PATH restored afterwards.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/vorlix-lookpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* path = ::getenv("PATH");
    // Stays empty when PATH is unset, so TearDown can tell that apart from an empty PATH.
    if (path) saved_path_ = path;
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    fs::remove_all(root_);
  }

  // Creates a small script at rel below the root, with any missing parent directories, and returns
  // its absolute path.
  std::string file(const std::string& rel, mode_t mode) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, before the mode changes. Setting
    // the mode separately also keeps the umask from removing bits.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  std::string root_;
  std::optional<std::string> saved_path_;
};

TEST_F(LookPathTest, SkipsWhatCannotRunAndRelativeEntries) {
  file("plain/tool", 0644);  // not executable
  // A directory has execute bits too, so the lookup must check the file type and not the mode
  // alone.
  fs::create_directories(root_ + "/dir/tool");
  file("rel/tool", 0755);
  const std::string found = file("good/tool", 0755);
  file("later/tool", 0755);
  // From here the entry "rel" would really lead to an executable tool, so skipping it is a
  // decision and not a failed lookup.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // The leading colons make two empty entries, which traditionally mean the current directory. All
  // unusable entries stand before "good", and "later" shows that the first match wins.
  const std::string path = "::rel:" + root_ + "/missing:" + root_ + "/plain:" + root_ + "/dir:" +
                           root_ + "/good:" + root_ + "/later";
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(LookPath("tool"), found);
  EXPECT_EQ(LookPath("tool", ExecCheck::kAnyExecuteBit), found);
  EXPECT_EQ(LookPath("absent"), std::nullopt);
  EXPECT_EQ(LookPath(""), std::nullopt);
  // Leaves the scratch tree before TearDown deletes it.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsItIs) {
  const std::string tool = file("bin/tool", 0755);
  const std::string data = file("bin/data", 0644);
  ::setenv("PATH", "", 1);
  // PATH is empty, so the result can only come from the name itself, which is returned unchanged.
  EXPECT_EQ(LookPath(tool), tool);
  EXPECT_EQ(LookPath(data), std::nullopt);
  EXPECT_EQ(LookPath(root_ + "/bin"), std::nullopt);  // a directory
  EXPECT_EQ(LookPath(root_ + "/bin/none"), std::nullopt);
}

TEST_F(LookPathTest, NoPathFindsNothing) {
  ::unsetenv("PATH");
  // sh exists on practically every system, so finding it here would mean that a default path was
  // used.
  EXPECT_EQ(LookPath("sh"), std::nullopt);
}

TEST_F(LookPathTest, ExecuteBitForOthersOnlyDiffersByCheck) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may execute any file with an execute bit";
  // Mode 0601 gives the execute bit to others only. The owner is judged by the owner bits alone
  // and may not run the file, while the looser check accepts any execute bit.
  const std::string tool = file("bin/tool", 0601);
  EXPECT_FALSE(IsExecutableFile(tool, ExecCheck::kEffectiveAccess));
  EXPECT_TRUE(IsExecutableFile(tool, ExecCheck::kAnyExecuteBit));
}

}  // namespace
}  // namespace vorlix
