// The real agent program against the reference dashboard on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/server/testing/test_server.h"
#include "link/rpc/gzip.h"
#include "net/dns/helper_process.h"
#include "net/dns/local_dns_server.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::AgentProcess;
using testing::FindProgram;
using testing::TempDir;

// Upper bound for the waits on messages, output and process exit. It is generous because a slow
// machine should not fail a test.
constexpr auto kWait = 20s;
// A token that must never show up in the agent's output.
constexpr char kSecretToken[] = "SECRET-tok-8f3a1c";

// Each test gets its own dashboard with one known host and runs the agent as a child process. It
// sees the agent from two sides: the messages the dashboard has recorded and the text the agent
// has printed. What both sides hold accumulates over the test, so counts include everything since
// the start.
class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::ServerOptions options;
    options.pull_hold = 2000ms;
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    token_ = server_->AddHost("e2e");
  }

  // Reads the endpoint and token_ at the time of the call. A test that restarts the dashboard or
  // changes the token has to do so before it starts the agent.
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> extra,
                                           std::vector<std::string> env = {}) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), token_, extra),
        testing::CleanAgentEnv(std::move(env)));
    // ASSERT macros cannot be used in a function that returns a value, so a failed start is
    // recorded here and the caller still gets the object.
    EXPECT_TRUE(agent->started());
    return agent;
  }

  // Ends the agent as a service manager would and checks the clean exit.
  static void stopAgent(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    std::optional<int> code = agent.Wait(kWait);
    // Guards the dereference below. A fatal failure leaves only this helper; the calling test goes
    // on unless it checks for it.
    ASSERT_TRUE(code.has_value()) << agent.output();
    EXPECT_EQ(*code, 0) << agent.output();
    EXPECT_NE(agent.output().find("shutting down gracefully..."), std::string::npos);
  }

  // Filters the dashboard's whole record by channel and method, keeping its order. The messages
  // are copies, so a result stays usable while the agent keeps sending.
  std::vector<Message> received(Endpoint endpoint, std::string_view method) const {
    std::vector<Message> out;
    for (const Message& m : server_->Received()) {
      if (m.endpoint == endpoint && m.method == method) out.push_back(m);
    }
    return out;
  }

  // The count is a total since the dashboard started, and the record is filtered anew on each
  // check. To wait for further messages, take the current size first and add to it.
  bool waitForMessages(Endpoint endpoint, std::string_view method, size_t count) const {
    return server_->WaitFor([&] { return received(endpoint, method).size() >= count; }, kWait);
  }

  // Restarts the dashboard with other options (TLS, say).
  void restartServer(dashboard::ServerOptions options) {
    // The new dashboard has its own endpoint, so agents started earlier do not follow it.
    server_->Stop();
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    // The host was added to the old dashboard object, so it is added again and token_ is replaced
    // with the new one.
    token_ = server_->AddHost("e2e");
  }

  std::unique_ptr<dashboard::TestServer> server_;
  std::string token_;
};

