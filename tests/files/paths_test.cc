/*
 * Table-driven checks of path text handling: cleaning and home expansion, splitting and joining,
 * octal modes, and the wording of system-call errors. The larger tests walk a local array of cases
 * and stream the input into the failure message, so a failing row names itself. The shared state
 * is the process-wide HOME variable, which a scope object swaps and restores around the tests that
 * depend on it.
 */
#include "files/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlix::files {
namespace {

// Sets HOME for one test and puts the old value back.
class HomeScope {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change of the environment. A null value removes HOME, while "" leaves it set but
  // empty.
  explicit HomeScope(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeScope() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was unset at the start, so the destructor removes the variable instead of
  // leaving it as an empty string.
  std::optional<std::string> old_;
};

TEST(ResolveFilePathTest, CleansExpandsAndNeverConfines) {
  HomeScope home("/home/tester");
  // Expansion comes before cleaning: "~/../../etc/passwd" becomes "/home/tester/../../etc/passwd",
  // and the two ".." then remove both home components. A backslash ends the tilde as a slash does,
  // hence "~\\x/../y" gives "/home/tester/y" and not "/home/y".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  /tmp//a/../b/ \t", "/tmp/b"},
      {"", "/"},
      {" \n ", "/"},
      {"~", "/home/tester"},
      {"~/x", "/home/tester/x"},
      {"~\\x/../y", "/home/tester/y"},
      {"~/", "/home/tester"},
      {"~root", "~root"},                 // no user-name expansion
      {"~/../../etc/passwd", "/etc/passwd"},  // the home is no boundary
      {"/..", "/"},
      {"/../../a/./b", "/a/b"},
      {"a/./b/..", "a"},                  // relative stays relative
      {"../x/..", ".."},
      {".", "."},
      {"a/..", "."},
      {"\xc2\xa0/srv/x\xe3\x80\x80", "/srv/x"},  // Unicode spaces trimmed too
      {"/a\xc2\xa0", "/a"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},          // a non-space character stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveFilePath(c.in), c.want) << "input: [" << c.in << "]";
  }
}

TEST(ResolveFilePathTest, TildeStaysWithoutAHome) {
  // The cast gives both list elements the type const char*; a bare nullptr beside "" would leave
  // the element type undeducible.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HomeScope home(value);
    EXPECT_EQ(resolveFilePath("~/x"), "~/x");
    EXPECT_EQ(resolveFilePath("~"), "~");
  }
}

TEST(PathPartsTest, DirAndBaseNames) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"/", "/", "/"},
      {"a", ".", "a"},     {"a/b/", "a/b", "b"}, {".", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(joinPath(".", "x"), "x");
  // The joined text is cleaned, so ".." in the second part can climb out of the first.
  EXPECT_EQ(joinPath("/a/", "../b"), "/b");
}

TEST(ParseModeTest, OctalFormsAndTheirErrors) {
  // The largest accepted value has eleven digits: a 3 (two bits) and ten 7s (thirty bits) fill
  // exactly 32 bits. 40000000000 is 2^32, the first value that no longer fits.
  struct Case {
    const char* in;
    uint32_t want;
    const char* error;  // null: success
  } cases[] = {
      {"755", 0755, nullptr},
      {"0755", 0755, nullptr},
      {"0o755", 0755, nullptr},
      {" 0o4755 ", 04755, nullptr},
      {"0", 0, nullptr},
      {"37777777777", 0xFFFFFFFFu, nullptr},
      {"0O755", 0, "invalid octal mode: 0O755"},  // only a lower-case o
      {"0o", 0, "invalid octal mode: 0o"},
      {"0o0o7", 0, "invalid octal mode: 0o0o7"},  // one prefix only
      {"789", 0, "invalid octal mode: 789"},
      {"+755", 0, "invalid octal mode: +755"},
      {"-1", 0, "invalid octal mode: -1"},
      {"7 55", 0, "invalid octal mode: 7 55"},
      {"40000000000", 0, "invalid octal mode: 40000000000"},  // beyond 32 bits
      {"  ", 0, "mode is required"},
      {"", 0, "mode is required"},
  };
  for (const Case& c : cases) {
    Result<uint32_t> got = parseMode(c.in);
    if (c.error == nullptr) {
      // Fatal on purpose: the value may be read only from a successful result.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

TEST(PathErrorTest, SystemCallForm) {
  EXPECT_EQ(pathError("lstat", "/x", ENOENT).message(), "lstat /x: no such file or directory");
  EXPECT_EQ(linkError("rename", "/a", "/b", EXDEV).message(),
            "rename /a /b: invalid cross-device link");
}

}  // namespace
}  // namespace vorlix::files
