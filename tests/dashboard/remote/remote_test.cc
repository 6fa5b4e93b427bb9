// The remote actions of the browser API, called through the router against
// the dashboard core on 127.0.0.1, a real store in a temporary directory and
// the real agent program: the test plays the browser.
#include "dashboard/app/remote/remote.h"
#include "dashboard/server/testing/test_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/unique_fd.h"
#include "net/dns/helper_process.h"
#include "testing/agent_process.h"

namespace vorlix::dashboard::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::TempDir;

// Plays an operator's browser against the remote-action routes and checks the replies, the audit
// log and the effect on files, shells and probes run by a real agent process. Plain requests go
// through Call, which finds the route and runs its handler on the calling thread; terminal sockets
// go through Open, with a FakeSink collecting what the browser would receive. Agent messages
// travel from the test server over the bus to the remote actions, and tests put forged ones on the
// same bus. SetUp starts no agent, so a test that needs one calls StartAgent first.
constexpr auto kWait = 60s;
// 4,194,304 bytes. It must equal the chunk size the server announces, which the upload test
// asserts before it relies on it.
constexpr int64_t kChunk = 4 << 20;

// A fixed seed gives the same bytes on each run. Random content makes a swapped or misplaced chunk
// show up as a difference, which a repeated byte would hide.
std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A file that cannot be opened also reads as an empty string, so a caller expecting an empty file
// must check that it exists as well.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Polls every 20 ms. The condition is tried before the deadline is looked at, so it runs at least
// once, even with a timeout of zero.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The browser's end of a terminal socket.
class FakeSink : public web::SocketSink {
 public:
  // Terminal output comes as binary frames. Text frames are left out of output_, so control
  // messages cannot satisfy a wait for shell output.
  void Send(std::string data, bool binary) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (binary) output_ += data;
    ++frames_;
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Searches everything received so far, so text that arrived before the call counts, and a match
  // may be spread over several frames.
  bool WaitForOutput(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return output_.find(text) != std::string::npos; });
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return closed_; });
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  // Guards the fields below, because the handler may call the sink from another thread than the
  // one the test waits on.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  int frames_ = 0;
  bool closed_ = false;
};

// body stays null unless the response is non-empty JSON; raw keeps the response as the handler
// made it, for checks on headers and bytes.
struct Reply {
  int status = 0;
  json body;
  web::Response raw;
};

class RemoteActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.threads = 8;
    options.pull_hold = 2000ms;
    // Connects the server to the bus, so that what an agent sends reaches the remote actions. bus_
    // is declared before server_ and so outlives it.
    options.on_message = [this](const Message& m) { bus_.Publish(m); };
    server_ = std::make_unique<TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    Result<std::unique_ptr<store::Store>> opened = store::Store::Open(data_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
    Result<HostInfo> host = server_->AddHostInfo("remote-test");
    ASSERT_TRUE(host.ok());
    host_ = *host;
    // The same host has to be known twice: to the server, which issued its uuid and token, and to
    // the store, which gets a digest in place of the token.
    store::HostRow row;
    row.uuid = host_.uuid;
    row.name = host_.name;
    row.token_digest = SecretDigest(host_.token);
    row.created_at = 1;
    ASSERT_TRUE(store_->AddHost(row).ok());
    remote_ = std::make_unique<RemoteActions>(Deps{*server_, *store_, bus_});
    remote_->Register(router_);
    ASSERT_TRUE(remote_->Start().ok());
  }

  void TearDown() override {
    // The remote actions stop first, while the server they work through is still up. One test has
    // already called Stop by then, so a repeated call must do no harm.
    remote_->Stop();
    server_->Stop();
  }

  // HOME names no passwd line, so a terminal's shell reads no start-up
  // file of whoever runs the tests.
  void StartAgent() {
    agent_ = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), host_.token),
        testing::CleanAgentEnv({"HOME=" + home_.path()}));
    ASSERT_TRUE(agent_->started());
    // Starting the process is not enough: the agent must have its connection before a test sends
    // it work.
    ASSERT_TRUE(agent_->WaitForOutput("WebSocket connected using v2 protocol", kWait))
        << agent_->output();
  }

  // A target that cannot be parsed fails the test, but the request is still returned, with parsed
  // left at its default. The fixed peer address is the one Audited expects to find.
  web::Request MakeRequest(const std::string& method, const std::string& target,
                           std::string body, Headers headers) {
    web::Request request;
    request.method = method;
    request.target = target;
    Result<Target> parsed = ParseTarget(target);
    EXPECT_TRUE(parsed.ok()) << target;
    if (parsed.ok()) request.parsed = *parsed;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.peer = "127.0.0.1:40000";
    return request;
  }

  Reply Call(const std::string& method, const std::string& target, std::string body = {},
             Headers headers = {}) {
    web::Request request = MakeRequest(method, target, std::move(body), std::move(headers));
    // The last argument chooses between plain routes (false) and socket routes (true).
    web::Router::Match match = router_.Find(method, request.parsed.path, false);
    // A path that exists under another method gives 405, an unknown path 404. The body is then a
    // bare string rather than an object, so a missing route cannot pass for a handler's own error
    // reply.
    if (match.route == nullptr) return {match.path_known ? 405 : 404, json("no route"), {}};
    // Stands for a logged-in operator; the audit checks look for this name.
    web::Context context{"alice", match.params};
    Reply reply;
    reply.raw = (*match.route)(request, context);
    reply.status = reply.raw.status;
    // Parsing runs without exceptions: a malformed body becomes a discarded value, and the test
    // fails on its own checks instead of ending in a throw.
    if (reply.raw.content_type == "application/json" && !reply.raw.body.empty()) {
      reply.body = json::parse(reply.raw.body, nullptr, false);
    }
    return reply;
  }

  Reply CallJson(const std::string& method, const std::string& target, const json& body) {
    return Call(method, target, body.dump());
  }

  // Gives either the refusal as an ordinary response or the handler through which the test sends
  // the browser's frames.
  std::variant<web::Response, std::shared_ptr<web::SocketHandler>> Open(
      const std::string& target, std::shared_ptr<FakeSink> sink) {
    web::Request request = MakeRequest("GET", target, {}, {});
    web::Router::Match match = router_.Find("GET", request.parsed.path, true);
    if (match.socket == nullptr) return web::Response::Fail(404, "no route");
    web::Context context{"alice", match.params};
    return (*match.socket)(request, context, std::move(sink));
  }

  // For targets that must open. A refusal is reported with its status and body, and the null
  // result leaves it to the caller to stop.
  std::shared_ptr<web::SocketHandler> OpenOk(const std::string& target,
                                             std::shared_ptr<FakeSink> sink) {
    auto opened = Open(target, std::move(sink));
    if (auto* response = std::get_if<web::Response>(&opened)) {
      ADD_FAILURE() << target << ": " << response->status << " " << response->body;
      return nullptr;
    }
    return std::get<std::shared_ptr<web::SocketHandler>>(opened);
  }

  // Expects 200 even when the operation fails on the agent, since that outcome is reported in the
  // body's ok and error fields.
  json FileOp(const std::string& op, const json& args) {
    Reply reply = CallJson("POST", hostPath("/files"), {{"op", op}, {"args", args}});
    EXPECT_EQ(reply.status, 200) << op << " " << reply.raw.body;
    return reply.body;
  }

  std::vector<store::AuditEntry> Audit() {
    Result<std::vector<store::AuditEntry>> entries = store_->Audit(1000);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::vector<store::AuditEntry>{};
  }

  // Looks for the detail as a substring. On the first match it also checks who acted and from
  // where, so a right entry under the wrong operator still fails the test.
  bool Audited(const std::string& action, const std::string& detail) {
    for (const auto& entry : Audit()) {
      if (entry.action == action && entry.detail.find(detail) != std::string::npos) {
        EXPECT_EQ(entry.operator_name, "alice");
        EXPECT_EQ(entry.peer, "127.0.0.1:40000");
        return true;
      }
    }
    return false;
  }

  std::string hostPath(const std::string& rest) { return "/api/web/hosts/" + host_.uuid + rest; }

  // Members are destroyed in reverse order: the agent process goes first, then the remote actions,
  // and the store, server and bus they use after that.
  MessageBus bus_;
  TempDir data_;
  TempDir home_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<store::Store> store_;
  HostInfo host_;
  web::Router router_;
  std::unique_ptr<RemoteActions> remote_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(RemoteActionsTest, ExecStoresOutputAndExitCodeAndWakesTheWaiter) {
  StartAgent();
  // Writes to both streams and exits non-zero, so a result that dropped one stream or assumed
  // success would be noticed. "out\n" and "err\n" with a line feed between them give the empty
  // line expected below.
  const std::string command = "echo out; echo err >&2; exit 3";
  Reply posted = CallJson("POST", hostPath("/exec"), {{"command", command}});
  ASSERT_EQ(posted.status, 200) << posted.raw.body;
  const std::string id = posted.body["task_id"];

  // With wait the request is held until the result is in, so a single call must already show the
  // finished task.
  Reply task = Call("GET", "/api/web/tasks/" + id + "?wait=30");
  ASSERT_EQ(task.status, 200);
  EXPECT_EQ(task.body["finished"], true) << task.body.dump();
  EXPECT_EQ(task.body["output"], "out\n\nerr\n");  // the streams joined by a line feed
  EXPECT_EQ(task.body["exit_code"], 3);
  EXPECT_EQ(task.body["command"], command);
  EXPECT_EQ(task.body["operator"], "alice");
  EXPECT_EQ(task.body["host"], host_.uuid);

  Reply list = Call("GET", hostPath("/tasks"));
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["task_id"], id);
  EXPECT_TRUE(Audited("exec", command));

  // Another host cannot finish this host's task.
  Reply pending = CallJson("POST", hostPath("/exec"), {{"command", "sleep 30"}});
  ASSERT_EQ(pending.status, 200);
  const std::string pending_id = pending.body["task_id"];
  // Task id and method are right and just the host differs, so the host check alone must reject
  // it. It is put on the bus directly, as if the server had taken it from an agent.
  Message forged;
  forged.endpoint = Endpoint::kRpcPost;
  forged.host_uuid = "some-other-host";
  forged.method = "agent.taskResult";
  forged.body = json{{"jsonrpc", "2.0"},
                     {"method", "agent.taskResult"},
                     {"params", {{"task_id", pending_id}, {"result", "forged"}, {"exit_code", 0}}}}
                    .dump();
  bus_.Publish(forged);
  // The sleep outlasts this one-second wait, so a finished task here could only come from the
  // forged result.
  Reply still = Call("GET", "/api/web/tasks/" + pending_id + "?wait=1");
  EXPECT_EQ(still.body["finished"], false) << still.body.dump();
  EXPECT_EQ(still.body["exit_code"], nullptr);
}

