/*
 * Runs searches over temporary trees on disk, mostly through the JSON entry point: a request
 * object goes in, and JSON text with the matches and a limited flag, or an error, comes out. Two
 * helpers parse that text and strip the root from the paths, so expectations do not depend on
 * where the tree was created. Lists are compared in order, which pins the walk order along with
 * the set of hits. The later tests build files at the size, line and hit limits, then cover
 * directories without permission and a pipe that nobody writes to.
 */
#include "files/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "files/temp_tree.h"

namespace vorlix::files {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::asUnprivileged;
using testing::ErrorText;
using testing::Parsed;
using testing::TempTree;

// Sets all three request fields. Tests of errors or of a request without "content" call
// searchFiles directly.
json search(const std::string& root, const std::string& query, bool content) {
  return Parsed(searchFiles(json{{"path", root}, {"query", query}, {"content", content}}));
}

std::vector<std::string> relativePaths(const json& result, const std::string& root) {
  std::vector<std::string> out;
  for (const json& m : result["matches"]) {
    std::string p = m["path"];
    // rfind with position 0 is a prefix test. The root itself becomes "", and a path outside the
    // root is kept whole so that it stands out in a failure.
    out.push_back(p.rfind(root, 0) == 0 ? p.substr(root.size()) : p);
  }
  return out;
}

TEST(SearchTest, QueryIsRequired) {
  EXPECT_EQ(ErrorText(searchFiles(json{{"path", "/tmp"}})), "query is required");
  EXPECT_EQ(ErrorText(searchFiles(json{{"query", ""}})), "query is required");
  // A number is not converted to text: it counts as a missing query, as does a request that is
  // null instead of an object.
  EXPECT_EQ(ErrorText(searchFiles(json{{"query", 5}})), "query is required");
  EXPECT_EQ(ErrorText(searchFiles(nullptr)), "query is required");
}

TEST(SearchTest, NameSearchWalksDirectoriesBeforeContentsInByteOrder) {
  TempTree tree;
  const std::string root = tree.Mkdir("catalog");
  tree.Write("catalog/app.log", "");
  tree.Mkdir("catalog/Logs");
  tree.Write("catalog/Logs/x.LOG.1", "");
  tree.Write("catalog/data.txt", "log in content does not count");
  tree.Symlink("Logs", "catalog/blog-link");
  json result = search(root, "LOG", false);
  // The capital L of "Logs" (0x4C) sorts before the small a of "app.log" (0x61), and a directory
  // is reported ahead of what it holds. data.txt is absent because only its content has the query.
  EXPECT_EQ(result["limited"], false);
  EXPECT_EQ(relativePaths(result, root),
            (std::vector<std::string>{"", "/Logs", "/Logs/x.LOG.1", "/app.log", "/blog-link"}));
  const json& matches = result["matches"];
  EXPECT_EQ(matches[0]["is_dir"], true);   // the root's own name counts
  EXPECT_EQ(matches[1]["is_dir"], true);
  EXPECT_EQ(matches[3]["is_dir"], false);
  EXPECT_EQ(matches[4]["is_dir"], false);  // a link is not a directory
  // Compared as raw text, which also pins the key order, the line number 0 of a name hit and the
  // absence of a "text" key. Leaving out "content" gives a name search.
  const std::string text = *searchFiles(json{{"path", root}, {"query", "app"}});
  EXPECT_EQ(text, R"({"limited":false,"matches":[{"path":")" + root +
                      R"(/app.log","line":0,"is_dir":false}]})");

  // A blank query is a query; a link as the root is not descended into.
  tree.Write("catalog/with space", "");
  EXPECT_EQ(relativePaths(search(root, " ", false), root),
            (std::vector<std::string>{"/with space"}));
  const std::string link_root = tree.Symlink(root, "catalog-link");
  EXPECT_EQ(relativePaths(search(link_root, "catalog", false), tree.root()),
            (std::vector<std::string>{"/catalog-link"}));
  EXPECT_EQ(search(link_root, "app", false)["matches"], json::array());
}

