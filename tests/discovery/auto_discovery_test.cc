/*
 * Checks how the agent obtains its token by auto-discovery, using a real dashboard inside the test
 * process and small scripted HTTP servers for replies it would not give. handleAutoDiscovery first
 * looks for a stored file; a readable one supplies the token, and otherwise the agent registers by
 * POST, saves the reply and then puts the new token into the config it was handed. The fixture
 * shares one file path between the calls of a test, so what one call saves decides what the next
 * one does. Tests that need a fresh registration therefore remove the file or overwrite it first.
 */
#include "discovery/auto_discovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "net/http/test_server.h"
#include "testing/log_capture.h"
#include "net/http/url_escape.h"
#include "update/fs.h"

namespace vorlix::discovery {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

// Given to both the server and the config so that registration is accepted, and searched for in
// log lines to show that it is not printed there.
constexpr char kKey[] = "discovery-key-7f3e91";

class AutoDiscoveryTest : public ::testing::Test {
 protected:
  // The server has to be running before its endpoint is copied into the config. The configured
  // token is a recognizable value, so a test can tell an untouched config from one that was
  // updated.
  void SetUp() override {
    dashboard::ServerOptions options;
    options.discovery_key = kKey;
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    config_.Endpoint = server_->endpoint();
    config_.AutoDiscoveryKey = kKey;
    config_.Token = "configured-token";
    where_.file_path = dir_.file(kAutoDiscoveryFileName);
    // The host name is asked for through a callable, which lets each case choose its own. The
    // space here puts the query escaping to work in the plain case too.
    where_.hostName = [] { return std::string("web 01"); };
  }

