/*
 * Follows a file operation from its JSON arguments, through dispatch, to the result posted to a
 * dashboard server running inside the test process. Argument readers, record text and
 * runFileOperation are checked directly, while delivery is checked through the requests the server
 * recorded. The configuration is global, so cases that change it hold a ConfigScope. The recorded
 * requests pile up during a case, which is why the attempt counts in the retry case are running
 * totals.
 */
#include "files/file_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config.h"
#include "dashboard/server/testing/test_server.h"
#include "files/args.h"
#include "files/result_post.h"
#include "files/temp_tree.h"
#include "testing/log_capture.h"

namespace vorlix::files {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempTree;

// Restores the settings a test changed.
class ConfigScope {
 public:
  // Keeps a full copy by value, so later changes through GlobalConfig() don't reach it.
  ConfigScope() : saved_(GlobalConfig()) {}
  // Being a destructor, this also runs when a failed ASSERT leaves the case early, so the changed
  // settings don't reach the next case.
  ~ConfigScope() { GlobalConfig() = saved_; }

 private:
  Config saved_;
};

// Passing std::nullopt leaves Args null, which stands for an operation sent without "args" and is
// not the same as an empty JSON object.
FileOperation Op(std::string op, std::optional<json> args, std::string uuid = "u-1",
                 std::string request_id = "r-1") {
  FileOperation out;
  out.UUID = std::move(uuid);
  out.RequestID = std::move(request_id);
  out.Op = std::move(op);
  if (args) out.Args = std::make_shared<const json>(std::move(*args));
  return out;
}

TEST(FileArgsTest, ReadersTolerateEveryValueKind) {
  const json args = json::parse(R"({
    "s": "  text ", "n": 5, "f": 1.9, "neg": -1.9, "q": "512", "b": true, "null": null,
    "big": 1e30, "small": -1e30, "u": 18446744073709551615, "obj": {"a": 1}, "arr": [1]
  })");
  EXPECT_EQ(argString(args, "s"), "  text ");  // as sent; handlers trim
  // Values of another kind are not turned into text: the number 5 reads as "", not "5".
  for (const char* key : {"n", "b", "null", "obj", "arr", "missing"}) {
    EXPECT_EQ(argString(args, key), "") << key;
  }
  struct {
    const char* key;
    int64_t want;
  } numbers[] = {
      {"n", 5}, {"f", 1}, {"neg", -1}, {"q", 0},  // digits in quotes read as 0
      {"b", 0}, {"null", 0}, {"missing", 0}, {"big", INT64_MAX}, {"small", INT64_MIN},
      {"u", INT64_MAX},
  };
  // Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1. Values out of range stop at
  // the int64 limits: 18446744073709551615 gives INT64_MAX instead of wrapping to -1.
  for (const auto& c : numbers) EXPECT_EQ(argInt64(args, c.key), c.want) << c.key;
  EXPECT_TRUE(argBool(args, "b"));
  // A non-empty string and the number 5 do not count as true.
  EXPECT_FALSE(argBool(args, "s"));
  EXPECT_FALSE(argBool(args, "n"));
  // Arguments that are no object at all, here null and an array, read like a missing key instead
  // of throwing.
  EXPECT_FALSE(argBool(json(nullptr), "b"));
  EXPECT_EQ(argInt64(json(nullptr), "n"), 0);
  EXPECT_EQ(argString(json::array({1}), "s"), "");
}

TEST(FileResultTest, MembersInRecordOrderWithTheResultEmbedded) {
  EXPECT_EQ(fileResultJSON({"a", "b", true, R"([{"x":1}])", ""}),
            R"({"uuid":"a","request_id":"b","ok":true,"result":[{"x":1}]})");
  EXPECT_EQ(fileResultJSON({"a", "b", false, "", "no <way>"}),
            R"({"uuid":"a","request_id":"b","ok":false,"error":"no \u003cway\u003e"})");
  // "size" is given first but "created" comes out first, because these members are sorted by name,
  // unlike those of the record around them.
  EXPECT_EQ(resultJSON({{"size", 0}, {"created", true}}), R"({"created":true,"size":0})");
  EXPECT_EQ(fileOperationJSON(Op("stat", json{{"path", "/x"}, {"b", 1}})),
            R"({"uuid":"u-1","request_id":"r-1","op":"stat","args":{"b":1,"path":"/x"}})");
}

