/*
 * Runs file transfers end to end: a URL is built from the global config and JSON arguments, then
 * the agent side sends a file range or fetches a chunk into a part file, with a server in the same
 * process at the other end. Tests using the dashboard server register a transfer id and token
 * there before a handler may succeed, then compare the JSON result or the error text. Config,
 * upload sessions and stream slots outlive a single call, so the tests restore the config, draw
 * session ids from a counter and hand slots back.
 */
#include "files/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json_writer.h"
#include "config/config.h"
#include "dashboard/server/testing/test_server.h"
#include "files/file_ops.h"
#include "files/paths.h"
#include "files/temp_tree.h"
#include "files/upload_streams.h"
#include "net/http/test_server.h"

namespace vorlix::files {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ErrorText;
using testing::Parsed;
using testing::ReadAll;
using testing::TempTree;

// Clears the proxy variables before the first test runs, so that requests to the local servers are
// not routed through a proxy set up on the machine.
class NoMachineProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
// Registration happens while statics are initialised, ahead of the test run. GoogleTest owns and
// deletes the environment; the pointer exists only to give the call a place to run.
[[maybe_unused]] const auto* const kNoMachineProxy =
    ::testing::AddGlobalTestEnvironment(new NoMachineProxy);

// Copies the whole global config and writes it back on destruction. This also covers a failed
// ASSERT, which returns from the test early.
class ConfigScope {
 public:
  ConfigScope() : saved_(GlobalConfig()) {}
  ~ConfigScope() { GlobalConfig() = saved_; }