  // Adds one for each register message in the server's record. The record covers the whole test,
  // so callers compare two readings instead of expecting a fixed number.
  size_t registrations() const {
    size_t n = 0;
    for (const dashboard::Message& m : server_->Received()) n += m.endpoint == dashboard::Endpoint::kRegister;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<dashboard::TestServer> server_;
  Config config_;
  Registration where_;
};

TEST_F(AutoDiscoveryTest, FirstStartRegistersAndTheNextReusesTheFile) {
  LogCapture log;
  ASSERT_TRUE(handleAutoDiscovery(config_, where_).ok());
  std::vector<dashboard::HostInfo> hosts = server_->Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "web 01");  // sent as "web+01"
  EXPECT_EQ(config_.Token, hosts[0].token);
  // Compares exact bytes: two-space indent, uuid before token, and no newline after the closing
  // brace.
  EXPECT_EQ(ReadFile(where_.file_path),
            "{\n  \"uuid\": \"" + hosts[0].uuid + "\",\n  \"token\": \"" + hosts[0].token + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(where_.file_path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file holds a token, so only its owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<dashboard::Message> received = server_->Received();
  ASSERT_EQ(received.size(), 1u);
  const dashboard::Message& m = received[0];
  EXPECT_EQ(m.http_method, "POST");
  EXPECT_EQ(m.target, "/api/clients/register?name=web+01");
  EXPECT_EQ(m.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(m.Header("Content-Type"), "application/json");
  // The discovery key travels twice, as the bearer credential and in the JSON body.
  EXPECT_EQ(m.body, std::string(R"({"key":")") + kKey + R"("})");
  std::vector<std::string> agent_lines = log.messages();
  // The dashboard runs in this process and its lines land in the same capture. They are dropped so
  // that the agent's own lines can be compared as an exact sequence.
  std::erase_if(agent_lines, [](const std::string& l) { return l.starts_with("dashboard: "); });
  EXPECT_EQ(agent_lines,
            (std::vector<std::string>{
                "Auto-discovery config not found, registering with server...",
                "Auto-discovery config saved to: " + where_.file_path,
                "Successfully registered with auto-discovery. UUID: " + hosts[0].uuid}));

  Config second = config_;
  // Differs from the stored token, so the check below shows that the file wins over the configured
  // value.
  second.Token = "other";
  LogCapture log2;
  ASSERT_TRUE(handleAutoDiscovery(second, where_).ok());
  EXPECT_EQ(second.Token, hosts[0].token);
  // Still the registration of the first call: reusing the file sends no request.
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(log2.messages(), std::vector<std::string>{"Using existing auto-discovery token for UUID: " +
                                                      hosts[0].uuid});
}

TEST_F(AutoDiscoveryTest, StoredFiles) {
  // A file that parses is used even if its values are empty: "{}" replaces the configured token
  // with an empty one and nothing is registered. A syntax error or a wrong type is logged, and the
  // agent registers as if there were no file.
  struct Case {
    const char* what;
    std::string content;
    bool registers;
    std::string token;  // for a file that is used
    std::string log;    // first log line
  } cases[] = {
      {"empty token is used", R"({"uuid":"u-1","token":""})", false, "",
       "Using existing auto-discovery token for UUID: u-1"},
      {"keys in any case, others ignored", R"({"UUID":"u-2","Token":"t-2","x":1})", false, "t-2",
       "Using existing auto-discovery token for UUID: u-2"},
      {"missing keys are empty", "{}", false, "", "Using existing auto-discovery token for UUID: "},
      {"not JSON", "garbage", true, "",
       "Failed to load auto-discovery config: failed to parse auto-discovery config: json: syntax "
       "error while parsing value - invalid literal at offset 0"},
      {"wrong type", R"({"uuid":1})", true, "",
       "Failed to load auto-discovery config: failed to parse auto-discovery config: json: cannot "
       "unmarshal number 1 into field \"uuid\" of type string"},
  };
  for (const Case& c : cases) {
    WriteFile(where_.file_path, c.content);
    // Earlier cases stay in the server's record, so the difference is what counts. For "not JSON"
    // it goes from 0 to 1, for "wrong type" from 1 to 2.
    const size_t before = registrations();
    Config config = config_;
    LogCapture log;
    ASSERT_TRUE(handleAutoDiscovery(config, where_).ok()) << c.what;
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0], c.log) << c.what;
    EXPECT_EQ(registrations() - before, c.registers ? 1u : 0u) << c.what;
    if (c.registers) {
      const dashboard::HostInfo host = server_->Hosts().back();
      EXPECT_EQ(config.Token, host.token) << c.what;
      // The unusable file has been overwritten with the new registration.
      EXPECT_NE(ReadFile(where_.file_path).find(host.uuid), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(config.Token, c.token) << c.what;
      // A file that is used is not rewritten, so its key spelling and unknown members survive.
      EXPECT_EQ(ReadFile(where_.file_path), c.content) << c.what;
    }
  }
  // A directory in the file's place cannot be read; the agent registers.
  ::unlink(where_.file_path.c_str());
  // The regular file had to be unlinked first, because mkdir fails on a path that exists.
  ASSERT_EQ(::mkdir(where_.file_path.c_str(), 0700), 0);
  Config config = config_;
  LogCapture log;
  Error err = handleAutoDiscovery(config, where_);
  EXPECT_EQ(log.messages()[0], "Failed to load auto-discovery config: failed to read auto-discovery "
                               "config: read " + where_.file_path + ": is a directory");
  // Registration itself succeeds here; the error comes from saving over the directory. The config
  // keeps its old token because it is updated only after the save has worked.
  EXPECT_NE(err.message().find("failed to save auto-discovery config"), std::string::npos);
  EXPECT_EQ(config.Token, config_.Token);
}

TEST_F(AutoDiscoveryTest, FailuresEndWithTheirTextsAndKeepTheToken) {
  // Chooses the reply by the name in the query, so the host name of a case selects its failure.
  // "unwritable" matches no branch and gets the success reply, which moves its failure to the save
  // step.
  TestServer scripted([](const testing::ReceivedRequest& request) {
    if (request.target.find("name=forbidden") != std::string::npos) {
      return Reply::Text("403 Forbidden", "forbidden");
    }
    if (request.target.find("name=echo") != std::string::npos) {
      // Sends the bearer key back in the error body. The expected text shows that the agent masks
      // it before the body becomes part of its error.
      return Reply::Text("400 Bad Request", "bad " + request.header("Authorization"));
    }
    if (request.target.find("name=refused") != std::string::npos) {
      // The HTTP status is fine but the body reports an error, so the message has to come from the
      // JSON.
      return Reply::Text("200 OK", R"({"status":"error","message":"key disabled"})");
    }
    if (request.target.find("name=garbled") != std::string::npos) {
      return Reply::Text("200 OK", "<html>");
    }
    return Reply::Text("200 OK", R"({"status":"success","data":{"uuid":"u","token":"t"}})");
  });
  struct Case {
    std::string host;
    std::string endpoint;
    std::string file_path;
    std::string error;
  } cases[] = {
      {"forbidden", scripted.url(""), "", "register request failed with status 403: forbidden"},
      {"echo", scripted.url(""), "", "register request failed with status 400: bad Bearer [REDACTED]"},
      {"refused", scripted.url(""), "", "register request failed: key disabled"},
      {"garbled", scripted.url(""), "",
       "failed to parse register response: json: syntax error while parsing value - invalid literal at "
       "offset 0"},
      {"unwritable", scripted.url(""), dir_.file("missing-dir/auto-discovery.json"),
       "failed to save auto-discovery config: failed to write auto-discovery config: open " +
           dir_.file("missing-dir") + "/.auto-discovery.json-*: no such file or directory"},
      {"wrong-key", server_->endpoint(), "", "register request failed with status 401: invalid discovery key\n"},
  };
  for (const Case& c : cases) {
    Config config = config_;
    config.Endpoint = c.endpoint;
    // This case goes to the real dashboard, whose 401 text ends in a newline that the agent's
    // error keeps.
    if (c.host == "wrong-key") config.AutoDiscoveryKey = "another-key-123";
    Registration where = where_;
    where.hostName = [&] { return c.host; };
    if (!c.file_path.empty()) where.file_path = c.file_path;
    LogCapture log;
    Error err = handleAutoDiscovery(config, where);
    EXPECT_EQ(err.message(), c.error) << c.host;
    EXPECT_EQ(config.Token, "configured-token") << c.host;
    // A failed attempt must leave no file behind, or the next start would use it instead of
    // registering.
    EXPECT_FALSE(std::filesystem::exists(where.file_path)) << c.host;
    for (const std::string& line : log.messages()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
  }
}

TEST_F(AutoDiscoveryTest, EndpointFormsAndTransportFailure) {
  TestServer scripted([](const testing::ReceivedRequest&) {
    return Reply::Text("200 OK", R"({"status":"success","data":{"uuid":"u","token":"t"}})");
  });
  struct Case {
    std::string endpoint;
    // The endpoint's path comes first, then the register path. The name "a/b?& cé" becomes
    // "a%2Fb%3F%26+c%C3%A9": the space turns into "+", and é into its two UTF-8 bytes.
    std::string target;
  } cases[] = {
      {scripted.url("/"), "/api/clients/register?name=a%2Fb%3F%26+c%C3%A9"},
      {scripted.url("//"), "//api/clients/register?name=a%2Fb%3F%26+c%C3%A9"},  // one "/" removed
      {scripted.url("/base"), "/base/api/clients/register?name=a%2Fb%3F%26+c%C3%A9"},
  };
  for (const Case& c : cases) {
    Config config = config_;
    config.Endpoint = c.endpoint;
    Registration where = where_;
    where.hostName = [] { return std::string("a/b?& c\xc3\xa9"); };
    ::unlink(where.file_path.c_str());
    // Without the unlink above, the file saved by the previous case would be used and no request
    // would reach the server.
    ASSERT_TRUE(handleAutoDiscovery(config, where).ok()) << c.endpoint;
    EXPECT_EQ(scripted.requests().back().target, c.target) << c.endpoint;
    EXPECT_EQ(config.Token, "t");
  }

  const int port = testing::FreeLoopbackPort();
  Config config = config_;
  config.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  ::unlink(where_.file_path.c_str());
  Error err = handleAutoDiscovery(config, where_);
  // rfind with position 0 tests for a prefix. What follows the URL is the system's own error text
  // and is not compared.
  EXPECT_EQ(err.message().rfind("failed to send register request: Post \"http://127.0.0.1:" +
                                    std::to_string(port) + "/api/clients/register?name=web+01\": ",
                                0),
            0u)
      << err.message();

  // The failed attempt above saved no file, so this call tries to register again. The space makes
  // the host name invalid: the conversion failure is logged as a warning, and the call still ends
  // in an error.
  config.Endpoint = "http://bad host";
  LogCapture log;
  err = handleAutoDiscovery(config, where_);
  EXPECT_TRUE(log.contains(
      "Warning: Failed to convert IDN to ASCII: parse URL: invalid character \" \" in host name"));
  EXPECT_FALSE(err.ok());
}

TEST(AutoDiscoveryFileTest, EncodingPathAndEscaping) {
  EXPECT_EQ(encodeAutoDiscoveryConfig({"<u&>", "t\"\\"}),
            "{\n  \"uuid\": \"\\u003cu\\u0026\\u003e\",\n  \"token\": \"t\\\"\\\\\"\n}");
  Result<std::string> exe = update::OsExecutable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(getAutoDiscoveryFilePath(), ParentDir(*exe) + "/auto-discovery.json");
  // Letters, digits and -_.~ stay as they are. A space becomes "+" and a real "+" becomes "%2B",
  // so the two remain distinct after decoding.
  EXPECT_EQ(http::QueryEscape("AZaz09-_.~ +/?#&=%\xc3\xa9"), "AZaz09-_.~+%2B%2F%3F%23%26%3D%25%C3%A9");
  TempDir dir;
  Result<std::optional<AutoDiscoveryConfig>> none = loadAutoDiscoveryConfig(dir.file("x"));
  // A missing file is a success without a value, not an error. That separates a first start from a
  // file that exists but cannot be read.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vorlix::discovery
