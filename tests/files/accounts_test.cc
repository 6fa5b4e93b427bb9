/*
 * Checks lookups in passwd and group files, from reading one field of a line, through resolving an
 * owner or group argument to an id, to naming an id from a snapshot. The paths of the account
 * files are process-wide, so the fixture saves them, points them at files in a scratch tree, and
 * puts them back afterwards. The case that edits a file depends on the order of its lookups and
 * writes.
 */
#include "files/accounts.h"

#include <gtest/gtest.h>

#include <string>

#include "files/temp_tree.h"

namespace vorlix::files {
namespace {

using testing::TempTree;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = accountFilePaths();
    // The lines cover one rule each: a comment, a blank line, surrounding spaces, too few fields,
    // a repeated name, an id that is no number and a negative id.
    passwd_ = tree_.Write("passwd",
                          "# comment:x:1:1\n"
                          "\n"
                          "  alice:x:1234:1234::/home/alice:/bin/sh  \n"
                          "short:1\n"
                          "alice:x:999:999::/:/bin/false\n"
                          "weird:x:abc:1::/:/bin/sh\n"
                          "neg:x:-7:1::/:/bin/sh\n");
    group_ = tree_.Write("group", "staff:x:2345:alice\nwheel:x:10:\n");
    setAccountFilePaths({passwd_, group_});
  }
  void TearDown() override { setAccountFilePaths(saved_); }

  TempTree tree_;
  AccountFilePaths saved_;
  std::string passwd_, group_;
};

TEST_F(AccountsTest, FieldLookupFollowsTheLineRules) {
  struct Case {
    const char* key;
    size_t key_index, value_index;
    const char* want;
    bool found;
  } cases[] = {
      {"1234", 2, 0, "alice", true},     // trimmed line, first match
      {" alice ", 0, 2, "1234", true},   // trimmed key; the first alice wins
      {"# comment", 0, 2, "", false},    // comment lines are skipped
      {"short", 0, 2, "", false},        // too few fields
      {"short", 0, 1, "1", true},
      {"nobody-here", 0, 2, "", false},
      {"alice", 0, 9, "", false},
  };
  for (const Case& c : cases) {
    auto [value, found] = accountField(c.key, passwd_, c.key_index, c.value_index);
    EXPECT_EQ(found, c.found) << c.key;
    EXPECT_EQ(value, c.want) << c.key;
  }
  // A file that can't be opened reads as "not found", not as a separate error.
  EXPECT_FALSE(accountField("x", tree_.path("missing"), 0, 2).second);

  // Reading ends at a line beyond 64 KiB, as at the end of the file.
  const std::string long_file =
      tree_.Write("long", "a:x:1\n" + std::string(70000, 'z') + "\nb:x:2\n");
  // The second line has 70000 characters, more than 65536, so "a" before it is found and "b" after
  // it is not.
  EXPECT_TRUE(accountField("a", long_file, 0, 2).second);
  EXPECT_FALSE(accountField("b", long_file, 0, 2).second);
}

TEST_F(AccountsTest, ResolvesOwnerAndGroupArguments) {
  struct Case {
    const char* text;
    bool user;
    int64_t want;
    const char* error;
  } cases[] = {
      {"", true, -1, nullptr},
      {" - ", true, -1, nullptr},
      {" 42 ", true, 42, nullptr},
      {"+5", false, 5, nullptr},
      {"alice", true, 1234, nullptr},
      {"neg", true, -7, nullptr},
      {"staff", false, 2345, nullptr},
      {"bob", true, 0, "unknown user: bob"},
      {"alice", false, 0, "unknown group: alice"},
      {"weird", true, 0, "invalid user id for weird"},
  };
  // Empty text and "-" give -1, which chown takes as "leave this id alone". Numbers such as " 42 "
  // and "+5" are accepted without a matching line in the files, while names are looked up, so
  // "alice" is a user but not a group.
  for (const Case& c : cases) {
    Result<int64_t> got = resolveUnixAccount(c.text, c.user);
    if (c.error) {
      EXPECT_EQ(testing::ErrorText(got), c.error) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST_F(AccountsTest, AnEditedFileShowsAtOnce) {
  // These lookups come before the rewrites, so a stale cache would still answer "alice" further
  // down.
  EXPECT_EQ(accountSnapshot().userName(1234), "alice");
  EXPECT_EQ(accountSnapshot().groupName(10), "wheel");
  EXPECT_EQ(accountSnapshot().groupName(11), "");
  // Same size, written within the same second: the cache must still notice.
  tree_.Write("passwd", "  alicf:x:1234:1234::/home/alice:/bin/sh  \n");
  tree_.Write("passwd", "  alicg:x:1234:1234::/home/alice:/bin/sh  \n");
  EXPECT_EQ(accountSnapshot().userName(1234), "alicg");
  ASSERT_EQ(::unlink(passwd_.c_str()), 0);
  // Once the file is gone the name is empty; the last one read is not kept.
  EXPECT_EQ(accountSnapshot().userName(1234), "");
}

}  // namespace
}  // namespace vorlix::files