TEST_F(RemoteActionsTest, RoutesRefuseBadInputAndUnknownThings) {
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
  };
  const std::string unknown = "/api/web/hosts/no-such-host";
  // No agent runs in this test, so the refusals must come from the routes themselves. The statuses
  // also fix the order of checks: a wait of -1 on an unknown task gives 400, not 404, so the query
  // is examined before the task is looked up. Names such as "List" and "ICMP" show that matching
  // is case-sensitive.
  const std::vector<Case> cases = {
      {"exec on an unknown host", "POST", unknown + "/exec", R"({"command":"true"})", 404},
      {"exec without a command", "POST", hostPath("/exec"), R"({"command":"  \n"})", 400},
      {"exec with a number", "POST", hostPath("/exec"), R"({"command":5})", 400},
      {"exec body not JSON", "POST", hostPath("/exec"), "command=true", 400},
      {"exec body nested deep", "POST", hostPath("/exec"), std::string(100, '[') , 400},
      {"unknown task", "GET", "/api/web/tasks/nope", "", 404},
      {"wait not a number", "GET", "/api/web/tasks/nope?wait=-1", "", 400},
      {"file op outside the list", "POST", hostPath("/files"), R"({"op":"upload_commit"})", 400},
      {"file op in other case", "POST", hostPath("/files"), R"({"op":"List"})", 400},
      {"file args not an object", "POST", hostPath("/files"), R"({"op":"list","args":[1]})", 400},
      {"files on an unknown host", "POST", unknown + "/files", R"({"op":"list"})", 404},
      {"upload without a path", "POST", hostPath("/uploads"), R"({"path":"","size":1})", 400},
      {"upload with a negative size", "POST", hostPath("/uploads"), R"({"path":"/x","size":-1})",
       400},
      {"upload with a NUL in the path", "POST", hostPath("/uploads"),
       R"({"path":"/x\u0000y","size":1})", 400},
      {"chunk of an unknown upload", "PUT", "/api/web/uploads/nope?offset=0", "x", 404},
      {"commit of an unknown upload", "POST", "/api/web/uploads/nope/commit", "", 404},
      {"download without a path", "GET", hostPath("/download"), "", 400},
      {"download of a path that is not UTF-8", "GET", hostPath("/download?path=%FF"), "", 400},
      {"terminal on an unknown host", "POST", unknown + "/terminals", "", 404},
      {"ping type outside the list", "POST", "/api/web/ping-tasks",
       R"({"name":"n","type":"udp","target":"x","interval":60})", 400},
      {"ping type in other case", "POST", "/api/web/ping-tasks",
       R"({"name":"n","type":"ICMP","target":"x","interval":60})", 400},
      {"ping interval too short", "POST", "/api/web/ping-tasks",
       R"({"name":"n","type":"tcp","target":"x","interval":1})", 400},
      {"ping target with a blank", "POST", "/api/web/ping-tasks",
       R"({"name":"n","type":"tcp","target":"a b","interval":60})", 400},
      {"ping for an unknown host", "POST", "/api/web/ping-tasks",
       R"({"name":"n","type":"tcp","target":"x","interval":60,"hosts":["nope"]})", 400},
      {"remove an unknown ping task", "DELETE", "/api/web/ping-tasks/99", "", 404},
      {"ping results without a task", "GET", hostPath("/ping"), "", 400},
  };
  for (const Case& c : cases) {
    Reply reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.raw.body;
    // A refusal must carry a JSON object with an error, not just the right status.
    EXPECT_TRUE(reply.body.is_object() && reply.body.contains("error")) << c.what;
  }
  // Nothing was done, so nothing was audited.
  for (const auto& entry : Audit()) ADD_FAILURE() << entry.action << " " << entry.detail;

  // Socket routes: unknown id, a known id under another host.
  Reply created = Call("POST", hostPath("/terminals"));
  // Creating a terminal succeeds with no agent connected; this yields a real id for the refusals
  // below.
  ASSERT_EQ(created.status, 200);
  const std::string id = created.body["id"];
  auto sink = std::make_shared<FakeSink>();
  // The third target leaves the host out altogether: a valid id alone must not open the terminal.
  for (const std::string& target :
       {"/api/web/terminals/nope?host=" + host_.uuid, "/api/web/terminals/" + id + "?host=other",
        "/api/web/terminals/" + id}) {
    auto opened = Open(target, sink);
    ASSERT_TRUE(std::holds_alternative<web::Response>(opened)) << target;
    EXPECT_GE(std::get<web::Response>(opened).status, 400) << target;
  }
}

