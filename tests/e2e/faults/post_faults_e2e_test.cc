// Faults on the HTTP side of the link: a WebSocket refused until the agent
// falls back to POST, replies to its pulls and reports that are slow, not
// JSON, truncated gzip or a storm of 503s, and file results whose delivery
// meets such replies. The agent must live through all of it, run every event
// exactly once, and deliver file results on the specified schedule.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "link/rpc/gzip.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using dashboard::PostReply;
using dashboard::WebSocketUpgrade;
using nlohmann::json;
using testing::AgentProcess;

constexpr auto kWait = 30s;

class PostFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::ServerOptions options;
    options.pull_hold = 1000ms;
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    token_ = server_->AddHost("post-faults");
  }

  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> extra) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), token_, extra),
        testing::CleanAgentEnv());
    EXPECT_TRUE(agent->started());
    return agent;
  }

  size_t count(std::string_view method, const std::string& needle = "") const {
    size_t n = 0;
    for (const Message& m : server_->Received()) {
      n += m.method == method && m.body.find(needle) != std::string::npos;
    }
    return n;
  }

  void queueTask(const std::string& id) {
    ASSERT_TRUE(server_
                    ->QueueEvent(token_, "agent.exec",
                                 json({{"task_id", id}, {"command", "echo " + id}}).dump())
                    .ok());
  }

  // Each task ran once on the host and came back once.
  void expectRanOnce(AgentProcess& agent, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const std::string result = "\"task_id\":\"" + id + "\"";
      ASSERT_TRUE(server_->WaitFor([&] { return count("agent.taskResult", result) >= 1; }, kWait))
          << id << "\n"
          << agent.output();
    }
    for (const std::string& id : ids) {
      EXPECT_EQ(count("agent.taskResult", "\"task_id\":\"" + id + "\""), 1u) << id;
      EXPECT_EQ(agent.Count("Executing task " + id + " with command"), 1) << id;
    }
  }

  static void stop(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
  }

  std::unique_ptr<dashboard::TestServer> server_;
  std::string token_;
};

TEST_F(PostFaultsTest, EventsTakenByPostRunOnceAndAreAcknowledged) {
  ASSERT_TRUE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Refuse(503)).ok());
  auto agent = startAgent({"--max-retries", "0", "--reconnect-interval", "2"});
  ASSERT_TRUE(agent->WaitForOutput("Entering v2 POST fallback mode", kWait)) << agent->output();
  ASSERT_TRUE(server_->WaitFor([&] { return count("agent.report") >= 1; }, kWait));

  // Pulls and reports both carry every pending event until it is
  // acknowledged, so most arrive twice.
  std::vector<std::string> posted;
  for (int i = 0; i < 6; ++i) {
    posted.push_back("post-" + std::to_string(i));
    queueTask(posted.back());
  }
  ASSERT_NO_FATAL_FAILURE(expectRanOnce(*agent, posted));
  EXPECT_TRUE(server_->WaitFor([&] { return server_->PendingEvents(token_).empty(); }, kWait))
      << agent->output();

  // Events queued as the WebSocket comes back take either road, once.
  std::vector<std::string> racing;
  for (int i = 0; i < 4; ++i) {
    racing.push_back("race-" + std::to_string(i));
    queueTask(racing.back());
  }
  ASSERT_TRUE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Accept()).ok());
  ASSERT_TRUE(agent->WaitForOutput("WebSocket recovered from POST fallback", kWait))
      << agent->output();
  ASSERT_NO_FATAL_FAILURE(expectRanOnce(*agent, racing));
  std::vector<std::string> pushed = {"ws-0", "ws-1"};
  for (const std::string& id : pushed) queueTask(id);
  ASSERT_NO_FATAL_FAILURE(expectRanOnce(*agent, pushed));
  ASSERT_NO_FATAL_FAILURE(expectRanOnce(*agent, posted));
  stop(*agent);
}

// The times at which the dashboard answered pulls with a scripted fault,
// shared with the server's threads.
struct FaultedPulls {
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> times;  // guarded by mu

  dashboard::PostRule Rule(PostReply reply, std::shared_ptr<FaultedPulls> self) {
    return [reply, self](const Message& m) -> std::optional<PostReply> {
      if (m.method == "agent.pull") {
        std::lock_guard<std::mutex> lock(self->mu);
        self->times.push_back(m.time);
        return reply;
      }
      if (m.method == "agent.report") return reply;
      return std::nullopt;
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return times.size();
  }
  // A pull that met a fault is followed by a pause before the next one:
  // the sleep never ends early, so this is a lower bound under any load.
  void expectPaused(const char* what, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], pause - 50ms) << what << ": pull " << i + 1;
    }
    times.clear();
  }
};

