/*
 * Exercises the warning block in the message of the day, from the pure text functions up to the
 * start call that installs it and hands back a restore function. The file tests work in temporary
 * directories: they write a starting state, install, sometimes edit the file as an administrator
 * would, restore, and then compare exact bytes. Install and removal both find the block by its
 * start and end markers, so the tests also feed them doubled and incomplete blocks, which must be
 * refused with the file unchanged. Log messages are captured, because restore and start report
 * their failures there.
 */
#include "motd/warning.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/version.h"
#include "net/dns/helper_process.h"
#include "testing/log_capture.h"

namespace vorlix::motd {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The two blocks differ in host and account but carry the same markers. The old one plays a block
// left behind by an earlier run, and the different text shows whether it was really replaced.
const std::string kBlock = renderMOTDWarning("dash.example:8443", "root");
const std::string kOldBlock = renderMOTDWarning("old.example", "nobody");

// Uses lstat, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sorted because a directory iterator gives no fixed order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The text is spelled out here, colour escapes included, so that a change in the wording or the
// markers shows up.
TEST(RenderTest, TheBlockByteForByte) {
  const std::string want =
      "[Vorlix] Remote control is enabled on this device\n"
      "\x1b[33mdash.example:8443\x1b[0m can \x1b[31mexecute commands\x1b[0m and read or "
      "\x1b[31mmodify files\x1b[0m on this device as \x1b[33mroot\x1b[0m.\n"
      "If you did not set this up, your device may have been accessed without authorization.\n"
      "Stop Vorlix Agent immediately and check your device for signs of compromise.\n"
      "\n"
      "Uninstall Vorlix Agent: https://github.com/" +
      std::string(kReleaseRepo) + "/blob/main/docs/uninstall.md\n";
  EXPECT_EQ(kBlock, want);
  // The newline is part of the end marker. A block whose last line lacks it therefore counts as
  // incomplete in the removal cases.
  EXPECT_EQ(endMarker(), "Uninstall Vorlix Agent: " + std::string(kUninstallURL) + "\n");
}

TEST(RemoveWarningTest, Cases) {
  struct Case {
    std::string text;
    std::string want;  // "error: ..." for a refusal
    bool removed;
  } cases[] = {
      {"plain\n", "plain\n", false},
      {"a\n" + kBlock, "a\n", true},
      {"a\n" + kBlock + "\nb\n", "a\nb\n", true},     // one newline after the block is its own
      {"a\n" + kBlock + "\n\nb\n", "a\n\nb\n", true},  // only one
      {kBlock + kOldBlock, "error: refusing to modify MOTD with multiple Vorlix warnings", false},
      {std::string(kStartMarker) + " and again " + kStartMarker,
       "error: refusing to modify MOTD with multiple Vorlix warnings", false},
      {"a\n" + kBlock.substr(0, kBlock.size() - 1),  // end line without its newline
       "error: refusing to modify incomplete Vorlix warning in MOTD", false},
      {endMarker() + kStartMarker + "\n", "error: refusing to modify incomplete Vorlix warning in MOTD",
       false},  // the end marker only counts after the start
  };
  for (const Case& c : cases) {
    Result<Cleaned> got = removeMOTDWarning(c.text);
    // Folds text and error into one string, so a single column of the table covers success and
    // refusal.
    EXPECT_EQ(got.ok() ? got->text : "error: " + got.error().message(), c.want) << Quote(c.text);
    if (got.ok()) {
      EXPECT_EQ(got->removed, c.removed) << Quote(c.text);
    }
  }
}

// Install, then what an administrator does meanwhile, then the restore.
TEST(InstallRestoreTest, EveryBranch) {
  // No value means no file, both before and after; an empty string means a file that exists with
  // nothing in it.
  const std::optional<std::string> kMissing;
  // An untouched file gets its old bytes back, and one that didn't exist is deleted. After an edit
  // the block is cut out of what is there now. "Welcome\n" is installed as "Welcome\n\n" plus the
  // block; with a line appended, the text before the block is still recognised and returns to
  // "Welcome\n". With a line put in front it no longer matches, so the separating empty line
  // stays. A block-only file with "\n" added ends up empty, since that newline goes with the
  // block, and is deleted.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string installed;
    std::function<void(const std::string& path)> meanwhile;
    std::optional<std::string> restored;
  } cases[] = {
      {"missing file", kMissing, kBlock, nullptr, kMissing},
      {"no final newline", "Welcome", "Welcome\n\n" + kBlock, nullptr, "Welcome"},
      {"final newline", "Welcome\n", "Welcome\n\n" + kBlock, nullptr, "Welcome\n"},
      {"ends with an empty line", "Welcome\n\n", "Welcome\n\n" + kBlock, nullptr, "Welcome\n\n"},
      {"empty file", "", kBlock, nullptr, ""},
      {"leftover block of a crashed run", "Welcome\n\n" + kOldBlock, "Welcome\n\n" + kBlock, nullptr,
       "Welcome\n\n"},
      {"leftover block alone", kOldBlock, kBlock, nullptr, kMissing},
      {"admin appended a line", "Welcome\n", "Welcome\n\n" + kBlock,
       [](const std::string& p) { WriteFile(p, ReadFile(p) + "admin line\n"); }, "Welcome\nadmin line\n"},
      {"admin appended, text without newline", "Welcome", "Welcome\n\n" + kBlock,
       [](const std::string& p) { WriteFile(p, ReadFile(p) + "admin line\n"); }, "Welcome\nadmin line\n"},
      {"admin prepended a line", "Welcome\n", "Welcome\n\n" + kBlock,
       [](const std::string& p) { WriteFile(p, "first\n" + ReadFile(p)); }, "first\nWelcome\n\n"},
      {"admin removed the block", "Welcome\n", "Welcome\n\n" + kBlock,
       [](const std::string& p) { WriteFile(p, "rewritten\n"); }, "rewritten\n"},
      {"admin wrote to a file we created", kMissing, kBlock,
       [](const std::string& p) { WriteFile(p, ReadFile(p) + "note\n"); }, "note\n"},
      {"admin edited a block-only file", kOldBlock, kBlock,
       [](const std::string& p) { WriteFile(p, ReadFile(p) + "\n"); }, kMissing},
      {"admin deleted the file", "Welcome\n", "Welcome\n\n" + kBlock,
       [](const std::string& p) { ::unlink(p.c_str()); }, kMissing},
      {"admin broke the block", "Welcome\n", "Welcome\n\n" + kBlock,
       [](const std::string& p) { WriteFile(p, ReadFile(p) + kStartMarker + "\n"); },
       "Welcome\n\n" + kBlock + kStartMarker + "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("motd");
    if (c.before) WriteFile(path, *c.before);
    // Started before the install, so that it is still listening when the restore logs.
    LogCapture log;
    Result<RestoreFunc> restore = installMOTDWarning(path, "dash.example:8443", "root");
    ASSERT_TRUE(restore.ok()) << c.what << ": " << restore.error().message();
    EXPECT_EQ(ReadFile(path), c.installed) << c.what;
    // A file the install had to create gets fixed permissions; an existing one keeps its own, as
    // the link test checks.
    if (!c.before) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << c.what;
    }
    // Runs between install and restore; a null function stands for nobody touching the file.
    if (c.meanwhile) c.meanwhile(path);
    (*restore)();
    if (c.restored) {
      EXPECT_EQ(ReadFile(path), *c.restored) << c.what;
    } else {
      EXPECT_FALSE(exists(path)) << c.what;
    }
    EXPECT_EQ(entries(dir.path()), c.restored ? std::vector<std::string>{"motd"}
                                              : std::vector<std::string>{})
        << c.what << ": no temporary file stays behind";
    // The edit added a second start marker, so the restore can't tell which text is the block. It
    // leaves the file as it is and logs the reason.
    if (std::string(c.what) == "admin broke the block") {
      EXPECT_TRUE(log.contains(
          "[warn] could not restore MOTD: refusing to modify MOTD with multiple Vorlix warnings"));
    }
  }
}