TEST_F(AgentE2ETest, ReportsOverTheWebSocketAndDescribesTheHost) {
  auto agent = startAgent({});
  // Three reports show that reporting repeats and does not stop after the first frame.
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 3)) << agent->output();
  // The host description goes by POST even though the WebSocket is in use.
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.basicInfo", 1));
  EXPECT_TRUE(agent->WaitForOutput("Basic info uploaded successfully", kWait));
  EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait));

  Message report = received(Endpoint::kRpcWebSocket, "agent.report").back();
  json frame = json::parse(report.body);
  EXPECT_EQ(frame["jsonrpc"], "2.0");
  // In JSON-RPC a request without an id is a notification, which gets no reply. Reports sent by
  // POST do carry one, as the fallback test checks.
  EXPECT_FALSE(frame.contains("id"));
  // Refers into frame, which therefore has to outlive it.
  const json& body = frame["params"]["report"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // Checks for presence only, so further members in the report do not fail the test.
  for (const char* key : {"cpu", "ram", "swap", "load", "disk", "network", "connections",
                          "uptime", "process", "message"}) {
    EXPECT_TRUE(body.contains(key)) << key;
  }
  EXPECT_GE(body["cpu"]["usage"].get<double>(), 0.001);
  EXPECT_GT(body["ram"]["total"].get<uint64_t>(), 0u);
  // WebSocket frames have no headers of their own; this value belongs to the handshake that opened
  // the connection.
  EXPECT_NE(report.Header("sec-websocket-extensions").find("permessage-deflate"),
            std::string::npos);

  Message info = received(Endpoint::kRpcPost, "agent.basicInfo").front();
  // The header says gzip, yet the body is searched and parsed as plain JSON below, so the
  // dashboard records it already unpacked.
  EXPECT_EQ(info.Header("content-encoding"), "gzip");
  // Members of the description arrive sorted by name.
  std::string text = info.body;
  // The order is read from the raw text because a parsed nlohmann object sorts its keys and would
  // hide the order sent. "version" comes before "virtualization" since "e" sorts before "i".
  size_t arch = text.find("\"arch\""), version = text.find("\"version\"");
  size_t virt = text.find("\"virtualization\"");
  EXPECT_LT(arch, version);
  EXPECT_LT(version, virt);
  // Adding or dropping a member of the description makes this fail, so the number has to change
  // along with the agent.
  EXPECT_EQ(json::parse(text)["params"]["info"].size(), 14u);

  stopAgent(*agent);
}

TEST_F(AgentE2ETest, FallsBackToPostAndComesBackToTheWebSocket) {
  // Set before the agent starts, so that its very first upgrade is refused.
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(401)).ok());
  // With 0 retries a single failed attempt is enough to enter the fallback.
  auto agent = startAgent({"--max-retries", "0"});
  ASSERT_TRUE(agent->WaitForOutput("Failed to connect to WebSocket: 401 Unauthorized", kWait))
      << agent->output();
  ASSERT_TRUE(agent->WaitForOutput("Entering v2 POST fallback mode", kWait));
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.pull", 1));
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.report", 1));

  json pull = json::parse(received(Endpoint::kRpcPost, "agent.pull").front().body);
  // The first pull has nothing to acknowledge but still sends the member as an empty array. A
  // report leaves the member out altogether.
  EXPECT_EQ(pull["params"]["ack_event_ids"], json::array());
  // JSON arrays compare in order, so the sequence of the capabilities matters as well as their
  // names.
  EXPECT_EQ(pull["params"]["capabilities"],
            json({"exec", "ping", "message", "event", "terminal", "file"}));
  // rfind with position 0 tests for a prefix; the rest of the id is left open.
  EXPECT_EQ(pull["id"].get<std::string>().rfind("pull-", 0), 0u);
  json report = json::parse(received(Endpoint::kRpcPost, "agent.report").front().body);
  EXPECT_FALSE(report["params"].contains("ack_event_ids"));
  EXPECT_EQ(report["id"].get<std::string>().rfind("report-", 0), 0u);

  // An event handed out in a pull reply is run and acknowledged next time.
  Result<std::string> id = server_->QueueEvent(token_, "agent.message", R"({"hello":"world"})");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(agent->WaitForOutput("received v2 agent.message: map[hello:world]", kWait));
  // The pull that delivers the event cannot name it yet, so a later one has to carry its id. The
  // record is searched as text, whichever pull that turns out to be.
  ASSERT_TRUE(server_->WaitFor(
      [&] {
        for (const Message& m : received(Endpoint::kRpcPost, "agent.pull")) {
          if (m.body.find(*id) != std::string::npos) return true;
        }
        return false;
      },
      kWait));
  // Seeing the acknowledgement in the record does not mean that the event has left the queue, so
  // that is waited for separately.
  EXPECT_TRUE(server_->WaitFor([&] { return server_->PendingEvents(token_).empty(); }, kWait));

  // The agent is not restarted: it has to try the WebSocket again by itself while the fallback is
  // running.
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Accept()).ok());
  ASSERT_TRUE(agent->WaitForOutput("WebSocket recovered from POST fallback", kWait));
  // Reports may already have come in since the recovery, so the test asks for one more than the
  // present number.
  size_t before = received(Endpoint::kRpcWebSocket, "agent.report").size();
  EXPECT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", before + 1));
  stopAgent(*agent);
}

