/*
 * Runs the file handlers against a scratch tree, compares their JSON or error text word for word,
 * and then looks at the disk to see what really changed. The fixture points the process-wide
 * account files at its own passwd and group files, which name the user and group running the test,
 * so owners in the records are known in advance. Cases whose expected modes depend on the umask,
 * or must not, set it through UmaskScope. The delete case also changes HOME and the working
 * directory and sets them again afterwards.
 */
#include "files/fs_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "files/accounts.h"
#include "files/file_info.h"
#include "files/paths.h"
#include "files/temp_tree.h"

namespace vorlix::files {
namespace {

using nlohmann::json;
using testing::ErrorText;
using testing::ModeOf;
using testing::Parsed;
using testing::ReadAll;
using testing::TempTree;

// Keeps the order of the listing, so callers can check sorting as well as content.
std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (const json& entry : listing) out.push_back(entry["name"]);
  return out;
}

// Looks for leftovers of creating an empty file, recognized by the prefix of their names. It looks
// at the given directory itself, not at those below it.
bool anyTempLeft(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".vorlix-empty-", 0) == 0) return true;
  }
  return false;
}

class UmaskScope {
 public:
  // umask() sets the new mask and returns the old one in the same call, which is the way to read
  // it. The mask belongs to the whole process, so the destructor has to put it back or later cases
  // would see other modes.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Letters for the type and special bits come first, followed by nine permission characters. A dash
// stands in front when there is no such letter, so 0644 gives "-rw-r--r--" but setuid 04755 gives
// "urwxr-xr-x" without a dash. Several letters can add up: a character device with 06620 starts
// with "Dugc".
TEST(FileModeTest, TypeLettersThenPermissions) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},    {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"},  {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},   {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},    {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},   {S_IFDIR | 02775, "dgrwxrwxr-x"},
      {S_IFCHR | 06620, "Dugcrw--w----"}, {S_IFREG | 0, "----------"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFileMode(c.mode), c.want) << std::oct << c.mode;
  }
  // The octal form leaves out the special bits, so setuid shows in the letters but not here.
  EXPECT_EQ(formatModeOctal(S_IFREG | 04755), "0755");
}

class FsOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = accountFilePaths();
    // The first line carries the id of the user running the test, so files created here show the
    // owner "tester" whatever the real account is called. The second gives the chown case a user
    // with a different id.
    passwd_ = tree_.Write("etc/passwd", "tester:x:" + std::to_string(getuid()) +
                                            ":1::/:/bin/sh\nalice:x:1234:1234::/:/bin/sh\n");
    group_ = tree_.Write("etc/group", "testers:x:" + std::to_string(getgid()) +
                                          ":\nstaff:x:2345:\n");
    setAccountFilePaths({passwd_, group_});
  }
  void TearDown() override { setAccountFilePaths(saved_); }

  TempTree tree_;
  AccountFilePaths saved_;
  std::string passwd_, group_;
};

TEST_F(FsOpsTest, ListingPutsDirectoriesFirstAndSortsByLowerCaseName) {
  const std::string dir = tree_.Mkdir("list");
  tree_.Write("list/b", "b");
  tree_.Write("list/B", "B");
  tree_.Write("list/A", "A");
  tree_.Mkdir("list/dir2");
  tree_.Mkdir("list/Dir1");
  tree_.Symlink("Dir1", "list/lnk");
  tree_.Symlink("A", "list/alink");
  json listing = Parsed(listFiles(dir + "/"));
  // "lnk" stands among the directories because its target is one, while "alink" stands among the
  // files. Names are compared in lower case, which puts "alink" between "A" and "B"; "B" and "b"
  // tie there, and "B" comes first.
  EXPECT_EQ(names(listing),
            (std::vector<std::string>{"Dir1", "dir2", "lnk", "A", "alink", "B", "b"}));
  // The directory was passed with a trailing slash, which must not show up doubled in the paths of
  // its entries.
  EXPECT_EQ(listing[0]["path"], dir + "/Dir1");

  // An empty directory gives an empty array, not null, so a reader can loop over it without a
  // special case.
  EXPECT_EQ(*listFiles(tree_.Mkdir("empty")), "[]");
  EXPECT_EQ(ErrorText(listFiles(dir + "/b")), "open " + dir + "/b: not a directory");
  EXPECT_EQ(ErrorText(listFiles(dir + "/none")),
            "open " + dir + "/none: no such file or directory");
}