TEST_F(RemoteActionsTest, TerminalRelaysBothWaysAndReattachesAfterABrowserDrop) {
  StartAgent();
  Reply created = Call("POST", hostPath("/terminals"));
  ASSERT_EQ(created.status, 200) << created.raw.body;
  const std::string id = created.body["id"];
  const std::string target = "/api/web/terminals/" + id + "?host=" + host_.uuid;
  EXPECT_TRUE(Audited("terminal.open", id));

  auto first = std::make_shared<FakeSink>();
  std::shared_ptr<web::SocketHandler> browser = OpenOk(target, first);
  ASSERT_TRUE(browser);
  // A terminal echoes what is typed, so the awaited text must be something the shell has to
  // compute: the input holds ready-$((6*7)), and ready-42 appears only once it has run. The
  // variable is set to 1234 to recognise this shell later.
  browser->OnMessage("VORLIX_MARK=$((1000+234)); echo ready-$((6*7))\n", false);
  ASSERT_TRUE(first->WaitForOutput("ready-42")) << first->output() << agent_->output();
  // A text frame with a JSON object is a control message, while other text is typed input. stty
  // prints rows before columns, hence "30 100".
  browser->OnMessage(R"({"type":"resize","cols":100,"rows":30})", false);
  browser->OnMessage("stty size\n", false);
  EXPECT_TRUE(first->WaitForOutput("30 100")) << first->output();

  // The browser goes away: the shell stays, and a new socket with the same
  // id finds it again.
  browser->OnClose();
  // The count falls to zero while the shell lives on, so it stands for attached connections, not
  // shells. Waiting for it lets the old attachment end before the new socket opens.
  ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().terminals_open == 0; }, kWait));
  auto second = std::make_shared<FakeSink>();
  browser = OpenOk(target, second);
  ASSERT_TRUE(browser);
  // Sent as a binary frame this time, which must reach the shell as well. Seeing 1234 proves it is
  // the same shell, since a new one would not have the variable.
  browser->OnMessage(std::string("echo mark=$VORLIX_MARK\n"), true);
  EXPECT_TRUE(second->WaitForOutput("mark=1234")) << second->output() << agent_->output();
  EXPECT_FALSE(first->closed());

  // A second browser socket for the id displaces the first.
  auto third = std::make_shared<FakeSink>();
  std::shared_ptr<web::SocketHandler> newest = OpenOk(target, third);
  ASSERT_TRUE(newest);
  // Read without waiting: the older sink must be closed by the time the newer socket has opened.
  EXPECT_TRUE(second->closed());
  browser->OnMessage("echo stale-input\n", false);  // from the displaced socket: dropped
  newest->OnMessage("echo $((2+3))x\n", false);
  EXPECT_TRUE(third->WaitForOutput("5x")) << third->output();
  // The stale line was sent before the one that printed 5x, so by now it would have had time to
  // show up if it had been passed on.
  EXPECT_EQ(third->output().find("stale-input"), std::string::npos);

  // Only an explicit close ends the shell; the agent's side closing closes
  // the browser's, and the id is gone.
  newest->OnMessage(R"({"type":"close"})", false);
  EXPECT_TRUE(third->WaitClosed());
  EXPECT_TRUE(server_->WaitFor([&] { return server_->stats().terminals_open == 0; }, kWait));
  // The id must have been dropped together with the shell, so a late browser gets 404 instead of a
  // fresh shell under the old id.
  auto late = Open(target, std::make_shared<FakeSink>());
  ASSERT_TRUE(std::holds_alternative<web::Response>(late));
  EXPECT_EQ(std::get<web::Response>(late).status, 404);
  EXPECT_TRUE(Audited("terminal.attach", id));
}