 private:
  Config saved_;
};

// Byte i is the low eight bits of i * 131 + i / 977: bytes 0, 1 and 2 are 0, 131 and 6. The second
// term shifts the sequence every 977 bytes, so it does not just repeat every 256, and data placed
// at a wrong offset shows up in a comparison.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

// Joins name, process id and a counter, as in "up-4711-3". Ids must not be reused between tests,
// since a cancelled upload id stays refused.
std::string uniqueId(const std::string& name) {
  static std::atomic<int> n{0};
  return name + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The token comes from the config and transfer_token from the arguments. In the second case the
// endpoint and id are trimmed, "a/b c" becomes "a%2Fb%20c" in the path while the space in the
// token becomes "+" in the query, and user info, base path and fragment survive. Query members are
// sorted by name, but repeated ones such as b=2 and b=1 keep their order.
TEST(TransferURLTest, PathSegmentAndSortedQuery) {
  ConfigScope config;
  GlobalConfig().Token = "tok en";
  struct Case {
    const char* endpoint;
    json args;
    const char* want;  // or the error
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080",
       {{"transfer_id", "abc-123"}, {"transfer_token", "tt"}},
       "http://127.0.0.1:8080/api/clients/transfer/abc-123?token=tok+en&transfer_token=tt",
       true},
      {" https://u:p@dash.example:9/base/?a=1&z=2#frag ",
       {{"transfer_id", " a/b c "}, {"transfer_token", "x&y"}},
       "https://u:p@dash.example:9/base/api/clients/transfer/a%2Fb%20c?a=1&token=tok+en&"
       "transfer_token=x%26y&z=2#frag",
       true},
      // Earlier values of the two members are replaced; others kept in their order.
      {"http://h/?token=old&b=2&b=1&transfer_token=old",
       {{"transfer_id", "$&+:=@~"}, {"transfer_token", "t"}},
       "http://h/api/clients/transfer/$&+:=@~?b=2&b=1&token=tok+en&transfer_token=t",
       true},
      {"http://h", {{"transfer_id", "t"}}, "transfer_id and transfer_token are required", false},
      {"http://h",
       {{"transfer_id", " "}, {"transfer_token", "t"}},
       "transfer_id and transfer_token are required",
       false},
      {"127.0.0.1:8080",
       {{"transfer_id", "t"}, {"transfer_token", "t"}},
       "invalid agent endpoint",
       false},
      {"dashboard",
       {{"transfer_id", "t"}, {"transfer_token", "t"}},
       "invalid agent endpoint",
       false},
      {"http://", {{"transfer_id", "t"}, {"transfer_token", "t"}}, "invalid agent endpoint", false},
  };
  for (const Case& c : cases) {
    GlobalConfig().Endpoint = c.endpoint;
    Result<std::string> url = buildFileTransferURL(c.args);
    if (c.ok) {
      // If building fails, the error message stands in for the URL, so an unexpected failure
      // prints its reason.
      EXPECT_EQ(url.ok() ? *url : url.error().message(), c.want) << c.endpoint;
    } else {
      EXPECT_EQ(ErrorText(url), c.want) << c.endpoint;
    }
  }
}

// Cases with two faults pin the order of the checks: a blank upload_id is reported before the path
// "/", and an empty path before the negative offset.
TEST(UploadStreamSpecTest, MetadataChecksInTheirOrder) {
  // 25 bytes in chunks of 10 make 3 chunks. The one with index 2 starts at 2 * 10 = 20 and holds
  // the remaining 5 bytes.
  const json good = {{"path", "/tmp/f"}, {"upload_id", " u "}, {"offset", 20},
                     {"chunk_index", 2}, {"chunk_count", 3},   {"total_size", 25},
                     {"chunk_size", 10}, {"first", false}};
  // Applies the changes to a fresh copy of the good arguments, so no case affects the next; a null
  // value removes the member.
  auto with = [&](json changes) {
    json args = good;
    for (auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        args.erase(key);
      } else {
        args[key] = value;
      }
    }
    return args;
  };
  Result<uploadStreamSpec> spec = parseUploadStreamSpec(good);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->upload_id, "u");
  EXPECT_EQ(spec->length, 5);  // the last chunk is shorter

  struct Case {
    json changes;
    // Null marks metadata that must be accepted.
    const char* error;
  } cases[] = {
      {{{"upload_id", "  "}, {"path", "/"}}, "upload_id is required"},
      {{{"upload_id", " ../u "}}, "upload_id must be a single file name: \"../u\""},
      {{{"path", ""}, {"offset", -1}}, "upload path must be a file"},
      {{{"offset", -1}}, "invalid upload stream metadata"},
      {{{"chunk_count", 0}}, "invalid upload stream metadata"},
      {{{"total_size", "25"}}, "invalid upload stream metadata"},
      {{{"chunk_size", kMaxUploadChunkSize + 1}},
       "chunk_size must be between 1 and 134217728 bytes"},
      {{{"chunk_count", 4}}, "chunk_count does not match total_size"},
      {{{"chunk_index", 3}, {"offset", 30}}, "invalid upload chunk offset"},
      {{{"offset", 21}}, "invalid upload chunk offset"},
      // Chunk size 0 is the 25 MiB default: one chunk for 25 bytes.
      {{{"chunk_size", 0}, {"chunk_count", 1}, {"chunk_index", 0}, {"offset", 0}}, nullptr},
  };
  for (const Case& c : cases) {
    Result<uploadStreamSpec> got = parseUploadStreamSpec(with(c.changes));
    if (c.error) {
      EXPECT_EQ(ErrorText(got), c.error) << c.changes.dump();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->chunk_size, kDefaultUploadChunkSize);
      EXPECT_EQ(got->length, 25);
    }
  }
}