TEST_F(FsOpsTest, LinksShowTheirTargetUnlessDangling) {
  const std::string dir = tree_.Mkdir("links");
  tree_.Mkdir("links/target", 0750);
  tree_.Write("links/file", "12345");
  tree_.Symlink("target", "links/to-dir");
  tree_.Symlink("file", "links/to-file");
  tree_.Symlink("missing/elsewhere", "links/dangling");

  json listing = Parsed(listFiles(dir));
  ASSERT_EQ(names(listing), (std::vector<std::string>{"target", "to-dir", "dangling", "file",
                                                      "to-file"}));
  const json& to_dir = listing[1];
  EXPECT_EQ(to_dir["is_dir"], true);
  EXPECT_EQ(to_dir["is_symlink"], true);
  EXPECT_EQ(to_dir["target"], "target");
  // This is the target's mode, 0750, not the link's own 0777. Type, mode and size come from the
  // target, while name and path stay those of the link.
  EXPECT_EQ(to_dir["mode"], "drwxr-x---");
  EXPECT_EQ(to_dir["path"], dir + "/to-dir");
  const json& dangling = listing[2];
  EXPECT_EQ(dangling["is_dir"], false);
  EXPECT_EQ(dangling["is_symlink"], true);
  EXPECT_EQ(dangling["mode"], "Lrwxrwxrwx");
  EXPECT_EQ(dangling["mode_octal"], "0777");
  // With no target to describe, the record falls back to the link itself, whose size is the length
  // of the path stored in it, here 17.
  EXPECT_EQ(dangling["size"], std::string("missing/elsewhere").size());
  EXPECT_EQ(dangling["target"], "missing/elsewhere");
  EXPECT_EQ(listing[4]["size"], 5);
  // The member is left out for anything that is no link, rather than sent empty.
  EXPECT_FALSE(listing[3].contains("target"));

  // stat describes a link as a link, the same way.
  EXPECT_EQ(Parsed(statFile(dir + "/to-dir")), to_dir);
  EXPECT_EQ(Parsed(statFile(dir + "/dangling")), dangling);
  EXPECT_EQ(ErrorText(statFile(dir + "/nothing")),
            "stat " + dir + "/nothing: no such file or directory");
}

TEST_F(FsOpsTest, RecordMembersOwnershipAndTimeInUTC) {
  const std::string file = tree_.Write("rec/f.txt", "abc", 04755);
  // utimensat takes the access time first and the modification time second; the second is the one
  // that ends up in modified_at.
  const struct timespec times[2] = {{1672628645, 123456789}, {1672628645, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The spaces around the path are trimmed, and the path in the record has none.
  Result<std::string> text = statFile(" " + file + " ");
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The whole text is compared because parsing would lose the order of the members.
  EXPECT_EQ(*text, R"({"name":"f.txt","path":")" + file +
                       R"(","is_dir":false,"is_symlink":false,"size":3,"mode":"urwxr-xr-x",)"
                       R"("mode_octal":"0755","uid":)" + std::to_string(getuid()) +
                       R"(,"gid":)" + std::to_string(getgid()) +
                       R"(,"owner":"tester","group":"testers",)"
                       R"("modified_at":"2023-01-02T03:04:05.123456789Z"})");

  // Trailing zeros of the fraction are dropped, so 500000000 ns reads ".5". The access time
  // differs on purpose: had it been used, there would be no fraction of 5.
  const struct timespec whole[2] = {{1672628645, 0}, {1672628645, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), whole, 0), 0);
  EXPECT_EQ(Parsed(statFile(file))["modified_at"], "2023-01-02T03:04:05.5Z");

  // Ids without a line in the account files have empty names.
  setAccountFilePaths({tree_.path("none"), tree_.path("none")});
  json bare = Parsed(statFile(file));
  EXPECT_EQ(bare["owner"], "");
  EXPECT_EQ(bare["group"], "");
}