TEST_F(RemoteActionsTest, FileOperationsRelayTheAgentsResult) {
  StartAgent();
  // The agent runs on the same machine, so the test can prepare and inspect its files directly.
  TempDir dir;
  testing::WriteFile(dir.file("a.txt"), "hello");
  const std::string sub = dir.file("sub");

  // The one reply whose whole envelope is checked: ok, op, data, error, uuid and a request id. On
  // success error is null; on failure, further down, data is.
  json made = FileOp("mkdir", {{"path", sub}});
  EXPECT_EQ(made["ok"], true) << made.dump();
  EXPECT_EQ(made["op"], "mkdir");
  EXPECT_EQ(made["data"], json({{"created", true}}));
  EXPECT_EQ(made["error"], nullptr);
  EXPECT_EQ(made["uuid"], host_.uuid);
  EXPECT_FALSE(made["request_id"].get<std::string>().empty());

  json listed = FileOp("list", {{"path", dir.path()}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["data"].size(), 2u);
  // The directory comes first although a.txt sorts before sub, so directories are listed ahead of
  // files.
  EXPECT_EQ(listed["data"][0]["name"], "sub");
  EXPECT_EQ(listed["data"][1]["name"], "a.txt");

  json stat = FileOp("stat", {{"path", dir.file("a.txt")}});
  EXPECT_EQ(stat["data"]["size"], 5) << stat.dump();

  json deleted = FileOp("delete", {{"path", sub}});
  EXPECT_EQ(deleted["data"], json({{"deleted", true}}));
  EXPECT_FALSE(exists(sub));

  // A failure on the agent is still a 200 with its error.
  json missing = FileOp("stat", {{"path", sub}});
  EXPECT_EQ(missing["ok"], false);
  // sub was deleted just above. The message names the operation and the path before the system's
  // reason, whose wording is left open.
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("stat " + sub + ": "))
      << missing.dump();
  EXPECT_EQ(missing["data"], nullptr);

  EXPECT_TRUE(Audited("file.mkdir", sub));
  EXPECT_TRUE(Audited("file.delete", sub));
  // Listing is audited too, although it changes nothing.
  EXPECT_TRUE(Audited("file.list", dir.path()));
}