TEST(SearchTest, ContentSearchReportsTheFirstMatchingLineOfRegularFiles) {
  TempTree tree;
  const std::string root = tree.root();
  tree.Write("a.txt", "one\ntwo\nFatal ERROR here\nerror again\n");
  tree.Write("crlf.txt", "x\r\nsome Error\r\n");
  tree.Write("last.txt", "no\nends with error");
  tree.Write("cr-only.txt", "abc\r\n");
  tree.Write("none.txt", "nothing to see\n");
  tree.Mkdir("error-dir");
  tree.Symlink("a.txt", "error-link");
  tree.Write("long.txt", "x\n" + std::string(500, 'a') + "ERROR" + std::string(495, 'b') + "\n");
  // The literal is split because a hex escape takes in every hex digit after it, and the "be" of
  // "ber" would otherwise be read as part of \xbc.
  tree.Write("utf.txt", "\xc3\x84RGER \xc3\xbc" "ber alles\n");

  json result = search(root, "error", true);
  json want = json::parse(R"([
    {"path":")" + root + R"(/a.txt","line":3,"text":"Fatal ERROR here","is_dir":false},
    {"path":")" + root + R"(/crlf.txt","line":2,"text":"some Error","is_dir":false},
    {"path":")" + root + R"(/last.txt","line":2,"text":"ends with error","is_dir":false},
    {"path":")" + root + R"(/long.txt","line":2,"text":")" + std::string(300, 'a') +
                          R"(","is_dir":false}
  ])");
  EXPECT_EQ(result["matches"], want);

  // The carriage return before a line feed is not part of the line.
  EXPECT_EQ(search(root, "abc\r", true)["matches"], json::array());
  // Folding works in both directions: the file has a capital Ä and a small ü, the query the
  // reverse.
  EXPECT_EQ(relativePaths(search(root, "\xc3\xa4rger \xc3\x9c" "BER", true), root),
            (std::vector<std::string>{"/utf.txt"}));
  // Lines are matched one at a time, so a query containing a line feed finds nothing even where
  // the file has those very bytes.
  EXPECT_EQ(search(root, "two\nFatal", true)["matches"], json::array());
}

TEST(SearchTest, CaseFoldingBeyondASCII) {
  TempTree tree;
  tree.Write("kelvin.txt", "273 \xe2\x84\xaa\n");  // KELVIN SIGN lowers to k
  tree.Write("dotted.txt", "\xc4\xb0stanbul\n");    // capital I with dot lowers to i
  tree.Write("plain.txt", "273 K\n");
  // The Kelvin sign takes three bytes and its lower-case form one, so a folded line can be shorter
  // than the original.
  EXPECT_EQ(relativePaths(search(tree.root(), "273 k", true), tree.root()),
            (std::vector<std::string>{"/kelvin.txt", "/plain.txt"}));
  EXPECT_EQ(relativePaths(search(tree.root(), "ISTANBUL", true), tree.root()),
            (std::vector<std::string>{"/dotted.txt"}));
}

// Lines of 99 bytes and a line feed, cut so that the file is `total` bytes
// long and ends with a line holding only `last`.
std::string filler(size_t total, const std::string& last) {
  std::string out;
  while (out.size() < total) out += std::string(99, 'x') + "\n";
  // Leaves room for the line feed and `last`: for a total of 1000 and "needle" it cuts to 993,
  // then adds 1 and 6. The loop has reached at least `total`, so this only shrinks. `total` must
  // exceed the length of `last`, or the unsigned subtraction wraps.
  out.resize(total - last.size() - 1);
  return out + "\n" + last;
}

