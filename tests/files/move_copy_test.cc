#include "files/move_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "files/temp_tree.h"

extern char** environ;

namespace vorlix::files {
namespace {

using nlohmann::json;
using testing::asUnprivileged;
using testing::ErrorText;
using testing::ModeOf;
using testing::Parsed;
using testing::ReadAll;
using testing::TempTree;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string linkText(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mtim;
}

void setMtime(const std::string& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs the rest of a test from `dir`, as the agent runs from wherever it was started.
class WorkingDirScope {
 public:
  explicit WorkingDirScope(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirScope() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(PathRelationTest, LexicalSameAndContains) {
  EXPECT_TRUE(samePath("/a/x", "/a//./x/"));
  EXPECT_FALSE(samePath("/a/x", "a/x"));
  struct {
    const char* parent;
    const char* child;
    bool want;
  } cases[] = {
      {"/a", "/a/b", true},        {"/a", "/a/b/c/..", true}, {"/a", "/ab", false},
      {"/a", "/a", false},         {"/a/b", "/a", false},     {"/", "/x", true},
      {"/a", "a/b", false},        {"a", "a/b", true},        {".", "x", true},
      {"a", "../a/b", false},      {"../a", "../a/b", true},  {"..", "x", false},
      {"/a/./b/", "/a/b/c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathContains(c.parent, c.child), c.want) << c.parent << " " << c.child;
  }
}

TEST(MoveTest, RenamesAndItsRefusals) {
  TempTree tree;
  const std::string a = tree.Write("a/x", "x");
  EXPECT_EQ(Parsed(movePath(tree.path("a/x"), tree.path("a//x/"))), json({{"moved", true}}));
  EXPECT_EQ(ReadAll(a), "x");
  EXPECT_EQ(ErrorText(movePath(tree.path("a"), tree.path("a/b"))),
            "cannot move a path into itself");

  // Into a directory that does not exist yet; then onto an existing file.
  EXPECT_TRUE(movePath(tree.path("a"), tree.path("ab/new/a")).ok());
  EXPECT_EQ(ReadAll(tree.path("ab/new/a/x")), "x");
  tree.Write("other", "other");
  EXPECT_TRUE(movePath(tree.path("other"), tree.path("ab/new/a/x")).ok());
  EXPECT_EQ(ReadAll(tree.path("ab/new/a/x")), "other");
  EXPECT_FALSE(exists(tree.path("other")));

  EXPECT_EQ(
      ErrorText(movePath(tree.path("nothing"), tree.path("b"))),
      "rename " + tree.path("nothing") + " " + tree.path("b") + ": no such file or directory");
}

TEST(MoveTest, PathsThatMeetOnlyOnceResolvedAreRefused) {
  TempTree tree;
  tree.Write("d/f", "x");
  tree.Mkdir("d/sub");
  tree.Symlink(tree.path("d/sub"), "link");
  WorkingDirScope cwd(tree.root());
  // Onto the existing subdirectory the merging copy would have run into itself.
  EXPECT_EQ(ErrorText(movePath(tree.path("d"), "d/sub")), "cannot move a path into itself");
  EXPECT_EQ(ErrorText(movePath("d", tree.path("d/sub/new"))), "cannot move a path into itself");
  EXPECT_EQ(ReadAll(tree.path("d/f")), "x");
  // A link is moved as the entry it is, wherever it points.
  EXPECT_EQ(Parsed(movePath("link", tree.path("d/sub/link"))), json({{"moved", true}}));
  EXPECT_EQ(linkText(tree.path("d/sub/link")), tree.path("d/sub"));
  EXPECT_FALSE(exists(tree.path("link")));
}

TEST(MoveTest, DirectoryOntoDirectoryMergesAndFileOntoDirectoryFails) {
  TempTree tree;
  tree.Write("src/same", "new");
  tree.Write("src/only-src", "s");
  tree.Write("src/sub/deep", "d");
  tree.Symlink("same", "src/link");
  tree.Write("dst/same", "old");
  tree.Write("dst/only-dst", "k");
  EXPECT_EQ(Parsed(movePath(tree.path("src"), tree.path("dst"))), json({{"moved", true}}));
  EXPECT_FALSE(exists(tree.path("src")));
  EXPECT_EQ(ReadAll(tree.path("dst/same")), "new");
  EXPECT_EQ(ReadAll(tree.path("dst/only-dst")), "k");
  EXPECT_EQ(ReadAll(tree.path("dst/sub/deep")), "d");
  EXPECT_EQ(linkText(tree.path("dst/link")), "same");

  tree.Write("file", "f");
  EXPECT_EQ(ErrorText(movePath(tree.path("file"), tree.path("dst"))),
            "open " + tree.path("dst") + ": is a directory");
  EXPECT_EQ(ReadAll(tree.path("file")), "f");
}

TEST(CopyTest, FilesKeepPermissionBitsAndTimesButNotSpecialBits) {
  TempTree tree;
  UmaskScope mask(077);  // must not shape the copy
  const std::string src = tree.Write("s.sh", std::string(300000, 'q'), 04751);
  setMtime(src, 1000000000, 123456789);
  EXPECT_EQ(Parsed(copyPath(src, tree.path("out/c.sh"))), json({{"copied", true}}));
  const std::string copy = tree.path("out/c.sh");
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);  // access time from the modification time
  EXPECT_EQ(ModeOf(copy) & 07777, 0751u);
  EXPECT_EQ(mtimeOf(copy).tv_sec, 1000000000);
  EXPECT_EQ(mtimeOf(copy).tv_nsec, 123456789);
  EXPECT_EQ(ReadAll(copy), ReadAll(src));
  // The new parent got 0755 less the mask.
  EXPECT_EQ(ModeOf(tree.path("out")) & 0777, 0700u);

  // Onto an existing file: replaced; onto itself: refused.
  tree.Write("existing", "longer old content", 0600);
  EXPECT_TRUE(copyPath(src, tree.path("existing")).ok());
  EXPECT_EQ(ReadAll(tree.path("existing")), ReadAll(src));
  EXPECT_EQ(ErrorText(copyPath(src, tree.path("./s.sh"))), "source and destination are the same");
}

TEST(CopyTest, LinksAreRecreatedNotFollowed) {
  TempTree tree;
  tree.Write("target", "t");
  tree.Symlink("target", "link");
  tree.Symlink("/nowhere/at/all", "dangling");
  tree.Mkdir("dir");
  tree.Write("file", "f");

  EXPECT_TRUE(copyPath(tree.path("dangling"), tree.path("copies/dangling")).ok());
  EXPECT_EQ(linkText(tree.path("copies/dangling")), "/nowhere/at/all");
  EXPECT_TRUE(copyPath(tree.path("link"), tree.path("file")).ok());  // replaces the file
  EXPECT_EQ(linkText(tree.path("file")), "target");
  EXPECT_EQ(ErrorText(copyPath(tree.path("link"), tree.path("dir"))),
            "cannot replace destination directory with a symlink");
}

TEST(CopyTest, DirectoryTreesWithTheirModesAndTimes) {
  TempTree tree;
  tree.Write("d/a/one", "1", 0640);
  tree.Write("d/b", "2");
  tree.Symlink("../b", "d/a/up");
  tree.Mkdir("d/empty", 0710);
  setMtime(tree.path("d/empty"), 1200000000, 5);
  EXPECT_EQ(ErrorText(copyPath(tree.path("d"), tree.path("d/a/inside"))),
            "cannot copy a directory into itself");
  EXPECT_EQ(Parsed(copyPath(tree.path("d"), tree.path("e"))), json({{"copied", true}}));
  EXPECT_EQ(ReadAll(tree.path("e/a/one")), "1");
  EXPECT_EQ(ModeOf(tree.path("e/a/one")) & 0777, 0640u);
  EXPECT_EQ(linkText(tree.path("e/a/up")), "../b");
  EXPECT_EQ(ModeOf(tree.path("e/empty")) & 0777, 0710u);
  EXPECT_EQ(mtimeOf(tree.path("e/empty")).tv_sec, 1200000000);
  EXPECT_EQ(mtimeOf(tree.path("e/empty")).tv_nsec, 5);
}

// The lexical tests alone let these through: the copy then ran into itself
// until the path grew too long, or truncated the file it was reading.
TEST(CopyTest, PathsThatMeetOnlyOnceResolvedAreRefused) {
  TempTree tree;
  tree.Write("d/f", "data");
  tree.Symlink(tree.path("d"), "to-d");
  WorkingDirScope cwd(tree.root());
  const struct {
    std::string source, destination, want;
  } cases[] = {
      {tree.path("d"), "d/inside", "cannot copy a directory into itself"},
      {"d", tree.path("d/inside"), "cannot copy a directory into itself"},
      {tree.path("d"), tree.path("to-d/inside"), "cannot copy a directory into itself"},
      {tree.path("d"), tree.path("to-d"), "source and destination are the same"},
      {"d/f", tree.path("d/f"), "source and destination are the same"},
      {tree.path("d/f"), tree.path("to-d/f"), "source and destination are the same"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(copyPath(c.source, c.destination)), c.want)
        << c.source << " -> " << c.destination;
  }
  EXPECT_EQ(ReadAll(tree.path("d/f")), "data");
  EXPECT_FALSE(exists(tree.path("d/inside")));
  // Beside the source, relative or not, a copy still works.
  EXPECT_TRUE(copyPath("d", tree.path("e")).ok());
  EXPECT_EQ(ReadAll(tree.path("e/f")), "data");
}

TEST(CopyTest, SpecialFilesAreRefusedWithoutBeingRead) {
  TempTree tree;
  tree.Write("t/a-first", "a");
  ASSERT_EQ(mkfifo(tree.path("t/m-pipe").c_str(), 0644), 0);
  tree.Write("t/z-last", "z");
  const std::string fifo = tree.path("t/m-pipe");
  const std::string refused =
      "cannot copy " + fifo + ": not a regular file, directory or symbolic link";
  // Nobody writes to the pipe: reading it would never end.
  EXPECT_EQ(ErrorText(copyPath(fifo, tree.path("p"))), refused);
  EXPECT_FALSE(exists(tree.path("p")));
  EXPECT_EQ(ErrorText(copyPath(tree.path("t"), tree.path("c"))), refused);
  EXPECT_EQ(ReadAll(tree.path("c/a-first")), "a");  // what came before stays
  EXPECT_FALSE(exists(tree.path("c/z-last")));
  // A move within one filesystem is a rename and moves the pipe itself.
  EXPECT_TRUE(movePath(fifo, tree.path("moved-pipe")).ok());
  EXPECT_TRUE(S_ISFIFO(ModeOf(tree.path("moved-pipe"))));
}

TEST(CopyTest, UnreadableSubdirectoryStopsTheCopy) {
  TempTree tree;
  tree.Write("d/a", "a");
  tree.Write("d/m/hidden", "h");
  tree.Write("d/z", "z");
  // Root reads every directory: the copy runs as an unprivileged user, into
  // a directory that user may write.
  const std::string out = tree.Mkdir("out", 0777);
  ASSERT_EQ(chmod(tree.path("d/m").c_str(), 0), 0);
  const std::string error =
      asUnprivileged([&] { return ErrorText(copyPath(tree.path("d"), out + "/e")); });
  EXPECT_EQ(error, "open " + tree.path("d/m") + ": permission denied");
  EXPECT_EQ(ReadAll(out + "/e/a"), "a");
  EXPECT_FALSE(exists(out + "/e/z"));
}

constexpr uid_t kNobody = 65534;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// As root, copying into a folder that an unprivileged user owns (a home, a
// drop folder), who points links at a directory only root may touch.
class PlantedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root (CI runs as root)";
    ASSERT_EQ(chown(shared_.c_str(), kNobody, kNobody), 0);
    tree_.Write("src/f", "operator's f\n", 0644);
    tree_.Write("src/sub/g", "operator's g\n", 0640);
    chmod(tree_.path("src/sub").c_str(), 0750);
  }

  // Runs `steps` as the folder's owner, from inside the folder.
  void asOwner(const std::function<bool()>& steps) {
    const std::string out = asUnprivileged([&] {
      if (chdir(shared_.c_str()) != 0 || !steps()) return std::string(strerror(errno));
      return std::string("ok");
    });
    ASSERT_EQ(out, "ok");
  }

  void expectRootOnlyUntouched() {
    EXPECT_EQ(ReadAll(secret_), "root's key\n");
    EXPECT_EQ(ModeOf(secret_) & 07777, 0600u);
    EXPECT_EQ(ModeOf(root_only_) & 07777, 0700u);
    EXPECT_EQ(namesIn(root_only_), std::vector<std::string>{"authorized_keys"});
  }

  TempTree tree_;
  const std::string shared_ = tree_.Mkdir("shared");
  const std::string root_only_ = tree_.Mkdir("root-only", 0700);
  const std::string secret_ = tree_.Write("root-only/authorized_keys", "root's key\n", 0600);
};

TEST_F(PlantedLinkTest, FileCopyReplacesTheLinkInsteadOfWritingThroughIt) {
  const struct {
    const char* name;
    std::string link_to;
  } cases[] = {
      {"existing-file", secret_},
      {"new-file", root_only_ + "/planted"},  // dangling: the copy would create it
      {"directory", root_only_},
  };
  for (const auto& c : cases) {
    asOwner([&] { return symlink(c.link_to.c_str(), c.name) == 0; });
    const std::string destination = shared_ + "/" + c.name;
    EXPECT_EQ(Parsed(copyPath(tree_.path("src/f"), destination)), json({{"copied", true}}))
        << c.name;
    if (!S_ISREG(ModeOf(destination))) {
      ADD_FAILURE() << c.name << ": not replaced by a regular file";
      continue;
    }
    EXPECT_EQ(ReadAll(destination), "operator's f\n") << c.name;
    EXPECT_EQ(ModeOf(destination) & 0777, 0644u) << c.name;
  }
  expectRootOnlyUntouched();
  // No temporary file is left beside them.
  EXPECT_EQ(namesIn(shared_), (std::vector<std::string>{"directory", "existing-file", "new-file"}));
}

TEST_F(PlantedLinkTest, DirectoryCopiesNeverDescendThroughALink) {
  const std::string root_only = root_only_;
  const std::string secret = secret_;
  const struct {
    const char* name;
    bool move;
    std::function<bool()> plant;  // run as the owner, in the shared folder
    std::string error;            // empty: the copy succeeds
  } cases[] = {
      {"sub-is-link", false,
       [&] {
         return ::mkdir("sub-is-link", 0755) == 0 &&
                symlink(root_only.c_str(), "sub-is-link/sub") == 0;
       },
       "mkdir " + shared_ + "/sub-is-link/sub: not a directory"},
      {"root-is-link", false, [&] { return symlink(root_only.c_str(), "root-is-link") == 0; },
       "mkdir " + shared_ + "/root-is-link: not a directory"},
      {"file-is-link", false,
       [&] {
         return ::mkdir("file-is-link", 0755) == 0 &&
                symlink(secret.c_str(), "file-is-link/f") == 0;
       },
       ""},
      // A move onto an existing directory merges by copying (last: it
      // would take the source away had it succeeded).
      {"move-merge", true,
       [&] {
         return ::mkdir("move-merge", 0755) == 0 &&
                symlink(root_only.c_str(), "move-merge/sub") == 0;
       },
       "mkdir " + shared_ + "/move-merge/sub: not a directory"},
  };
  for (const auto& c : cases) {
    asOwner(c.plant);
    const std::string destination = shared_ + "/" + c.name;
    Result<std::string> result = c.move ? movePath(tree_.path("src"), destination)
                                        : copyPath(tree_.path("src"), destination);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << ErrorText(result);
      EXPECT_TRUE(S_ISREG(ModeOf(destination + "/f"))) << c.name;
      EXPECT_EQ(ReadAll(destination + "/sub/g"), "operator's g\n") << c.name;
    } else {
      EXPECT_EQ(ErrorText(result), c.error) << c.name;
    }
    EXPECT_EQ(ReadAll(tree_.path("src/sub/g")), "operator's g\n") << c.name;
  }
  expectRootOnlyUntouched();
}

// Holds the first open of `path` (by anyone) until `during` has run: a
// fanotify listener in a child. Empty when it is watching, else why not.
std::string holdFirstOpen(const std::string& path, const std::function<void()>& during,
                          pid_t& pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return strerror(errno);
  pid = fork();
  if (pid < 0) return strerror(errno);
  if (pid == 0) {
    close(fds[0]);
    auto report = [&](const char* what) {
      (void)!write(fds[1], what, strlen(what));
      close(fds[1]);
    };
    const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      report(strerror(errno));
      _exit(0);
    }
    report("");
    struct pollfd wait = {fan, POLLIN, 0};
    if (poll(&wait, 1, 20000) != 1) _exit(1);  // the open never came
    struct fanotify_event_metadata event;
    if (read(fan, &event, sizeof event) < static_cast<ssize_t>(sizeof event)) _exit(1);
    during();
    struct fanotify_response allow = {event.fd, FAN_ALLOW};
    (void)!write(fan, &allow, sizeof allow);
    _exit(0);
  }
  close(fds[1]);
  std::string why;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) why.append(buffer, n);
  close(fds[0]);
  return why;
}