// The dashboard core on 127.0.0.1 as the transfer endpoint.
class TransferTest : public ::testing::Test {
 protected:
  // The server has to be running before its endpoint is copied into the config. A failed ASSERT
  // here makes GoogleTest skip the test body. The config changes are undone by config_.
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    token_ = server_.AddHost("transfers");
    GlobalConfig().Endpoint = server_.endpoint();
    GlobalConfig().Token = token_;
    GlobalConfig().PreferIPVersion = "";
  }

  // The token is "secret-" plus the id, and tests must register the transfer with that same pair.
  // Without an id a fresh one is drawn.
  json downloadArgs(const std::string& path, int64_t offset, int64_t length, std::string id = "") {
    if (id.empty()) id = uniqueId("down");
    return {{"path", path},
            {"offset", offset},
            {"length", length},
            {"transfer_id", id},
            {"transfer_token", "secret-" + id}};
  }

  // The chunk count is rounded up: 2500 bytes in chunks of 1000 give (2500 + 999) / 1000 = 3. The
  // chunk size must not be zero.
  json uploadArgs(const std::string& path, const std::string& upload_id, int64_t total,
                  int64_t chunk, int64_t index, std::string transfer_id) {
    return {{"path", path},
            {"upload_id", upload_id},
            {"transfer_id", transfer_id},
            {"transfer_token", "secret-" + transfer_id},
            {"offset", chunk * index},
            {"chunk_index", index},
            {"chunk_count", (total + chunk - 1) / chunk},
            {"total_size", total},
            {"chunk_size", chunk},
            {"first", index == 0}};
  }

  // Offers the chunk `index` of `data` and lets the agent side fetch it.
  Result<std::string> upload(const std::string& path, const std::string& upload_id,
                             const std::string& data, int64_t chunk, int64_t index) {
    const std::string id = uniqueId("up");
    // substr shortens the last piece: index 2 of 2500 bytes in chunks of 1000 gives the 500 bytes
    // from 2000. A start beyond the end of the data would throw.
    const std::string piece =
        data.substr(static_cast<size_t>(chunk * index), static_cast<size_t>(chunk));
    // The offer must be in place before the agent side asks for it. EXPECT is used because ASSERT
    // needs a function that returns void.
    EXPECT_TRUE(server_.OfferUpload(token_, id, "secret-" + id, piece).ok());
    return receiveUploadStream(
        uploadArgs(path, upload_id, static_cast<int64_t>(data.size()), chunk, index, id));
  }

  // Declared first and therefore destroyed last: the old config comes back after the server is
  // gone.
  ConfigScope config_;
  dashboard::TestServer server_;
  std::string token_;
};

TEST_F(TransferTest, DownloadChecksComeBeforeAnyRequest) {
  TempTree tree;
  const std::string file = tree.Write("f.txt", pattern(1000));
  struct stat st;
  // The modification time is needed below to build timestamps that match the file or just miss it.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Starts from a valid request for the whole file, with a new transfer id on each call, and
  // overrides the given members.
  auto args = [&](json changes) {
    json a = downloadArgs(file, 0, 1000);
    for (auto& [k, v] : changes.items()) a[k] = v;
    return a;
  };
  // The range is checked against the file's size as offset plus length: 1 + 1000 is 1001, one more
  // than the file has.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {args({{"length", 0}, {"offset", 7}}), "download_stream: invalid range offset=7 length=0"},
      {args({{"offset", -1}}), "download_stream: invalid range offset=-1 length=1000"},
      {args({{"length", kMaxUploadChunkSize + 1}}),
       "download_stream: invalid range offset=0 length=134217729"},
      {args({{"transfer_token", ""}}),
       "download_stream: build transfer URL: transfer_id and transfer_token are required"},
      {args({{"path", tree.path("missing")}}), "download_stream: stat \"" + tree.path("missing") +
                                                   "\": stat " + tree.path("missing") +
                                                   ": no such file or directory"},
      {args({{"path", tree.root()}}), "download_stream: cannot download a directory"},
      {args({{"offset", 1}}), "download_stream: range offset=1 length=1000 exceeds file size=1000"},
      {args({{"offset", 2000}, {"length", 1}}),
       "download_stream: range offset=2000 length=1 exceeds file size=1000"},
      {args({{"file_size", 999}}), "download_stream: file changed while opening stream"},
      {args({{"modified_at", "2001-02-03T04:05:06Z"}}),
       "download_stream: file changed while opening stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(sendDownloadStream(c.args)), c.error) << c.args.dump();
  }
  // Must come before the accepted downloads below, which do send requests. An empty list shows
  // that each refusal above was decided locally.
  EXPECT_TRUE(server_.Received().empty());

  // One nanosecond off is a change; the same instant in another zone is not.
  auto when = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  EXPECT_EQ(
      ErrorText(sendDownloadStream(args({{"modified_at", FormatRFC3339Nano(when + 1ns, true)}}))),
      "download_stream: file changed while opening stream");
  struct Good {
    json changes;
  } good[] = {
      {{{"modified_at", FormatRFC3339Nano(when, false)}}},
      {{{"modified_at", "yesterday"}}},      // not a timestamp: ignored
      {{{"file_size", 0}}},                  // not compared
      {{{"offset", 400}, {"length", 600}}},  // ends exactly at the end
  };
  for (const Good& g : good) {
    json a = args(g.changes);
    // The server has to expect this id before the handler sends, so it is read back from the
    // finished arguments.
    const std::string id = a["transfer_id"];
    ASSERT_TRUE(server_.ExpectDownload(token_, id, "secret-" + id).ok());
    EXPECT_EQ(Parsed(sendDownloadStream(a)), json({{"sent", a["length"]}})) << g.changes.dump();
    EXPECT_TRUE(server_.TakeDownload(id, 5s));
  }
}