TEST_F(AgentE2ETest, ReconnectsAfterTheServerDropsTheConnection) {
  auto agent = startAgent({});
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 1)) << agent->output();
  server_->DropConnections();
  ASSERT_TRUE(agent->WaitForOutput("WebSocket disconnected", kWait)) << agent->output();
  // The last argument asks for the second occurrence, since the first connection has already
  // printed this line once.
  EXPECT_TRUE(agent->WaitForOutput("Attempting to connect to WebSocket...", kWait, 2));
  EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait, 2));
  stopAgent(*agent);
}

TEST_F(AgentE2ETest, EventsOnTheWebSocketAreDispatched) {
  auto agent = startAgent({});
  // Waits for the connection so that the events below go out over the WebSocket and not in a pull
  // reply.
  ASSERT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent->output();
  // Three outcomes of dispatch: a known event is logged with its parameters, an unknown method is
  // reported by name, and a ping whose task id is the string "x" is rejected for its parameters.
  // None of them may end the agent, which still has to exit cleanly below.
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.event", R"({"n":1})").ok());
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.nope", "{}").ok());
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.ping", R"({"ping_task_id":"x"})").ok());
  EXPECT_TRUE(agent->WaitForOutput("received v2 agent.event: map[n:1]", kWait)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("unknown v2 event method agent.nope", kWait));
  EXPECT_TRUE(agent->WaitForOutput("bad v2 ping params: ", kWait));
  stopAgent(*agent);
}

TEST_F(AgentE2ETest, MalformedFramesAreLoggedAndTheSessionGoesOn) {
  auto agent = startAgent({});
  ASSERT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent->output();
  // The agent may see the upgrade done before the server has filed the socket.
  ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().websockets_open > 0; }, kWait));
  // The frames fail at different stages: not JSON at all, a wrong protocol version, JSON that
  // never closes, and a valid call whose params are a number. The 200000 open brackets would
  // exhaust the stack of a parser that recurses once per level.
  for (std::string frame : {std::string("not json"), std::string(R"({"jsonrpc":"1.0"})"),
                            std::string(200000, '['),
                            std::string(R"({"jsonrpc":"2.0","method":"agent.exec","params":5})")}) {
    ASSERT_TRUE(server_->SendRpcFrame(token_, frame).ok());
  }
  // Binary frames are read like text ones, invalid UTF-8 included.
  ASSERT_TRUE(server_->SendRpcFrame(token_, "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", true).ok());
  // Three frames end in this message: "not json", the run of brackets and the binary frame with
  // invalid UTF-8. The version and params errors have texts of their own.
  EXPECT_TRUE(agent->WaitForOutput("Bad ws message:", kWait, 3)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("Bad v2 ws message version \"1.0\"", kWait));
  EXPECT_TRUE(agent->WaitForOutput("bad v2 exec params: ", kWait));
  // Still connected and reporting on the same connection.
  size_t before = received(Endpoint::kRpcWebSocket, "agent.report").size();
  // One more report might already have been under way when the count was taken, so two are asked
  // for.
  EXPECT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", before + 2));
  // Has to be checked before the last frame below, which does end the connection.
  EXPECT_EQ(agent->Count("WebSocket disconnected"), 0);

  // A text frame that is not UTF-8 breaks the WebSocket protocol itself: the
  // connection ends and the agent connects again.
  ASSERT_TRUE(server_->SendRpcFrame(token_, "\xff").ok());
  EXPECT_TRUE(agent->WaitForOutput("WebSocket disconnected", kWait)) << agent->output();
  // No disconnect was logged up to that frame, so a second such line can only come from the new
  // connection.
  EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait, 2));
  stopAgent(*agent);
}