int64_t lineCount(const std::string& text) {
  // The extra one counts the final line, which in the filler text has no line feed.
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(SearchTest, SizeAndLineLimits) {
  TempTree tree;
  const std::string needle = "needle";
  // The needle is in the last six bytes, so a hit proves that a file of exactly the permitted size
  // is read to its end.
  const std::string exact = filler(kMaxSearchFileSize, needle);
  tree.Write("exact.bin", exact);
  tree.Write("over.bin", filler(kMaxSearchFileSize + 1, needle));
  // A line of exactly 1 MiB is read; one byte more and the file's scan ends there.
  tree.Write("line-ok.txt",
             "a\n" + std::string(kMaxSearchLine - needle.size(), 'y') + needle + "\n");
  // The line feed does not count towards the limit, and a last line without one is held to the
  // same length.
  tree.Write("line-ok-last.txt", std::string(kMaxSearchLine - needle.size(), 'y') + needle);
  // The needle is on the short line after the overlong one, and is not reported because the scan
  // has already stopped.
  tree.Write("line-long.txt", std::string(kMaxSearchLine + 1, 'z') + "\n" + needle + "\n");
  tree.Write("line-long-last.txt", std::string(kMaxSearchLine + 1 - needle.size(), 'z') + needle);
  // Line numbers stay right across many buffer refills.
  std::string many;
  for (int i = 1; i < 80000; ++i) many += "line " + std::to_string(i) + "\n";
  tree.Write("many.txt", many + "the NEEDLE\nneedle\n");

  json result = search(tree.root(), needle, true);
  // "line-ok-last.txt" precedes "line-ok.txt" because '-' (0x2D) sorts below '.' (0x2E).
  EXPECT_EQ(relativePaths(result, tree.root()),
            (std::vector<std::string>{"/exact.bin", "/line-ok-last.txt", "/line-ok.txt",
                                      "/many.txt"}));
  ASSERT_EQ(result["matches"].size(), 4u);
  EXPECT_EQ(result["matches"][0]["line"], lineCount(exact));
  EXPECT_EQ(result["matches"][1]["line"], 1);
  EXPECT_EQ(result["matches"][2]["line"], 2);
  EXPECT_EQ(result["matches"][3]["line"], 80000);
  EXPECT_EQ(result["matches"][3]["text"], "the NEEDLE");
}

TEST(SearchTest, StopsAtFiveHundredHits) {
  TempTree tree;
  const std::string root = tree.Mkdir("s");  // a name the query cannot match
  // Starting at 1000 keeps all numbers four digits wide, so byte order equals numeric order and
  // the 500th hit is hit-1499. Name and content both match, which lets one tree serve both modes.
  for (int i = 0; i < 600; ++i) tree.Write("s/hit-" + std::to_string(1000 + i), "HIT\n");
  for (bool content : {false, true}) {
    json result = search(root, "hit", content);
    EXPECT_EQ(result["limited"], true);
    ASSERT_EQ(result["matches"].size(), 500u);
    EXPECT_EQ(relativePaths(result, root).back(), "/hit-1499");  // walk order
  }
  const std::string few = tree.Mkdir("few");
  // One file below the cap, and "few" itself does not match, so the result must be complete and
  // not flagged as limited.
  for (int i = 0; i < 499; ++i) tree.Write("few/hit-" + std::to_string(i), "");
  json result = search(few, "hit", false);
  EXPECT_EQ(result["limited"], false);
  EXPECT_EQ(result["matches"].size(), 499u);
}

TEST(SearchTest, RootErrorsFailButUnreadableSubdirectoriesAreSkipped) {
  TempTree tree;
  EXPECT_EQ(ErrorText(searchFiles(json{{"path", tree.path("missing")}, {"query", "x"}})),
            "lstat " + tree.path("missing") + ": no such file or directory");
  // A file as the root is examined on its own.
  const std::string file = tree.Write("solo.txt", "xyz\n");
  EXPECT_EQ(relativePaths(search(file, "xyz", true), tree.root()),
            (std::vector<std::string>{"/solo.txt"}));

  tree.Write("open/find-me", "");
  tree.Write("closed/find-me-not", "");
  ::chmod(tree.path("closed").c_str(), 0);
  // Root would ignore the mode 0 on "closed", so the search runs without privileges. An error
  // message is put in quotes so that it, too, can be parsed as JSON.
  std::string skipped = asUnprivileged([&] {
    Result<std::string> r = searchFiles(json{{"path", tree.root()}, {"query", "find"}});
    return r.ok() ? *r : "\"" + r.error().message() + "\"";
  });
  EXPECT_EQ(relativePaths(json::parse(skipped), tree.root()),
            (std::vector<std::string>{"/open/find-me"}));
  // The same directory that was skipped as a child is an error when it is the root.
  std::string failed = asUnprivileged([&] {
    return ErrorText(searchFiles(json{{"path", tree.path("closed")}, {"query", "find"}}));
  });
  EXPECT_EQ(failed, "open " + tree.path("closed") + ": permission denied");
}

TEST(SearchTest, ContentSearchNeverBlocksOnAFifo) {
  TempTree tree;
  const std::string fifo = tree.path("needle.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  tree.Write("z.txt", "needle\n");
  // A blocking open of a pipe for reading waits until a writer appears, so the search runs on its
  // own thread and the test waits with a timeout. The future's destructor also waits for that
  // thread, which is why a stuck reader must be released before the test can return.
  auto pending = std::async(std::launch::async, [&] { return search(tree.root(), "needle", true); });
  if (pending.wait_for(30s) != std::future_status::ready) {
    // Release the reader so that the test can end, then fail.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The non-blocking open for writing fails if no reader is there, leaving fd negative.
    // Otherwise closing it gives the reader end of file.
    if (fd >= 0) close(fd);
    FAIL() << "content search blocked on a FIFO";
  }
  EXPECT_EQ(relativePaths(pending.get(), tree.root()), (std::vector<std::string>{"/z.txt"}));

  // The single-file scan follows a link to a regular file but reads nothing else.
  tree.Symlink("z.txt", "z-link");
  // Each call passes the query as typed, then its lower-case form.
  EXPECT_TRUE(matchFileContent(tree.path("z-link"), "NEEDLE", "needle").second);
  EXPECT_FALSE(matchFileContent(fifo, "needle", "needle").second);
  EXPECT_FALSE(matchFileContent(tree.root(), "needle", "needle").second);
  auto [hit, found] = matchFileContent(tree.path("z.txt"), "Needle", "needle");
  // Checked before the hit's fields are read, as they are meaningful only for a match.
  ASSERT_TRUE(found);
  EXPECT_EQ(hit.Line, 1);
  EXPECT_EQ(hit.Path, tree.path("z.txt"));
}

}  // namespace
}  // namespace vorlix::files