TEST_F(FsOpsTest, InvalidUTF8NamesAreListed) {
  const std::string dir = tree_.Mkdir("utf");
  tree_.Write("utf/bad\xff" "name", "");
  Result<std::string> text = listFiles(dir);
  ASSERT_TRUE(text.ok());
  // The byte 0xff can't occur in UTF-8, so it is replaced by U+FFFD to keep the listing valid
  // JSON. The raw text is searched because the escape would be gone after parsing.
  EXPECT_NE(text->find(R"("name":"bad\ufffdname")"), std::string::npos) << *text;
}

TEST_F(FsOpsTest, RootsHoldOnlySlash) {
  json roots = Parsed(listFilesystemRoots());
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["name"], "/");
  EXPECT_EQ(roots[0]["path"], "/");
  EXPECT_EQ(roots[0]["is_dir"], true);
}

TEST_F(FsOpsTest, CreateEmptiesOrMakesAFileAndKeepsPermissions) {
  UmaskScope mask(077);  // explicit permissions must not depend on the mask
  const std::string kept = tree_.Write("create/kept", "old content", 0600);
  const std::string group_rw = tree_.Write("create/group-rw", "x", 0664);
  tree_.Mkdir("create/dir");
  struct Case {
    std::string path;
    const char* error;
    mode_t mode;
  } cases[] = {
      {tree_.path("create/new/deeper/file"), nullptr, 0644},
      {kept, nullptr, 0600},
      {group_rw, nullptr, 0664},
      {tree_.path("create/dir"), "cannot replace a directory with a file", 0},
      {"", "file path is required", 0},
      {" / ", "file path is required", 0},
      {".", "file path is required", 0},
  };
  // An existing file is emptied but keeps its mode, so 0600 and 0664 stay as they are, while a new
  // file gets 0644 even though the mask 077 would cut that to 0600. An empty path, the root and
  // "." are refused before anything is touched.
  for (const Case& c : cases) {
    Result<std::string> got = createFile(c.path);
    if (c.error) {
      EXPECT_EQ(ErrorText(got), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, R"({"created":true,"size":0})");
    EXPECT_EQ(ReadAll(c.path), "") << c.path;
    EXPECT_EQ(ModeOf(c.path) & 07777, c.mode) << c.path;
    // On success the temporary file must be gone from the directory of the target.
    EXPECT_FALSE(anyTempLeft(dirName(c.path))) << c.path;
  }
  EXPECT_EQ(ModeOf(tree_.path("create/new/deeper")) & 0777, 0700u);  // 0755 less the mask
  // A parent that is a file fails in the directory step.
  EXPECT_EQ(ErrorText(createFile(kept + "/x")), "mkdir " + kept + ": not a directory");
}

TEST_F(FsOpsTest, MkdirModesAndExistingObjects) {
  UmaskScope mask(022);
  const std::string file = tree_.Write("mk/file", "");
  struct Case {
    std::string path;
    const char* mode;
    const char* error;
    mode_t want;
  } cases[] = {
      {tree_.path("mk/a/b/c"), "0o700", nullptr, 0700},
      {tree_.path("mk/d"), "", nullptr, 0755},
      {tree_.path("mk/e"), " 777 ", nullptr, 0755},  // less the mask
      {tree_.path("mk/f"), "4755", nullptr, 0755},   // special bits ignored
      {tree_.path("mk/d"), "", nullptr, 0755},       // existing: fine
      {file, "", nullptr, 0},
      {tree_.path("mk/g"), "9", "invalid octal mode: 9", 0},
  };
  // The cases run in order: "mk/d" is made by the second one and found again by a later one, which
  // must succeed and leave it at 0755. "777" becomes 0755 because the mask 022 applies here, and
  // an empty mode also ends up as 0755.
  for (const Case& c : cases) {
    Result<std::string> got = mkdir(c.path, c.mode);
    if (c.error) {
      EXPECT_EQ(ErrorText(got), c.error) << c.path;
    } else if (c.path == file) {
      // The expected text contains the scratch path, so it is built here instead of standing in
      // the table as a literal.
      EXPECT_EQ(ErrorText(got), "mkdir " + file + ": not a directory");
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, R"({"created":true})");
      EXPECT_EQ(ModeOf(c.path) & 07777, c.want) << c.path;
    }
  }
  EXPECT_EQ(ModeOf(tree_.path("mk/a")) & 07777, 0700u);  // ancestors get the same mode
  EXPECT_EQ(ModeOf(tree_.path("mk/a/b")) & 07777, 0700u);
}