// Covers paths that are not regular files as well as regular files whose markers don't add up.
TEST(InstallRestoreTest, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<std::string()> setup;  // returns the path to install at
    std::string error;                   // with "PATH" for the path
  } cases[] = {
      {"directory", [&] { ::mkdir(dir.file("d").c_str(), 0755); return dir.file("d"); },
       "refusing to modify non-regular MOTD PATH"},
      {"fifo", [&] { ::mkfifo(dir.file("f").c_str(), 0644); return dir.file("f"); },
       "refusing to modify non-regular MOTD PATH"},
      {"link to a directory", [&] { ::symlink(dir.path().c_str(), dir.file("ld").c_str()); return dir.file("ld"); },
       "refusing to modify non-regular MOTD PATH"},
      {"dangling link", [&] { ::symlink("nowhere", dir.file("dl").c_str()); return dir.file("dl"); },
       "resolve PATH: no such file or directory"},
      {"two blocks", [&] { WriteFile(dir.file("two"), kBlock + kOldBlock); return dir.file("two"); },
       "refusing to modify MOTD with multiple Vorlix warnings"},
      {"incomplete block", [&] { WriteFile(dir.file("half"), "x\n" + std::string(kStartMarker) + "\n"); return dir.file("half"); },
       "refusing to modify incomplete Vorlix warning in MOTD"},
  };
  for (const Case& c : cases) {
    const std::string path = c.setup();
    // Reads regular files and nothing else: opening the fifo for reading would block until a
    // writer came along.
    const std::string before = std::filesystem::is_regular_file(path) ? ReadFile(path) : "";
    Result<RestoreFunc> restore = installMOTDWarning(path, "h", "a");
    ASSERT_FALSE(restore.ok()) << c.what;
    std::string want = c.error;
    // The path is known once setup has run, so the table holds a placeholder that is filled in
    // here.
    if (size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(restore.error().message(), want) << c.what;
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), before) << c.what;
    }
    // Removal has to refuse the same files as the install, and in the same words.
    Error removal = removeInstalledMOTDWarning(path);
    EXPECT_EQ(removal.message(), want) << c.what;
  }
}