TEST_F(RemoteActionsTest, UploadInChunksArrivesWholeAndDownloadsBackWithRanges) {
  StartAgent();
  TempDir dir;
  const std::string target = dir.file("big.bin");
  // Not a multiple of the chunk size: four full chunks make 16,777,216 bytes, and a fifth carries
  // the remaining 3,222,784.
  const std::string data = pattern(20'000'000, 7);

  Reply started = CallJson("POST", hostPath("/uploads"),
                           {{"path", target}, {"size", data.size()}, {"overwrite", false}});
  ASSERT_EQ(started.status, 200) << started.raw.body;
  ASSERT_EQ(started.body["chunk_size"], kChunk);
  const std::string upload = started.body["upload_id"];
  const std::string base = "/api/web/uploads/" + upload;

  // Chunks that do not fit the upload are refused before the agent sees them.
  EXPECT_EQ(Call("PUT", base + "?offset=1", std::string(kChunk, 'x')).status, 400);
  // A chunk other than the last must be full, and an offset must be a multiple of the chunk size
  // and lie within the file. Here 5 bytes are too few at offset 0, while 5 * kChunk is 20,971,520,
  // past the 20,000,000 announced.
  EXPECT_EQ(Call("PUT", base + "?offset=0", "short").status, 400);
  EXPECT_EQ(Call("PUT", base + "?offset=" + std::to_string(5 * kChunk), "x").status, 400);

  int64_t received = 0;
  for (int64_t offset = 0; offset < static_cast<int64_t>(data.size()); offset += kChunk) {
    Reply put = Call("PUT", base + "?offset=" + std::to_string(offset),
                     data.substr(static_cast<size_t>(offset), static_cast<size_t>(kChunk)));
    ASSERT_EQ(put.status, 200) << put.raw.body;
    received = put.body["received"];
    // The total grows by whole chunks and is cut at the file size: 4,194,304 after the first put,
    // 20,000,000 after the fifth.
    EXPECT_EQ(received, std::min<int64_t>(offset + kChunk, data.size()));
  }
  // The same chunk again overwrites it and counts once.
  Reply again = Call("PUT", base + "?offset=0", data.substr(0, kChunk));
  // received counts distinct chunks, not bytes sent, so a browser may repeat a put whose answer it
  // lost.
  EXPECT_EQ(again.body["received"], received);

  Reply committed = Call("POST", base + "/commit");
  ASSERT_EQ(committed.status, 200) << committed.raw.body;
  EXPECT_EQ(committed.body["ok"], true) << committed.body.dump();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MB of random bytes.
  EXPECT_TRUE(readAll(target) == data) << "uploaded bytes differ";
  // The data is gathered in a hidden file beside the target, named after the upload id, and a
  // commit must leave none of it behind.
  EXPECT_FALSE(exists(dir.file(".big.bin.vorlix-upload-" + upload + ".part")));
  EXPECT_EQ(Call("POST", base + "/commit").status, 404);  // done with
  EXPECT_TRUE(Audited("upload", target));

  // Not over an existing file unless asked to.
  EXPECT_EQ(CallJson("POST", hostPath("/uploads"), {{"path", target}, {"size", 1}}).status, 409);

  const std::string download = hostPath("/download?path=" + target);
  Reply whole = Call("GET", download);
  ASSERT_EQ(whole.status, 200) << whole.raw.body.substr(0, 200);
  EXPECT_TRUE(whole.raw.body == data) << "downloaded bytes differ";
  EXPECT_EQ(whole.raw.content_type, "application/octet-stream");
  // The name is sent twice, as a plain quoted string and in the UTF-8 form. The comparison covers
  // the full header list, so an added or reordered header fails here.
  Headers expected = {{"Content-Disposition",
                       "attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin"},
                      {"Accept-Ranges", "bytes"}};
  EXPECT_EQ(whole.raw.headers, expected);

  struct RangeCase {
    std::string header;
    int status;
    // Both ends are inclusive, as in the header itself; the 416 cases carry 0 and -1, which are
    // not used.
    int64_t first, last;  // of the expected bytes
  };
  const int64_t size = static_cast<int64_t>(data.size());
  // A range the server does not serve, such as a list or another unit, yields the whole file with
  // 200, while one that selects no byte yields 416. "bytes=-100" means the last 100 bytes,
  // 19,999,900 to 19,999,999, and "bytes=20000000-" starts one past the last byte.
  const std::vector<RangeCase> ranges = {
      {"bytes=1000-1999999", 206, 1000, 1999999},
      {"bytes=19999000-", 206, 19999000, size - 1},
      {"bytes=-100", 206, size - 100, size - 1},
      {"bytes=5-99999999999", 206, 5, size - 1},  // the end is cut to the file's
      {"bytes=0-0", 206, 0, 0},
      {"bytes=1-2,5-6", 200, 0, size - 1},  // lists are not served as parts
      {"items=1-2", 200, 0, size - 1},
      {"bytes=20000000-", 416, 0, -1},
      {"bytes=-0", 416, 0, -1},
  };
  for (const RangeCase& r : ranges) {
    Reply part = Call("GET", download, {}, {{"range", r.header}});
    ASSERT_EQ(part.status, r.status) << r.header << ": " << part.raw.body.substr(0, 200);
    std::map<std::string, std::string> headers(part.raw.headers.begin(), part.raw.headers.end());
    if (r.status == 416) {
      EXPECT_EQ(headers["Content-Range"], "bytes */20000000") << r.header;
      continue;
    }
    // Inclusive ends need the extra 1: 1000 to 1999999 is 1,999,000 bytes.
    EXPECT_TRUE(part.raw.body == data.substr(r.first, r.last - r.first + 1)) << r.header;
    if (r.status == 206) {
      EXPECT_EQ(headers["Content-Range"], "bytes " + std::to_string(r.first) + "-" +
                                              std::to_string(r.last) + "/20000000")
          << r.header;
    }
  }
  EXPECT_TRUE(Audited("download", target));

  // A directory exists but cannot be downloaded, so it is a bad request; a missing path is 404 and
  // passes on the agent's stat error.
  EXPECT_EQ(Call("GET", hostPath("/download?path=" + dir.path())).status, 400);
  Reply gone = Call("GET", hostPath("/download?path=" + dir.file("nope")));
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body["error"].get<std::string>().starts_with("stat ")) << gone.raw.body;
}