// Pulls and reports in the fallback get one bad reply after another; the
// agent logs each, keeps going without hammering the dashboard, and once the
// dashboard is sane again takes and acknowledges events as before.
TEST_F(PostFaultsTest, BadRepliesToPullsAndReportsAreLivedThrough) {
  Result<std::string> gzipped =
      rpc::GzipBytes(R"({"jsonrpc":"2.0","id":"x","result":{"events":[]}})");
  ASSERT_TRUE(gzipped.ok());
  const std::string truncated_gzip = gzipped->substr(0, gzipped->size() / 2);
  struct Fault {
    const char* what;
    PostReply reply;
    const char* logged;  // part of the agent's error text
  };
  const std::vector<Fault> faults = {
      {"not json", {200, "<html>busy</html>", 0ms, "text/html"}, "invalid v2 JSON-RPC response: "},
      {"truncated gzip",
       {200, truncated_gzip, 0ms, "application/json"},
       "invalid v2 JSON-RPC response: "},
      {"empty", {200, "", 0ms}, "invalid v2 JSON-RPC response: "},
      {"503", {503, "overloaded\n", 0ms, "text/plain"}, "status code: 503,overloaded"},
      {"rpc error",
       {200, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"busy"}})"},
       "v2 rpc error -32000: busy"},
      {"slow 503", {503, "", 1500ms}, "503 Service Unavailable"},
      // A valid reply that answers at once, so only a pause keeps the agent
      // from asking again thousands of times a second.
      {"events not a list",
       {200, R"({"jsonrpc":"2.0","id":"x","result":{"events":"nope"}})"},
       "Failed to bind v2 event result:"},
  };

  ASSERT_TRUE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Refuse(503)).ok());
  auto agent = startAgent({"--max-retries", "0", "--reconnect-interval", "1"});
  ASSERT_TRUE(agent->WaitForOutput("Entering v2 POST fallback mode", kWait)) << agent->output();

  auto pulls = std::make_shared<FaultedPulls>();
  for (const Fault& fault : faults) {
    const size_t reports = count("agent.report");
    server_->SetPostRule(pulls->Rule(fault.reply, pulls));
    // Handed out once a normal reply comes (a pull held from before, or
    // the first after the fault); it must run once all the same.
    queueTask(std::string("during-") + fault.what);
    ASSERT_TRUE(server_->WaitFor(
        [&] { return pulls->size() >= 2 && count("agent.report") >= reports + 1; }, kWait))
        << fault.what << "\n"
        << agent->output();
    server_->SetPostRule({});
    pulls->expectPaused(fault.what, 1000ms);
    EXPECT_NE(agent->output().find(fault.logged), std::string::npos) << fault.what << "\n"
                                                                     << agent->output();
    ASSERT_TRUE(server_->WaitFor([&] { return server_->PendingEvents(token_).empty(); }, kWait))
        << fault.what << "\n"
        << agent->output();
  }
  EXPECT_GE(agent->Count("Failed to POST v2 pull:"), 6);
  EXPECT_GE(agent->Count("Failed to POST v2 report:"), 6);
  std::vector<std::string> all;
  for (const Fault& fault : faults) all.push_back(std::string("during-") + fault.what);
  ASSERT_NO_FATAL_FAILURE(expectRanOnce(*agent, all));

  ASSERT_TRUE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Accept()).ok());
  ASSERT_TRUE(agent->WaitForOutput("WebSocket recovered from POST fallback", kWait))
      << agent->output();
  stop(*agent);
}

// A reconnect interval of 0 lets WebSocket attempts follow each other, but
// a pull that failed still waits a second before the next.
TEST_F(PostFaultsTest, RefusedPullsArePacedWithAZeroReconnectInterval) {
  ASSERT_TRUE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Refuse(503)).ok());
  auto pulls = std::make_shared<FaultedPulls>();
  server_->SetPostRule(pulls->Rule({503, ""}, pulls));
  auto agent = startAgent({"--max-retries", "0", "--reconnect-interval", "0"});
  ASSERT_TRUE(agent->WaitForOutput("Entering v2 POST fallback mode", kWait)) << agent->output();
  ASSERT_TRUE(server_->WaitFor([&] { return pulls->size() >= 4; }, kWait)) << agent->output();
  server_->SetPostRule({});
  pulls->expectPaused("503 with interval 0", 1000ms);
  stop(*agent);
}