// Sends 500 bytes from offset 100. Content-Range names the last byte inclusively, 100 + 500 - 1 =
// 599, and is present only when the caller passed file_size for the total.
TEST_F(TransferTest, DownloadSendsExactlyTheRangeWithItsHeaders) {
  TempTree tree;
  const std::string content = pattern(1000);
  const std::string file = tree.Write("r.bin", content);
  for (bool with_size : {true, false}) {
    // The slash in the id has to be escaped in the URL path, while the header must carry the id
    // unchanged.
    json a = downloadArgs(file, 100, 500, uniqueId("range/x"));
    if (with_size) a["file_size"] = 1000;
    const std::string id = a["transfer_id"];
    ASSERT_TRUE(server_.ExpectDownload(token_, id, "secret-" + id).ok());
    EXPECT_EQ(Parsed(sendDownloadStream(a)), json({{"sent", 500}}));
    std::optional<dashboard::TransferRange> got = server_.TakeDownload(id, 5s);
    ASSERT_TRUE(got);
    // Comparing inside EXPECT_TRUE keeps the raw bytes out of the failure output.
    EXPECT_TRUE(got->body == content.substr(100, 500));
    EXPECT_EQ(got->offset, 100);
    EXPECT_EQ(got->length, 500);
    EXPECT_EQ(got->content_range, with_size ? "bytes 100-599/1000" : "");
    // Looking up a missing header yields an empty string, so it fails as a mismatch instead of
    // throwing.
    std::map<std::string, std::string> h(got->headers.begin(), got->headers.end());
    EXPECT_EQ(h["content-type"], "application/octet-stream");
    EXPECT_EQ(h["accept"], "application/json");
    EXPECT_EQ(h["accept-encoding"], "identity");
    EXPECT_EQ(h["content-length"], "500");
    EXPECT_EQ(h["x-vorlix-transfer-id"], id);
    EXPECT_EQ(h["x-vorlix-transfer-token"], "secret-" + id);
  }
}