TEST_F(RemoteActionsTest, CancelRemovesThePartFileAndEmptyUploadsCommit) {
  StartAgent();
  TempDir dir;
  const std::string target = dir.file("cancel.bin");
  Reply started = CallJson("POST", hostPath("/uploads"), {{"path", target}, {"size", 10}});
  ASSERT_EQ(started.status, 200) << started.raw.body;
  const std::string upload = started.body["upload_id"];
  // Ten bytes are accepted although they are far below the chunk size, because this first chunk is
  // also the last.
  ASSERT_EQ(Call("PUT", "/api/web/uploads/" + upload + "?offset=0", "0123456789").status, 200);
  const std::string part = dir.file(".cancel.bin.vorlix-upload-" + upload + ".part");
  // Shows that the part file was there under this name; without this, its absence after the cancel
  // would prove nothing.
  EXPECT_TRUE(exists(part));
  Reply cancelled = Call("DELETE", "/api/web/uploads/" + upload);
  EXPECT_EQ(cancelled.status, 204) << cancelled.raw.body;
  EXPECT_FALSE(exists(part));
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(Call("PUT", "/api/web/uploads/" + upload + "?offset=0", "0123456789").status, 404);
  EXPECT_TRUE(Audited("upload.cancel", target));

  // An upload of size 0 has no chunk to send, so the commit must create the file with no put
  // before it.
  const std::string empty = dir.file("empty.bin");
  Reply zero = CallJson("POST", hostPath("/uploads"), {{"path", empty}, {"size", 0}});
  ASSERT_EQ(zero.status, 200);
  Reply done = Call("POST", "/api/web/uploads/" + zero.body["upload_id"].get<std::string>() +
                                "/commit");
  EXPECT_EQ(done.body["ok"], true) << done.raw.body;
  EXPECT_TRUE(exists(empty));
  EXPECT_EQ(readAll(empty), "");
  EXPECT_EQ(Call("GET", hostPath("/download?path=" + empty)).raw.body, "");
}