TEST_F(FsOpsTest, DeleteRemovesTreesAndLinksButNeverTheRoot) {
  const std::string dir = tree_.Mkdir("del");
  tree_.Write("del/tree/a/b/c.txt", "x");
  tree_.Mkdir("del/tree/empty");
  tree_.Write("del/kept/inside", "stays");
  // Both links point at a directory that has to survive. One is deleted directly and the other as
  // part of a tree, so following either of them would remove "kept/inside".
  tree_.Symlink(tree_.path("del/kept"), "del/link");
  tree_.Symlink(tree_.path("del/kept"), "del/tree/inner-link");

  EXPECT_EQ(ErrorText(deletePath("/")), "refusing to delete a filesystem root");
  // A blank path is refused with the same words as "/" instead of being taken as the current
  // directory.
  EXPECT_EQ(ErrorText(deletePath("  ")), "refusing to delete a filesystem root");
  // The path is cleaned before the comparison, so "/tmp/../" is recognized as the root.
  EXPECT_EQ(ErrorText(deletePath("/tmp/../")), "refusing to delete a filesystem root");
  {
    // "~" takes HOME as it is set, uncleaned.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "//", 1);
    EXPECT_EQ(ErrorText(deletePath("~")), "refusing to delete a filesystem root");
    setenv("HOME", old_home.c_str(), 1);
  }
  {
    // Inside a scratch directory, should the refusal ever break.
    const std::string cwd = std::filesystem::current_path().string();
    tree_.Write("del/cwd/stay", "x");
    ASSERT_EQ(chdir(tree_.path("del/cwd").c_str()), 0);
    EXPECT_EQ(ErrorText(deletePath(".")), "remove .: invalid argument");
    // "./" is cleaned to ".", which is why both errors name the same path.
    EXPECT_EQ(ErrorText(deletePath("./")), "remove .: invalid argument");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(tree_.path("del/cwd/stay")));
  }
  // Deleting something that doesn't exist is an error, not a silent success.
  EXPECT_EQ(ErrorText(deletePath(dir + "/missing")),
            "lstat " + dir + "/missing: no such file or directory");

  EXPECT_EQ(*deletePath(dir + "/link"), R"({"deleted":true})");
  EXPECT_EQ(*deletePath(dir + "/tree"), R"({"deleted":true})");
  EXPECT_FALSE(std::filesystem::exists(dir + "/tree"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/link"));
  EXPECT_EQ(ReadAll(dir + "/kept/inside"), "stays");  // links inside were not followed
  EXPECT_TRUE(deletePath(dir + "/kept/inside").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/kept/inside"));
}

TEST_F(FsOpsTest, ChmodAppliesPermissionBitsAndReportsTheParsedValue) {
  const std::string file = tree_.Write("chmod/f", "", 0600);
  tree_.Symlink("f", "chmod/link");
  struct Case {
    const char* mode;
    const char* result;
    mode_t want;
  } cases[] = {
      {"4755", R"({"mode":"4755"})", 0755},
      {"755", R"({"mode":"0755"})", 0755},
      {"0o640", R"({"mode":"0640"})", 0640},
      {"7", R"({"mode":"0007"})", 0007},
  };
  for (const Case& c : cases) {
    // The result repeats the value as parsed, padded to four digits, while the file gets the
    // permission bits alone: "4755" is reported as 4755 but leaves the file at 0755, and "7" is
    // reported as 0007.
    Result<std::string> got = chmodPath(tree_.path("chmod/link"), c.mode);  // follows the link
    ASSERT_TRUE(got.ok()) << c.mode << ": " << got.error().message();
    EXPECT_EQ(*got, c.result);
    EXPECT_EQ(ModeOf(file) & 07777, c.want) << c.mode;
  }
  // A blank mode is an error here, whereas mkdir accepts one and uses its default.
  EXPECT_EQ(ErrorText(chmodPath(file, " ")), "mode is required");
  EXPECT_EQ(ErrorText(chmodPath(file, "0x7")), "invalid octal mode: 0x7");
  EXPECT_EQ(ErrorText(chmodPath(tree_.path("chmod/none"), "7")),
            "chmod " + tree_.path("chmod/none") + ": no such file or directory");
}

TEST_F(FsOpsTest, ChownResolvesNamesAndLeavesUnsetIdsAlone) {
  const std::string file = tree_.Write("chown/f", "");
  const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
  struct Case {
    json args;
    std::string result;  // or the error text
    bool ok;
  } cases[] = {
      {{{"owner", "-"}, {"group", "testers"}}, R"({"gid":)" + gid + R"(,"uid":-1})", true},
      {{{"owner", "tester"}}, R"({"gid":-1,"uid":)" + uid + "}", true},
      {{{"uid", getuid()}, {"gid", getgid()}}, R"({"gid":)" + gid + R"(,"uid":)" + uid + "}",
       true},
      {{{"uid", -1}, {"owner", ""}}, R"({"gid":-1,"uid":-1})", true},
      {json::object(), R"({"gid":-1,"uid":-1})", true},
      // An id as text, or null, changes nothing rather than meaning root.
      {{{"uid", "1000"}, {"gid", nullptr}}, R"({"gid":-1,"uid":-1})", true},
      {{{"owner", "bob"}}, "unknown user: bob", false},
      {{{"group", "nobody-group"}}, "unknown group: nobody-group", false},
      {{{"uid", 4294967296}}, "chown " + file + ": invalid argument", false},
      {{{"uid", -2}}, "chown " + file + ": invalid argument", false},
  };
  // In the table -1 means "leave this id alone", and other ids outside the valid range must fail.
  // 4294967296 is 2^32, so cutting it to 32 bits would give 0 and hand the file to root.
  for (Case& c : cases) {
    // The path is added here because the scratch file is the same for all cases, and the table
    // then shows just the ownership arguments.
    c.args["path"] = file;
    Result<std::string> got = chownPath(c.args);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.args.dump() << ": " << got.error().message();
      EXPECT_EQ(*got, c.result) << c.args.dump();
    } else {
      EXPECT_EQ(ErrorText(got), c.result) << c.args.dump();
    }
  }

  // Placed after the table so that those checks run for any user; what follows gives the file
  // away.
  if (getuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  ASSERT_TRUE(chownPath({{"path", file}, {"owner", "-"}, {"group", "staff"}}).ok());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_uid, getuid());
  ASSERT_EQ(*chownPath({{"path", file}, {"owner", "alice"}}), R"({"gid":-1,"uid":1234})");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  // Changing the owner passed -1 for the group, so the 2345 set before must still be there.
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST_F(FsOpsTest, ReplaceFileTakesTheTargetsPermissions) {
  UmaskScope mask(077);
  auto replace = [](const std::string& part, const std::string& target) {
    // replaceFile takes an open descriptor and the path of the same file, so the descriptor has to
    // stay open until the call returns.
    UniqueFd fd(open(part.c_str(), O_RDWR | O_CLOEXEC));
    return replaceFile(fd.get(), part, target);
  };
  const std::string target = tree_.Write("rep/target", "old", 0640);
  const std::string part = tree_.Write("rep/.part", "new", 0600);
  ASSERT_TRUE(replace(part, target).ok());
  EXPECT_EQ(ReadAll(target), "new");
  // The part file had 0600, so 0640 can only come from the old target, and the mask 077 must not
  // reduce it.
  EXPECT_EQ(ModeOf(target) & 07777, 0640u);
  // The part file has become the target, so its old name is gone.
  EXPECT_FALSE(std::filesystem::exists(part));

  const std::string fresh_part = tree_.Write("rep/.part2", "n", 0600);
  // There is no target to copy permissions from and "rep/sub" doesn't exist yet: the directory is
  // made, and the file gets 0644 rather than keeping the 0600 of the part.
  ASSERT_TRUE(replace(fresh_part, tree_.path("rep/sub/fresh")).ok());
  EXPECT_EQ(ModeOf(tree_.path("rep/sub/fresh")) & 07777, 0644u);

  const std::string dir_part = tree_.Write("rep/.part3", "n", 0600);
  EXPECT_EQ(replace(dir_part, tree_.Mkdir("rep/adir")).message(),
            "cannot replace a directory with a file");
  // After a refusal the part file is still in place, so its content is not lost and the caller
  // decides what happens to it.
  EXPECT_TRUE(std::filesystem::exists(dir_part));
}

}  // namespace
}  // namespace vorlix::files
