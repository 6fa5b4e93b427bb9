/*
 * Lays out a small UI directory on disk and asks StaticFiles::Serve for targets in it, comparing
 * status, body, type and headers with what a browser should get. Get turns a raw target into a
 * request and Header reads one header back, so a case runs from target to response without a
 * server. The fixture tests share the tree that SetUp makes afresh for each of them; the content
 * type test touches no disk.
 */
#include "dashboard/app/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/dns/helper_process.h"

namespace vorlix::dashboard::app {
namespace {

using vorlix::testing::WriteFile;

// A parse error is dropped here: the request then keeps only the raw target, and Serve has to find
// the answer itself.
web::Request Get(std::string_view target, std::string method = "GET") {
  web::Request request;
  request.method = std::move(method);
  request.target = std::string(target);
  Result<Target> parsed = ParseTarget(target);
  if (parsed.ok()) request.parsed = std::move(*parsed);
  return request;
}

// Names are compared with exact case, and a missing header reads the same as an empty one.
std::string Header(const web::Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return {};
}

// dist/ as the bundler leaves it, and a secret beside it.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level below the temporary directory, so that a single ".." from the root would reach the
    // secret.
    root_ = dir_.file("dist");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/assets").c_str(), 0700), 0);
    WriteFile(root_ + "/index.html", "<html>index</html>");
    WriteFile(root_ + "/assets/app-1a2b.js", "console.log(1)");
    WriteFile(root_ + "/assets/app-1a2b.css", "body{}");
    WriteFile(root_ + "/favicon.svg", "<svg/>");
    WriteFile(dir_.file("secret"), "SECRET");
    ASSERT_EQ(::symlink(dir_.file("secret").c_str(), (root_ + "/leak").c_str()), 0);
    // A relative link resolves from dist/ and stays inside it. With the link above it shows that
    // the place a link ends at decides, not its being a link.
    ASSERT_EQ(::symlink("assets/app-1a2b.js", (root_ + "/inside.js").c_str()), 0);
  }
  vorlix::testing::TempDir dir_;
  std::string root_;
};

TEST_F(StaticFilesTest, ServesFilesAndTheIndexForEverythingElse) {
  const StaticFiles files(root_);
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/app-1a2b.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/app-1a2b.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/favicon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/inside.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      // Routes of the UI, and directories: the index, never a listing.
      {"/hosts/1234/files", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      // A link out of the directory is no file of the UI.
      {"/leak", 200, "<html>index</html>", "text/html; charset=utf-8"},
      // Ways out.
      {"/../secret", 404, "", ""},
      {"/assets/../../secret", 404, "", ""},
      {"/%2e%2e/secret", 404, "", ""},
      {"/assets/%2E%2E%2F%2E%2E%2Fsecret", 404, "", ""},
      {"/..%5csecret", 404, "", ""},
      {"/index.html%00.js", 404, "", ""},
      {"/%zz", 400, "", ""},
  };
  for (const Case& c : cases) {
    const web::Response r = files.Serve(Get(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    // Checked for the 404 and 400 cases too, whose bodies are not compared below.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.content_type, c.type) << c.target;
    }
  }
  // The asset may be kept for 365 days (31536000 s), while the index has to be revalidated before
  // each reuse.
  EXPECT_EQ(Header(files.Serve(Get("/assets/app-1a2b.js")), "Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(Header(files.Serve(Get("/")), "Cache-Control"), "no-cache");
  EXPECT_EQ(files.Serve(Get("/", "HEAD")).body, "<html>index</html>");  // the core drops it
  const web::Response post = files.Serve(Get("/", "POST"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
}

TEST_F(StaticFilesTest, WithoutTheUiEverythingIsNotFound) {
  // Neither an empty nor a missing root fails in the constructor; the requests get 404.
  for (const std::string& root : {std::string(), dir_.file("missing")}) {
    const StaticFiles files(root);
    EXPECT_EQ(files.Serve(Get("/")).status, 404) << root;
    EXPECT_EQ(files.Serve(Get("/x")).status, 404) << root;
  }
  // With the index gone the fallback has nothing to give, yet a file that exists is still served.
  ASSERT_EQ(::unlink((root_ + "/index.html").c_str()), 0);
  EXPECT_EQ(StaticFiles(root_).Serve(Get("/anything")).status, 404);
  EXPECT_EQ(StaticFiles(root_).Serve(Get("/favicon.svg")).status, 200);
}

TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(ContentType("a/b/x.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentType("x.map"), "application/json");
  EXPECT_EQ(ContentType("noext"), "application/octet-stream");
  // The dot belongs to a directory, so the file itself has no extension.
  EXPECT_EQ(ContentType("dir.js/file"), "application/octet-stream");
}

}  // namespace
}  // namespace vorlix::dashboard::app