// Writing a new file over the given path would turn the link into a regular file, and a freshly
// created target would lose its mode and owner. The test looks for both after the install and
// again after the restore.
TEST(InstallRestoreTest, SymbolicLinkStaysALinkAndModeAndOwnerAreKept) {
  TempDir dir;
  const std::string real = dir.file("real-motd");
  const std::string link = dir.file("motd");
  WriteFile(real, "Welcome\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // Giving a file to another user takes root, so the owner is checked just in that case.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 1234, 1235), 0);
  }
  // The relative target is resolved from the link's directory, not from the working directory of
  // the test.
  ASSERT_EQ(::symlink("real-motd", link.c_str()), 0);

  Result<RestoreFunc> restore = installMOTDWarning(link, "h", "a");
  ASSERT_TRUE(restore.ok()) << restore.error().message();
  // Looks at the link itself with lstat and at the target with stat. A failing ASSERT in here
  // leaves the lambda, not the test.
  auto check = [&](const std::string& content) {
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 1235u);
    }
    EXPECT_EQ(ReadFile(real), content);
  };
  check("Welcome\n\n" + renderMOTDWarning("h", "a"));
  (*restore)();
  check("Welcome\n");
}

TEST(InstallRestoreTest, TheRestoreBodyRunsOnceFromManyCallers) {
  TempDir dir;
  const std::string path = dir.file("motd");
  WriteFile(path, "Welcome\n");
  Result<RestoreFunc> restore = installMOTDWarning(path, "h", "a");
  ASSERT_TRUE(restore.ok());
  std::vector<std::thread> callers;
  // Each thread gets its own copy of the function, so the state that makes the body run once must
  // be shared between copies.
  for (int i = 0; i < 4; ++i) callers.emplace_back(*restore);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ReadFile(path), "Welcome\n");
  // A later install by someone else is not undone by a late call.
  Result<RestoreFunc> second = installMOTDWarning(path, "h", "a");
  // The file now holds a block with the same text as the first one. If the old function ran its
  // body again, it would take this block away.
  ASSERT_TRUE(second.ok());
  (*restore)();
  EXPECT_EQ(ReadFile(path), "Welcome\n\n" + renderMOTDWarning("h", "a"));
  (*second)();
}