// wss and https with a self-signed certificate: refused, unless told to
// ignore unsafe certificates.
TEST_F(AgentE2ETest, SelfSignedTlsWorksOnlyWithIgnoreUnsafeCert) {
  auto openssl = FindProgram("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is not installed (./dev.sh deps installs it)";
  TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  // The certificate names the loopback address, so the strict agent refuses it for being
  // self-signed and not for a name mismatch. -nodes leaves the key without a passphrase, which
  // lets the dashboard load it unattended.
  std::string command = *openssl + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                        " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                        " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  dashboard::ServerOptions options;
  options.tls_cert_file = cert;
  options.tls_key_file = key;
  restartServer(options);
  // Confirms that the dashboard really switched to TLS; over plain HTTP the strict agent would
  // connect and the test would mean nothing.
  ASSERT_EQ(server_->endpoint().rfind("https://", 0), 0u);

  auto strict = startAgent({"--max-retries", "0"});
  EXPECT_TRUE(strict->WaitForOutput("Failed to connect to WebSocket:", kWait)) << strict->output();
  EXPECT_TRUE(strict->WaitForOutput("Error uploading basic info:", kWait));
  stopAgent(*strict);
  // Checked after the strict agent has exited, so no late report can slip in. It also means that
  // the first report seen below comes from the relaxed agent.
  EXPECT_TRUE(received(Endpoint::kRpcWebSocket, "agent.report").empty());

  auto relaxed = startAgent({"--ignore-unsafe-cert"});
  EXPECT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 1)) << relaxed->output();
  EXPECT_TRUE(relaxed->WaitForOutput("Basic info uploaded successfully", kWait));
  stopAgent(*relaxed);
}

// A real forward proxy named by the environment carries the WebSocket
// (through CONNECT) and the POSTs.
TEST_F(AgentE2ETest, TrafficGoesThroughTheProxyFromTheEnvironment) {
  auto tinyproxy = FindProgram("tinyproxy");
  if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed (./dev.sh deps installs it)";
  TempDir dir;
  int port = testing::FreeLoopbackPort();
  testing::WriteFile(dir.file("tinyproxy.conf"),
                     "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\n"
                         "LogLevel Connect\n");
  testing::ChildProcess proxy;
  // -d keeps tinyproxy in the foreground, so the child process held here is the proxy itself.
  ASSERT_TRUE(proxy.Start({*tinyproxy, "-d", "-c", dir.file("tinyproxy.conf")},
                          dir.file("tinyproxy.log")));
  // The agent must not start before the proxy accepts connections, or its first requests would
  // fail.
  ASSERT_TRUE(testing::WaitForTCP(port, proxy)) << testing::ReadFile(dir.file("tinyproxy.log"));

  std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
  auto agent = startAgent({}, {"http_proxy=" + proxy_url, "no_proxy="});
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 1)) << agent->output();
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.basicInfo", 1));
  stopAgent(*agent);
  std::string log = testing::ReadFile(dir.file("tinyproxy.log"));
  // CONNECT in the proxy's log stands for the WebSocket tunnel. The POST is shown by the Via
  // header checked below, which a proxy adds to requests it forwards.
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  Message info = received(Endpoint::kRpcPost, "agent.basicInfo").front();
  EXPECT_NE(info.Header("via").find("tinyproxy"), std::string::npos) << agent->output() << log;
}