// A TCP listener on 127.0.0.1 for the probes to reach.
class Listener {
 public:
  // Binds to port 0 and reads the chosen port back. If one of the three calls fails, port_ stays
  // 0, which the test checks. Connections are not accepted here: the kernel completes the
  // handshake from the backlog, which is enough for a TCP probe.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(fd_.get(), 16) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

TEST_F(RemoteActionsTest, PingTasksAreScheduledAndTheirResultsStored) {
  StartAgent();
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());
  // The host is listed twice on purpose; the reply below must name it once. An interval of 5
  // seconds lets a second round arrive well within kWait.
  Reply created = CallJson("POST", "/api/web/ping-tasks",
                           {{"name", "local"},
                            {"type", "tcp"},
                            {"target", target},
                            {"interval", 5},
                            {"hosts", {host_.uuid, host_.uuid}}});
  ASSERT_EQ(created.status, 200) << created.raw.body;
  const int64_t id = created.body["id"];
  EXPECT_EQ(created.body, json({{"id", id},
                                {"name", "local"},
                                {"type", "tcp"},
                                {"target", target},
                                {"interval", 5},
                                {"hosts", {host_.uuid}}}));
  Reply listed = Call("GET", "/api/web/ping-tasks");
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0], created.body);

  const std::string results = hostPath("/ping?task=" + std::to_string(id));
  json points;
  ASSERT_TRUE(eventually([&] {
    points = Call("GET", results).body;
    return points.size() >= 2;  // the first round at once, the next one interval later
  })) << points.dump() << agent_->output();
  for (const json& point : points) {
    EXPECT_GE(point["value"].get<int64_t>(), 0) << points.dump();
    EXPECT_GT(point["time"].get<int64_t>(), 0);
  }
  // The window from 0 to 1 ends long before the stored times, so an empty answer shows that the
  // limits are applied.
  EXPECT_TRUE(Call("GET", results + "&from=0&to=1").body.empty());

  // A result for another host's task, or for no task, is not stored.
  Message forged;
  forged.endpoint = Endpoint::kRpcWebSocket;
  forged.host_uuid = "some-other-host";
  forged.method = "agent.pingResult";
  forged.body = json{{"jsonrpc", "2.0"},
                     {"method", "agent.pingResult"},
                     {"params", {{"task_id", id}, {"ping_type", "tcp"}, {"value", 1}}}}
                    .dump();
  bus_.Publish(forged);
  // Asks the store directly, because the other host has no row and the route would refuse it
  // before looking for results.
  Result<std::vector<store::PingResult>> other =
      store_->PingResults(id, "some-other-host", 0, INT64_MAX);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());

  EXPECT_EQ(Call("DELETE", "/api/web/ping-tasks/" + std::to_string(id)).status, 204);
  // The second delete finds nothing, which shows that the first removed the task rather than just
  // hiding it from the list.
  EXPECT_EQ(Call("DELETE", "/api/web/ping-tasks/" + std::to_string(id)).status, 404);
  EXPECT_TRUE(Call("GET", "/api/web/ping-tasks").body.empty());
  EXPECT_TRUE(Audited("ping_task.add", target));
  EXPECT_TRUE(Audited("ping_task.remove", std::to_string(id)));
}

TEST_F(RemoteActionsTest, StopEndsWaitsAndLaterCallsAreRefused) {
  // No agent: the file operation would wait its full minute.
  std::thread waiter([&] {
    Reply reply = CallJson("POST", hostPath("/files"), {{"op", "list"}});
    EXPECT_EQ(reply.status, 503) << reply.raw.body;
  });
  // The queued event shows that the file operation has been sent and its caller is waiting.
  // Stopping earlier could refuse the call at the door and leave the wake-up untested.
  ASSERT_TRUE(eventually([&] { return server_->PendingEvents(host_.token).size() == 1; }));
  remote_->Stop();
  // Returns only if Stop released the waiting call, which then reports 503.
  waiter.join();
  // Even a plain listing is refused once stopped.
  EXPECT_EQ(Call("GET", "/api/web/ping-tasks").status, 503);
  remote_->Stop();  // again: nothing happens
}

}  // namespace
}  // namespace vorlix::dashboard::remote