TEST(FileDispatchTest, RefusalUnknownNamesAndMissingArguments) {
  ConfigScope config;
  struct Case {
    bool disabled;
    const char* op;
    const char* error;  // null: success expected
  } cases[] = {
      {true, "list", "web control is disabled"},
      {true, "rename", "web control is disabled"},  // before the name lookup
      {false, "rename", "unsupported file operation: rename"},
      {false, "List", "unsupported file operation: List"},
      {false, "", "unsupported file operation: "},
      {false, "list", nullptr},
      {false, "list_roots", nullptr},
  };
  for (const Case& c : cases) {
    // The switch is read on each run, so the change from true to false takes effect with the next
    // operation.
    GlobalConfig().DisableWebSsh = c.disabled;
    FileResult r = runFileOperation(Op(c.op, std::nullopt, "uu", "rr"));
    EXPECT_EQ(r.UUID, "uu");
    EXPECT_EQ(r.RequestID, "rr");
    if (c.error) {
      EXPECT_FALSE(r.OK) << c.op;
      EXPECT_EQ(r.Error, c.error) << c.op;
      EXPECT_EQ(r.Result, "") << c.op;
    } else {
      EXPECT_TRUE(r.OK) << c.op << ": " << r.Error;
      EXPECT_TRUE(json::parse(r.Result).is_array()) << c.op;
    }
  }
  // Without "args" a listing lists "/".
  GlobalConfig().DisableWebSsh = false;
  json listed = json::parse(runFileOperation(Op("list", std::nullopt)).Result);
  bool saw_etc = false;
  // What "/" holds differs between machines, so the listing is recognized by a single entry, /etc.
  for (const json& entry : listed) saw_etc |= entry["path"] == "/etc";
  EXPECT_TRUE(saw_etc);
}

TEST(FileDispatchTest, FailureLogLineNamesTheTransferArguments) {
  FileOperation op = Op("nope", json{{"upload_id", "up-9"}, {"transfer_id", 7}}, "u", "req-3");
  // transfer_id is sent as the number 7, and a number reads as an empty string, so the expected
  // line has nothing after "transfer_id=".
  FileResult r = runFileOperation(op);
  EXPECT_EQ(fileFailureLogLine(op, r),
            "[file-transfer] operation failed op=nope request_id=req-3 upload_id=up-9 "
            "transfer_id=: unsupported file operation: nope");
}

class FileResultPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts first because the configuration below takes its endpoint, and the token
    // comes from the host added to it.
    ASSERT_TRUE(server_.Start().ok());
    token_ = server_.AddHost("files");
    GlobalConfig().Endpoint = server_.endpoint();
    GlobalConfig().Token = token_;
    GlobalConfig().DisableCompression = false;  // the result goes plain anyway
    GlobalConfig().DisableWebSsh = false;
  }

  std::vector<dashboard::Message> results() const {
    std::vector<dashboard::Message> out;
    for (const dashboard::Message& m : server_.Received()) {
      // A refused request is recorded before its body is read as JSON-RPC.
      if (m.body.find(R"("method":"agent.file.result")") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  // Every POST to the RPC endpoint, refused ones included: a refusal from the
  // request's header alone is recorded without its body.
  size_t attempts() const {
    // Counts since the server started, so a case with several steps has to expect the sum of all
    // its posts.
    size_t n = 0;
    for (const dashboard::Message& m : server_.Received()) n += m.endpoint == dashboard::Endpoint::kRpcPost;
    return n;
  }

  // Posts with the pauses recorded instead of slept.
  std::vector<std::chrono::milliseconds> post(const FileResult& result) {
    std::vector<std::chrono::milliseconds> pauses;
    // The callback records the pause and returns at once, so a full run of retries doesn't spend
    // its 500 + 1000 + 1500 ms waiting.
    postFileResultWith(result, [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    return pauses;
  }

  ConfigScope config_;
  dashboard::TestServer server_;
  std::string token_;
};

TEST_F(FileResultPostTest, HandledOperationArrivesAsPlainJSONAndTheFailureIsLogged) {
  TempTree tree;
  vorlix::testing::LogCapture logs;
  // One operation succeeds and the other has an unknown name; both must post a result, because the
  // dashboard has to learn of failures too.
  handleFileOperation(Op("stat", json{{"path", tree.root()}}, "uuid-1", "req-1"));
  handleFileOperation(Op("rename", json{{"upload_id", "x"}}, "uuid-2", "req-2"));

  std::vector<dashboard::Message> got = results();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("content-encoding"), "");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].rpc_id, "");
  json ok = json::parse(got[0].body);
  EXPECT_EQ(ok["jsonrpc"], "2.0");
  // A JSON-RPC request without an id is a notification, so no reply object is expected for it.
  EXPECT_FALSE(ok.contains("id"));
  EXPECT_EQ(ok["params"]["uuid"], "uuid-1");
  EXPECT_EQ(ok["params"]["ok"], true);
  EXPECT_EQ(ok["params"]["result"]["path"], tree.root());
  EXPECT_FALSE(ok["params"].contains("error"));
  // Compared as raw text, since parsing would hide a change in member order.
  EXPECT_EQ(got[1].body,
            R"({"jsonrpc":"2.0","method":"agent.file.result","params":{"uuid":"uuid-2",)"
            R"("request_id":"req-2","ok":false,"error":"unsupported file operation: rename"}})");

  // Counting the prefix shows that the successful stat wrote no such line.
  int failure_lines = 0;
  for (const std::string& m : logs.messages()) failure_lines += m.rfind("[file-transfer]", 0) == 0;
  EXPECT_EQ(failure_lines, 1);
  EXPECT_TRUE(logs.contains(
      "[file-transfer] operation failed op=rename request_id=req-2 upload_id=x transfer_id=: "
      "unsupported file operation: rename"));
}

TEST_F(FileResultPostTest, RetriesServerErrorsButNotClientErrors) {
  const FileResult result{"u", "r", true, "{}", ""};
  {
    vorlix::testing::LogCapture logs;
    // Four 503 replies use up the first attempt and its three retries. The pauses grow by 500 ms,
    // and the log gets one line for the whole series, not one for each attempt.
    server_.ScriptPost(dashboard::PostReply{503, "busy"}, 4);
    EXPECT_EQ(post(result), (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 1500ms}));
    EXPECT_EQ(attempts(), 4u);
    EXPECT_TRUE(logs.contains("file result endpoint returned 503 Service Unavailable"));
    EXPECT_EQ(logs.messages().size(), 1u);
  }
  {
    vorlix::testing::LogCapture logs;
    // Repeating a refused token can't help, so there is one attempt and no pause, which brings the
    // total to 4 + 1 = 5.
    GlobalConfig().Token = "wrong";  // the dashboard answers 401
    EXPECT_TRUE(post(result).empty());
    EXPECT_EQ(attempts(), 5u);
    EXPECT_TRUE(logs.contains("file result endpoint returned 401 Unauthorized"));
  }
  {
    vorlix::testing::LogCapture logs;
    GlobalConfig().Token = token_;
    // Two 502 replies are followed by the server's normal answer: two pauses, three attempts, and
    // 5 + 3 = 8 in total. A delivery that succeeds in the end logs nothing.
    server_.ScriptPost(dashboard::PostReply{502, ""}, 2);
    EXPECT_EQ(post(result).size(), 2u);  // delivered on the third attempt
    EXPECT_EQ(attempts(), 8u);
    EXPECT_TRUE(logs.messages().empty());
  }
}

TEST_F(FileResultPostTest, TransportFailuresAreTriedFourTimesAndLoggedOnce) {
  // The port is read before the server stops, so the endpoint set below names a port where nothing
  // listens any more and the connection itself fails.
  const uint16_t port = server_.port();
  server_.Stop();
  GlobalConfig().Endpoint = "http://127.0.0.1:" + std::to_string(port);
  vorlix::testing::LogCapture logs;
  EXPECT_EQ(post(FileResult{"u", "r", true, "{}", ""}).size(), 3u);
  std::vector<std::string> lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("failed to return file result: ", 0), 0u) << lines[0];
  // The request URL carries the token, so an error text quoting that URL would put it in the log.
  EXPECT_EQ(lines[0].find(token_), std::string::npos);
}

TEST_F(FileResultPostTest, EndpointWithTwoSlashesKeepsOne) {
  // One trailing slash is cut and the other stays in front of the path, which starts with a slash
  // of its own, so the request target begins with "//api".
  GlobalConfig().Endpoint = server_.endpoint() + "//";
  (void)post(FileResult{"u", "r", true, "{}", ""});
  bool seen = false;
  for (const dashboard::Message& m : server_.Received()) {
    seen |= m.target.rfind("//api/clients/v2/rpc?token=" + token_, 0) == 0;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vorlix::files