// The body is trimmed before it is quoted: "not found\n" loses its line feed, and a body of only
// white space leaves out the colon as well.
TEST_F(TransferTest, RefusalsQuoteTheStatusAndTheStartOfTheBody) {
  TempTree tree;
  const std::string file = tree.Write("r.bin", "0123456789");
  ASSERT_TRUE(server_
                  .RegisterTransfer(token_, "gone", "secret-gone",
                                    [](const dashboard::Message&) {
                                      return dashboard::TransferReply{404, "not found\n"};
                                    })
                  .ok());
  ASSERT_TRUE(server_
                  .RegisterTransfer(token_, "silent", "secret-silent",
                                    [](const dashboard::Message&) {
                                      return dashboard::TransferReply{500, " \n"};
                                    })
                  .ok());
  // Of the 5000 bytes in this body, the error text may quote just the first 4096.
  ASSERT_TRUE(server_
                  .RegisterTransfer(token_, "chatty", "secret-chatty",
                                    [](const dashboard::Message&) {
                                      return dashboard::TransferReply{502, std::string(5000, 'e')};
                                    })
                  .ok());
  EXPECT_EQ(ErrorText(sendDownloadStream(downloadArgs(file, 0, 10, "gone"))),
            "download_stream: file transfer endpoint returned 404 Not Found: not found");
  EXPECT_EQ(ErrorText(sendDownloadStream(downloadArgs(file, 0, 10, "silent"))),
            "download_stream: file transfer endpoint returned 500 Internal Server Error");
  EXPECT_EQ(ErrorText(sendDownloadStream(downloadArgs(file, 0, 10, "chatty"))),
            "download_stream: file transfer endpoint returned 502 Bad Gateway: " +
                std::string(4096, 'e'));
  json wrong = uploadArgs(tree.path("u.bin"), uniqueId("u"), 10, 10, 0, "gone");
  // The id is registered with a handler that replies 404, so the 403 shows that the token is
  // checked before the handler is asked.
  wrong["transfer_token"] = "guess";
  EXPECT_EQ(ErrorText(receiveUploadStream(wrong)),
            "upload_stream: file transfer endpoint returned 403 Forbidden: invalid transfer token");
  // A refused first chunk must not leave an upload session behind.
  EXPECT_FALSE(uploadSessionForTest(wrong["upload_id"].get<std::string>()));
}

TEST_F(TransferTest, UploadChunksArriveInThePartFile) {
  TempTree tree;
  const std::string target = tree.path("up.bin");
  const std::string id = uniqueId("upload");
  const std::string data = pattern(2500);
  // The returned offset is the end of this chunk, not the number of bytes received so far. Index 2
  // is sent before index 1 to show that later chunks may arrive out of order: it reports 2500
  // although 1000 bytes are still absent.
  EXPECT_EQ(Parsed(upload(target, id, data, 1000, 0)),
            json({{"offset", 1000}, {"received", 1000}}));
  EXPECT_EQ(Parsed(upload(target, id, data, 1000, 2)), json({{"offset", 2500}, {"received", 500}}));
  EXPECT_EQ(Parsed(upload(target, id, data, 1000, 1)),
            json({{"offset", 2000}, {"received", 1000}}));
  // Commit follows once all three chunks are recorded, and repeats the sizes used while uploading.
  EXPECT_TRUE(commitFileUpload({{"upload_id", id},
                                {"path", target},
                                {"total_size", 2500},
                                {"chunk_size", 1000},
                                {"chunk_count", 3}})
                  .ok());
  EXPECT_TRUE(ReadAll(target) == data);

  // What the request carried.
  std::vector<dashboard::Message> seen;
  // The server records messages for its other endpoints too, so only the transfers are kept.
  for (const auto& m : server_.Received()) {
    if (m.endpoint == dashboard::Endpoint::kTransfer) seen.push_back(m);
  }
  // Requests are in sending order, so seen[1] is the chunk with index 2: offset 2000, length 500.
  // The request itself has no body, because the chunk's bytes travel in the reply.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Header("accept"), "application/octet-stream");
  EXPECT_EQ(seen[1].Header("accept-encoding"), "identity");
  EXPECT_EQ(seen[1].Header("content-length"), "0");
  EXPECT_EQ(seen[1].Header("x-vorlix-transfer-offset"), "2000");
  EXPECT_EQ(seen[1].Header("x-vorlix-transfer-length"), "500");
  EXPECT_TRUE(seen[1].body.empty());
}