TEST(RemoveInstalledTest, LeftoversAreCutOutAndAnEmptyFileStays) {
  TempDir dir;
  const std::string path = dir.file("motd");
  // Nothing to remove is a success, and the missing file is not created.
  EXPECT_TRUE(removeInstalledMOTDWarning(path).ok());
  EXPECT_FALSE(exists(path));
  WriteFile(path, "Welcome\n");
  EXPECT_TRUE(removeInstalledMOTDWarning(path).ok());
  EXPECT_EQ(ReadFile(path), "Welcome\n");
  // The newline right after the block goes with it, while the empty line in front stays:
  // "Welcome\n\n" and "after\n" remain.
  WriteFile(path, "Welcome\n\n" + kOldBlock + "\nafter\n");
  EXPECT_TRUE(removeInstalledMOTDWarning(path).ok());
  EXPECT_EQ(ReadFile(path), "Welcome\n\nafter\n");
  WriteFile(path, kOldBlock);
  EXPECT_TRUE(removeInstalledMOTDWarning(path).ok());
  // Unlike the restore, which deletes a file that held nothing but the block, this removal leaves
  // an empty one.
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(ReadFile(path), "");
}

// A hook counts as managed by its first line, newline included: the same words without the newline
// leave the file in place with a warning. A missing or managed hook is handled without a message.
TEST(LegacyHookTest, OnlyTheManagedFileIsDeleted) {
  TempDir dir;
  const std::string hook = dir.file("99-vorlix-agent-warning");
  struct Case {
    const char* what;
    std::function<void()> setup;
    // Whether the path exists afterwards, which is false for the missing case too.
    bool kept;
    std::string log;  // "" for none
  } cases[] = {
      {"missing", [] {}, false, ""},
      {"managed", [&] { WriteFile(hook, std::string(kLegacyHookFirstLine) + "echo warning\n"); }, false, ""},
      {"first line only without newline",
       [&] { WriteFile(hook, "# Vorlix Agent managed MOTD warning"); }, true,
       "[warn] legacy update-motd path is not managed by Vorlix; leaving it in place"},
      {"someone else's", [&] { WriteFile(hook, "#!/bin/sh\necho hi\n"); }, true,
       "[warn] legacy update-motd path is not managed by Vorlix; leaving it in place"},
      {"directory", [&] { ::mkdir(hook.c_str(), 0755); }, true,
       "[warn] could not inspect legacy update-motd hook: read " + hook + ": is a directory"},
  };
  for (const Case& c : cases) {
    // The cases share one path, and the last kind of entry may be a directory, so a plain unlink
    // would not do.
    std::filesystem::remove_all(hook);
    c.setup();
    LogCapture log;
    removeLegacyUpdateMOTDWarning(hook);
    EXPECT_EQ(exists(hook), c.kept) << c.what;
    if (c.log.empty()) {
      EXPECT_TRUE(log.messages().empty()) << c.what;
    } else {
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.log}) << c.what;
    }
  }
}

TEST(WarningTextTest, HostAndSingleLine) {
  struct Case {
    const char* endpoint;
    const char* want;
  } hosts[] = {
      {"dash.example.com:8443", "dash.example.com:8443"},
      {"https://dash.example.com/path?q=1", "dash.example.com"},
      {"  wss://user:pw@dash.example.com:1/x  ", "dash.example.com:1"},
      {"//dash.example.com", "dash.example.com"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"https://bücher.example", "xn--bcher-kva.example"},
      {"", "the configured Vorlix server"},
      {"http://:8080", "the configured Vorlix server"},
      {"dash.example.com:port", "the configured Vorlix server"},
      {"https://dash\x1b[31m.example", "the configured Vorlix server"},
  };
  for (const Case& c : hosts) EXPECT_EQ(warningHost(c.endpoint), c.want) << Quote(c.endpoint);

  // Control and invisible characters are deleted, not replaced by a space, so "a\tb\nc" becomes
  // "abc"; a plain space inside the text stays. From an escape sequence the ESC byte goes and
  // "[31m" remains as harmless visible text. Some literals are split in two because a hex escape
  // would otherwise swallow the following "b" as another digit.
  struct Line {
    const char* text;
    const char* want;
  } lines[] = {
      {"root", "root"},
      {"  a\tb\nc\r  ", "abc"},
      {"\xc3\xa9l\xc3\xa8ve", "\xc3\xa9l\xc3\xa8ve"},          // letters outside ASCII stay
      {"a\xe2\x80\xae" "b", "ab"},                              // U+202E right-to-left override
      {"a\xc2\xa0" "b\xe3\x80\x80", "ab"},                      // no-break and ideographic spaces
      {"a\xe2\x80\xa8" "b", "ab"},                              // line separator
      {"a\x1b[31mb\x7f", "a[31mb"},
      {"\xc2\x85x", "x"},                                       // C1 next line
      {"a\xff", "a\xef\xbf\xbd"},                               // invalid byte: U+FFFD
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // symbols
      {" \t ", ""},
  };
  for (const Line& c : lines) EXPECT_EQ(warningSingleLine(c.text), c.want) << Quote(c.text);

  // Both values are cleaned on the way in: the endpoint is cut down to its host, and the account
  // is reduced to a single line.
  auto [host, account] = newSecurityWarning(" https://d.example ", "\tbob\n");
  EXPECT_EQ(host, "d.example");
  EXPECT_EQ(account, "bob");

  const passwd* me = ::getpwuid(::geteuid());
  // An effective user without a passwd entry, as can happen in a container, is shown by number.
  EXPECT_EQ(warningCurrentUser(), me ? std::string(me->pw_name) : "UID " + std::to_string(::geteuid()));
}