// With a custom name server the dashboard is reached by a name only that
// server knows.
TEST_F(AgentE2ETest, CustomDnsServerResolvesTheDashboardName) {
  testing::LocalDNSServer dns;
  // Start returns the reason for a failure, or an empty string on success.
  if (std::string why = dns.Start(); !why.empty()) GTEST_SKIP() << why;
  std::string endpoint = "http://" + std::string(testing::kTestDomain) + ":" +
                         std::to_string(server_->port());
  // Built by hand because startAgent would pass the dashboard's own endpoint, which needs no name
  // lookup.
  std::vector<std::string> argv = {VORLIX_AGENT_PATH, "-e", endpoint, "-t", token_,
                                   "--disable-auto-update", "-i", "1", "--custom-dns",
                                   dns.address()};
  // A proxy would look up the host name itself and bypass the custom server, so the proxy
  // variables are cleared.
  AgentProcess agent(argv, {"AGENT_CONFIG_FILE=", "http_proxy=", "HTTP_PROXY="});
  EXPECT_TRUE(agent.WaitForOutput("Using custom DNS server: " + dns.address(), kWait));
  EXPECT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 1)) << agent.output();
  EXPECT_TRUE(agent.WaitForOutput("Basic info uploaded successfully", kWait));
  stopAgent(agent);

  // (The fallback to the built-in public servers is tested on the resolver
  // with local stand-ins: from here it would send queries off this machine.)
}

TEST_F(AgentE2ETest, TheTokenNeverAppearsInTheOutput) {
  token_ = kSecretToken;  // unknown to the server: every exchange is refused
  auto agent = startAgent({"--max-retries", "0"});
  EXPECT_TRUE(agent->WaitForOutput("Error uploading basic info:", kWait)) << agent->output();
  // Reaching the pull shows that the refused token has been through the upload, the WebSocket
  // attempt and the fallback, each of which can print an error.
  EXPECT_TRUE(agent->WaitForOutput("Failed to POST v2 pull:", kWait)) << agent->output();
  stopAgent(*agent);

  // Nothing listens on this port: transport errors carry the URL too.
  auto unreachable = std::make_unique<AgentProcess>(
      std::vector<std::string>{VORLIX_AGENT_PATH, "-e", "http://127.0.0.1:1", "-t", kSecretToken,
                               "--disable-auto-update", "-r", "0", "-c", "1"},
      std::vector<std::string>{"AGENT_CONFIG_FILE="});
  EXPECT_TRUE(unreachable->WaitForOutput("Failed to POST v2 pull:", kWait));
  stopAgent(*unreachable);
  // Both agents have exited by now, so the text searched includes what they printed while shutting
  // down.
  for (const std::string& output : {agent->output(), unreachable->output()}) {
    EXPECT_EQ(output.find(kSecretToken), std::string::npos) << output;
  }
}

TEST_F(AgentE2ETest, MaxRetriesCountsAttemptsBeforeTheFallback) {
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(503)).ok());
  auto agent = startAgent({"--max-retries", "2"});
  ASSERT_TRUE(agent->WaitForOutput("Max retries reached.", kWait)) << agent->output();
  // The limit counts retries, not attempts: with 2, the first attempt and two retries give three
  // failures. The last retry is logged as attempt 2, and an attempt 3 never appears.
  EXPECT_EQ(agent->Count("Failed to connect to WebSocket: 503 Service Unavailable"), 3);
  EXPECT_EQ(agent->Count("Retrying websocket connection, attempt: 2"), 1);
  EXPECT_EQ(agent->Count("Retrying websocket connection, attempt: 3"), 0);
  stopAgent(*agent);

  // A negative limit skips the WebSocket attempt altogether, so the agent enters the fallback
  // without a single connection failure.
  auto none = startAgent({"--max-retries", "-1"});
  ASSERT_TRUE(none->WaitForOutput("Entering v2 POST fallback mode", kWait)) << none->output();
  EXPECT_EQ(none->Count("Failed to connect to WebSocket:"), 0);
  stopAgent(*none);
}

TEST_F(AgentE2ETest, StopsPromptlyWhileConnectionAttemptsFail) {
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(503)).ok());
  // The limit is far from used up when the signal arrives, so the agent is still in its retry loop
  // and has to leave it early to exit within kWait.
  auto agent = startAgent({"--max-retries", "100"});
  ASSERT_TRUE(agent->WaitForOutput("Retrying websocket connection, attempt: 1", kWait))
      << agent->output();
  stopAgent(*agent);
}

}  // namespace
}  // namespace vorlix