TEST_F(TransferTest, UploadBodyOfTheWrongLengthIsRefusedOrReportedShort) {
  TempTree tree;
  const std::string target = tree.path("len.bin");
  {
    // A declared length other than the chunk's: nothing is written, no session starts.
    const std::string id = uniqueId("long");
    ASSERT_TRUE(server_.OfferUpload(token_, "t-long", "secret-t-long", "twelve bytes").ok());
    EXPECT_EQ(ErrorText(receiveUploadStream(uploadArgs(target, id, 10, 10, 0, "t-long"))),
              "upload_stream: response content length 12, want 10");
    EXPECT_FALSE(uploadSessionForTest(id));
    struct stat st;
    // lstat failing means that no part file exists.
    EXPECT_NE(::lstat(uploadPartPathFor(target, id).c_str(), &st), 0);
  }
  {
    // Cut off after 4 of 10 bytes: the chunk fails as a broken copy and is
    // not recorded; sent again it is.
    const std::string id = uniqueId("cut");
    ASSERT_TRUE(server_
                    .RegisterTransfer(token_, "t-cut", "secret-t-cut",
                                      [](const dashboard::Message&) {
                                        dashboard::TransferReply r{200, "0123456789"};
                                        r.cut_after = 4;
                                        return r;
                                      })
                    .ok());
    // Only the start is compared, since the rest holds the server's URL and the transport's own
    // wording.
    std::string error = ErrorText(receiveUploadStream(uploadArgs(target, id, 10, 10, 0, "t-cut")));
    EXPECT_TRUE(error.starts_with("upload_stream: write chunk offset=0 length=10: Post \"http://"))
        << error;
    // The failed chunk leaves its session open with no recorded parts. The retry reuses the upload
    // id under a new transfer id, and the same chunk is then recorded once.
    ASSERT_TRUE(uploadSessionForTest(id));
    EXPECT_TRUE(uploadSessionForTest(id)->Parts.empty());
    EXPECT_TRUE(upload(target, id, "0123456789", 10, 0).ok());
    EXPECT_EQ(uploadSessionForTest(id)->Parts.size(), 1u);
  }
}

// With no declared length, a wrong size cannot be noticed from the headers. It shows only when the
// body ends, and the error then gives the count of bytes that came: 3 of 10.
TEST(UploadWithoutLengthTest, BodyCountIsCheckedByTheRecorder) {
  ConfigScope config;
  // Chunked replies declare no length.
  vorlix::testing::TestServer raw([](const vorlix::testing::ReceivedRequest& r) {
    // The transfer id is part of the request target, so naming a transfer "short" selects the
    // three-byte body.
    const std::string body = r.target.find("short") != std::string::npos ? "abc" : "0123456789";
    char size[16];
    // Chunk sizes are written in hexadecimal in HTTP: 10 bytes are announced as "a".
    std::snprintf(size, sizeof size, "%zx", body.size());
    return vorlix::testing::Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"};
  });
  GlobalConfig().Endpoint = raw.url("");
  GlobalConfig().Token = "t";
  TempTree tree;
  const std::string target = tree.path("c.bin");
  auto args = [&](const std::string& transfer, const std::string& id) {
    return json{{"path", target},        {"upload_id", id},  {"transfer_id", transfer},
                {"transfer_token", "x"}, {"offset", 0},      {"chunk_index", 0},
                {"chunk_count", 1},      {"total_size", 10}, {"chunk_size", 10},
                {"first", true}};
  };
  EXPECT_EQ(Parsed(receiveUploadStream(args("whole", uniqueId("c")))),
            json({{"offset", 10}, {"received", 10}}));
  EXPECT_EQ(
      ErrorText(receiveUploadStream(args("short", uniqueId("c")))),
      "upload_stream: write chunk offset=0 length=10: upload stream ended after 3 of 10 bytes");
}