// Points both paths into a temporary directory that is new for each test, so the system's own
// files are not touched. The endpoint is a full URL, while the installed block is expected to name
// just host and port. The watch starts open.
class StartWarningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.motd = dir_.file("motd");
    paths_.legacy_hook = dir_.file("hook");
    config_.Endpoint = "https://dash.example:8443/";
  }
  TempDir dir_;
  WarningPaths paths_;
  Config config_;
  Signal watch_;
};

TEST_F(StartWarningTest, InstallsNamesServerAndAccountAndRestores) {
  WriteFile(paths_.motd, "Welcome\n");
  // The marker line alone is enough for the hook to count as managed, so the start deletes it.
  WriteFile(paths_.legacy_hook, kLegacyHookFirstLine);
  LogCapture log;
  RestoreFunc restore = startSecurityWarning(watch_, config_, paths_);
  EXPECT_FALSE(exists(paths_.legacy_hook));
  EXPECT_EQ(ReadFile(paths_.motd),
            "Welcome\n\n" + renderMOTDWarning("dash.example:8443", warningCurrentUser()));
  EXPECT_TRUE(log.contains("[warn] remote control is enabled; MOTD warning appended"));
  restore();
  // A repeated call must leave the restored file as it is.
  restore();
  EXPECT_EQ(ReadFile(paths_.motd), "Welcome\n");
}

TEST_F(StartWarningTest, DisabledRemoteControlOnlyRemovesALeftover) {
  config_.DisableWebSsh = true;
  WriteFile(paths_.motd, "Welcome\n\n" + kOldBlock);
  LogCapture log;
  RestoreFunc restore = startSecurityWarning(watch_, config_, paths_);
  // The block is cut out, but the empty line that came before it stays, as this run can't know it
  // was added.
  EXPECT_EQ(ReadFile(paths_.motd), "Welcome\n\n");
  // There is nothing to undo here, yet the caller still gets a function it can call.
  restore();
  EXPECT_EQ(ReadFile(paths_.motd), "Welcome\n\n");
  // Checked before the refusal below, whose warning goes to the same capture.
  EXPECT_TRUE(log.messages().empty());

  WriteFile(paths_.motd, kBlock + kOldBlock);
  startSecurityWarning(watch_, config_, paths_)();
  EXPECT_TRUE(log.contains(
      "[warn] could not remove MOTD warning: refusing to modify MOTD with multiple Vorlix warnings"));
}

TEST_F(StartWarningTest, FailuresAreLoggedAndAnEndedWatchDoesNothing) {
  // A directory in place of the file makes the install refuse.
  ASSERT_EQ(::mkdir(paths_.motd.c_str(), 0755), 0);
  {
    LogCapture log;
    // The trailing call shows that a usable function comes back even when the install failed.
    startSecurityWarning(watch_, config_, paths_)();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[warn] could not maintain MOTD warning: "
                                                       "refusing to modify non-regular MOTD " +
                                                       paths_.motd});
  }
  ::rmdir(paths_.motd.c_str());
  WriteFile(paths_.legacy_hook, kLegacyHookFirstLine);
  // Closed before the start: no block is written, and the managed hook, which would otherwise be
  // deleted, stays too.
  watch_.Close();
  LogCapture log;
  startSecurityWarning(watch_, config_, paths_)();
  EXPECT_FALSE(exists(paths_.motd));
  EXPECT_TRUE(exists(paths_.legacy_hook));
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace vorlix::motd