// One file result per case, each answered by its own script of replies;
// the cases run side by side in one agent.
TEST_F(PostFaultsTest, FileResultsAreRetriedOnTheirSchedule) {
  struct Case {
    const char* id;
    std::vector<PostReply> replies;  // the last one repeats
    size_t attempts;
    const char* logged;  // the agent's final line, if any
  };
  const PostReply ok{200, ""};
  const PostReply busy{503, "busy\n", 0ms, "text/plain"};
  const std::vector<Case> cases = {
      {"three-503-then-ok", {busy, busy, busy, ok}, 4, nullptr},
      {"503-storm", {busy}, 4, "file result endpoint returned 503 Service Unavailable"},
      {"500-once", {{500, ""}, ok}, 2, nullptr},
      {"404",
       {{404, "no such host\n", 0ms, "text/plain"}},
       1,
       "file result endpoint returned 404 Not Found"},
      {"401-after-502",
       {{502, ""}, {401, ""}},
       2,
       "file result endpoint returned 401 Unauthorized"},
      {"garbage-200", {{200, "\x1f\x8b\x08 not really gzip", 0ms, "application/json"}}, 1, nullptr},
      {"slow-ok", {{200, "", 2000ms}}, 1, nullptr},
  };

  // Attempts per request id so far, shared with the server's threads.
  struct Script {
    std::mutex mu;
    std::map<std::string, size_t> seen;  // guarded by mu
  };
  auto script = std::make_shared<Script>();
  server_->SetPostRule([script, cases](const Message& m) -> std::optional<PostReply> {
    if (m.method != "agent.file.result") return std::nullopt;
    const std::string id = json::parse(m.body)["params"]["request_id"];
    for (const Case& c : cases) {
      if (id != c.id) continue;
      std::lock_guard<std::mutex> lock(script->mu);
      const size_t n = script->seen[id]++;
      return c.replies[std::min(n, c.replies.size() - 1)];
    }
    return std::nullopt;
  });

  auto agent = startAgent({});
  ASSERT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent->output();
  for (const Case& c : cases) {
    json op = {{"uuid", "u"}, {"request_id", c.id}, {"op", "stat"}, {"args", {{"path", "/"}}}};
    ASSERT_TRUE(server_->QueueEvent(token_, "agent.file", op.dump()).ok());
  }
  auto attempts = [&](const Case& c) {
    std::vector<Message> out;
    for (const Message& m : server_->Received()) {
      if (m.method == "agent.file.result" &&
          m.body.find("\"request_id\":\"" + std::string(c.id) + "\"") != std::string::npos) {
        out.push_back(m);
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->WaitFor([&] { return attempts(c).size() >= c.attempts; }, kWait))
        << c.id << "\n"
        << agent->output();
    if (c.logged) {
      EXPECT_TRUE(agent->WaitForOutput(c.logged, kWait)) << c.id << "\n" << agent->output();
    }
  }
  // Each has had its last answer (or logged giving up); a retry past the
  // schedule would come within the longest pause.
  std::this_thread::sleep_for(2s);
  for (const Case& c : cases) {
    std::vector<Message> got = attempts(c);
    EXPECT_EQ(got.size(), c.attempts) << c.id;
    if (c.logged) {
      EXPECT_EQ(agent->Count(c.logged), 1) << c.id;
    }
    // Pauses of 0.5, 1 and 1.5 s after attempts 1, 2 and 3: sleeps never
    // end early, so these are lower bounds whatever the load.
    for (size_t i = 1; i < got.size(); ++i) {
      const auto pause = got[i].time - got[i - 1].time;
      EXPECT_GE(pause, std::chrono::milliseconds(500 * i - 20)) << c.id << " attempt " << i + 1;
    }
    for (const Message& m : got) {
      EXPECT_EQ(m.Header("content-encoding"), "") << "file results go uncompressed";
      EXPECT_EQ(json::parse(m.body)["params"]["ok"], true) << m.body;
    }
  }
  EXPECT_EQ(agent->Count("failed to return file result"), 0);
  server_->SetPostRule({});
  stop(*agent);
}

}  // namespace
}  // namespace vorlix