TEST_F(TransferTest, CancelAbortsARunningStreamAndRefusesLaterOnes) {
  TempTree tree;
  const std::string target = tree.path("cancel.bin");
  const std::string id = uniqueId("cancel");
  // One finished chunk creates the session and its part file, so there is something for the cancel
  // to remove.
  ASSERT_TRUE(upload(target, id, pattern(20), 10, 0).ok());

  // Shared with the handler: it still runs on the server's thread after
  // the release, when this test may already have returned.
  struct hold {
    Signal release;
    std::atomic<bool> entered{false};
  };
  auto held_here = std::make_shared<hold>();
  Signal& release = held_here->release;
  std::atomic<bool>& entered = held_here->entered;
  ASSERT_TRUE(server_
                  .RegisterTransfer(token_, "t-hold", "secret-t-hold",
                                    [held_here](const dashboard::Message&) {
                                      held_here->entered = true;
                                      // The time limit keeps the server's thread from waiting
                                      // forever if the release never comes.
                                      held_here->release.WaitFor(20s);
                                      return dashboard::TransferReply{200, "0123456789"};
                                    })
                  .ok());
  // Holds a placeholder error until the thread assigns the real result; it may be read only after
  // the join.
  Result<std::string> held = Error::New("not run");
  std::thread stream(
      [&] { held = receiveUploadStream(uploadArgs(target, id, 20, 10, 1, "t-hold")); });
  // Waiting for the handler to be entered makes sure the cancel meets a request that is in flight,
  // not one that has yet to start.
  ASSERT_TRUE(server_.WaitFor([&] { return entered.load(); }, 10s));
  EXPECT_EQ(Parsed(cancelFileUpload({{"upload_id", id}})), json({{"cancelled", true}}));
  stream.join();  // cancel waited for it
  // Released only after the join, so the stream must have ended through the cancel and not through
  // the held reply.
  release.Close();
  EXPECT_TRUE(ErrorText(held).starts_with("upload_stream: HTTP request: Post \"http://"))
      << ErrorText(held);
  EXPECT_TRUE(ErrorText(held).ends_with("\": context canceled")) << ErrorText(held);
  EXPECT_FALSE(uploadSessionForTest(id));
  struct stat st;
  EXPECT_NE(::lstat(uploadPartPathFor(target, id).c_str(), &st), 0);

  // The cancelled id stays refused, even for a first chunk that would otherwise open a new
  // session.
  EXPECT_EQ(ErrorText(upload(target, id, pattern(20), 10, 0)), "upload session was cancelled");
  // The aborted stream has to give its slot back too; a kept one would leave fewer for later
  // streams.
  EXPECT_EQ(fileStreamSlots().held(), 0);
}

// Takes all slots first, so the download has to wait; after one is released it must finish
// normally.
TEST_F(TransferTest, StreamsWaitForTheSharedSlots) {
  TempTree tree;
  const std::string file = tree.Write("s.bin", "0123456789");
  StreamContext holder;
  for (int i = 0; i < kFileStreamSlots; ++i) ASSERT_TRUE(acquireFileStreamSlot(holder).ok());
  json args = downloadArgs(file, 0, 10, "slot-wait");
  ASSERT_TRUE(server_.ExpectDownload(token_, "slot-wait", "secret-slot-wait").ok());
  Result<std::string> sent = Error::New("not run");
  std::thread stream([&] { sent = sendDownloadStream(args); });
  // Every slot is taken here: nothing may reach the endpoint.
  EXPECT_FALSE(server_.WaitFor([&] { return !server_.Received().empty(); }, 300ms));
  // Frees exactly one slot, which is enough for the waiting stream to go on.
  releaseFileStreamSlot();
  stream.join();
  EXPECT_EQ(Parsed(sent), json({{"sent", 10}}));
  // Starts at 1 because one slot was already given back above. The download returned the one it
  // used, so the count must reach zero.
  for (int i = 1; i < kFileStreamSlots; ++i) releaseFileStreamSlot();
  EXPECT_EQ(fileStreamSlots().held(), 0);
}

}  // namespace
}  // namespace vorlix::files