TEST_F(PlantedLinkTest, SubdirectorySwappedForALinkDuringTheCopy) {
  tree_.Write("src/sub/z", "operator's z\n");
  asOwner([] { return ::mkdir("dst", 0755) == 0; });
  const std::string dst = shared_ + "/dst";
  // The copy has made dst/sub and is about to copy src/sub/g into it, when
  // the owner moves dst/sub aside and puts a link in its place.
  pid_t listener = -1;
  const std::string why = holdFirstOpen(
      tree_.path("src/sub/g"),
      [&] {
        asOwner([&] {
          return rename("dst/sub", "dst/aside") == 0 && symlink(root_only_.c_str(), "dst/sub") == 0;
        });
      },
      listener);
  if (!why.empty()) {
    if (listener > 0) waitpid(listener, nullptr, 0);
    GTEST_SKIP() << "no fanotify here: " << why;
  }
  Result<std::string> result = copyPath(tree_.path("src"), dst);
  int status = 0;
  ASSERT_EQ(waitpid(listener, &status, 0), listener);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swap did not happen";
  EXPECT_EQ(Parsed(result), json({{"copied", true}}));
  // The rest of the directory went where the directory went.
  EXPECT_EQ(ReadAll(dst + "/aside/g"), "operator's g\n");
  EXPECT_EQ(ReadAll(dst + "/aside/z"), "operator's z\n");
  expectRootOnlyUntouched();
}

// Runs inside a private mount namespace (see below): a tmpfs of its own
// makes the moves cross a filesystem boundary in both directions.
void crossDeviceMoves(const std::string& root) {
  const std::string mnt = root + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(mount("none", mnt.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
  auto write = [](const std::string& p, const std::string& text, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
  };
  write(root + "/tree/f", std::string(100000, 'f'), 0640);
  write(root + "/tree/sub/g", "g", 0600);
  ASSERT_EQ(symlink("sub/g", (root + "/tree/rel-link").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", (root + "/tree/sub/abs-link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (root + "/lonely-link").c_str()), 0);

  EXPECT_EQ(Parsed(movePath(root + "/tree", mnt + "/tree")), json({{"moved", true}}));
  EXPECT_FALSE(exists(root + "/tree"));
  EXPECT_EQ(ReadAll(mnt + "/tree/f"), std::string(100000, 'f'));
  EXPECT_EQ(ModeOf(mnt + "/tree/f") & 0777, 0640u);
  EXPECT_EQ(linkText(mnt + "/tree/rel-link"), "sub/g");
  EXPECT_EQ(linkText(mnt + "/tree/sub/abs-link"), "/etc/hostname");
  EXPECT_TRUE(movePath(root + "/lonely-link", mnt + "/lonely-link").ok());
  EXPECT_EQ(linkText(mnt + "/lonely-link"), "missing");

  // And back, a single file this time.
  EXPECT_TRUE(movePath(mnt + "/tree/sub/g", root + "/back/g").ok());
  EXPECT_EQ(ReadAll(root + "/back/g"), "g");
  EXPECT_FALSE(exists(mnt + "/tree/sub/g"));

  // A link at the destination is replaced by the file, not written through.
  write(root + "/guarded", "guarded", 0600);
  ASSERT_EQ(symlink((root + "/guarded").c_str(), (root + "/planted").c_str()), 0);
  write(mnt + "/incoming", "incoming", 0644);
  EXPECT_TRUE(movePath(mnt + "/incoming", root + "/planted").ok());
  EXPECT_EQ(ReadAll(root + "/guarded"), "guarded");
  EXPECT_EQ(ModeOf(root + "/guarded") & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(ModeOf(root + "/planted")));
  EXPECT_EQ(ReadAll(root + "/planted"), "incoming");

  // A pipe cannot cross: refused, and kept where it was.
  ASSERT_EQ(mkfifo((mnt + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(ErrorText(movePath(mnt + "/pipe", root + "/pipe")),
            "cannot copy " + mnt + "/pipe: not a regular file, directory or symbolic link");
  EXPECT_TRUE(exists(mnt + "/pipe"));
}

constexpr char kChildVariable[] = "VORLIX_CROSS_DEVICE_CHILD";

TEST(CrossDeviceMoveTest, CopiesThenRemovesTheSourceKeepingLinks) {
  if (const char* root = std::getenv(kChildVariable)) {
    // The child: single-threaded at start, so it can take a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      const std::string why = strerror(errno);
      std::ofstream(std::string(root) + "/skipped") << why;
      GTEST_SKIP() << "no private mount namespace here: " << why;
    }
    crossDeviceMoves(root);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (CI runs as root)";
  TempTree tree;
  // This test again, alone, in a fresh process.
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string filter = "--gtest_filter=CrossDeviceMoveTest.*";
  char* argv[] = {exe, filter.data(), nullptr};
  std::vector<std::string> env_strings = {std::string(kChildVariable) + "=" + tree.root()};
  for (char** e = environ; *e; ++e) env_strings.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are in its output above";
  if (exists(tree.path("skipped"))) {
    GTEST_SKIP() << "no private mount namespace here: " << ReadAll(tree.path("skipped"));
  }
  // The source side is visible from here: the tree is gone from it.
  EXPECT_FALSE(exists(tree.path("tree")));
  EXPECT_EQ(ReadAll(tree.path("back/g")), "g");
}

}  // namespace
}  // namespace vorlix::files
