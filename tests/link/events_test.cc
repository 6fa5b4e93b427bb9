/*
 * Follows server events from a parsed reply through duplicate detection, parameter decoding and
 * dispatch to a handler, and on to the list of ids to acknowledge. The routes, the seen ids and
 * the acknowledgement list are global state, which the fixture resets around each test. Its
 * handlers do no real work: they write the decoded parameters down as lines of text, which the
 * tests compare. Handlers may run as background tasks, so results are read after those tasks have
 * finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "link/events/ack.h"
#include "link/events/dispatch.h"
#include "link/rpc/jsonrpc.h"
#include "testing/log_capture.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetV2EventStateForTest();
    // Holds a pointer to the fixture, so no route may outlive it; TearDown takes them out.
    auto recorder = [this](std::string line) { record(std::move(line)); };
    SetEventRoutes({
        Route<ExecParams>(rpc::kMethodExec, "exec", "command tasks", decodeExecParams,
                          [recorder](ExecParams p, const ReplyChannel&) {
                            recorder("exec " + p.TaskID + " " + p.Command);
                          }),
        Route<PingParams>(rpc::kMethodPing, "ping", "ping probes", decodePingParams,
                          [recorder](PingParams p, const ReplyChannel&) {
                            recorder("ping " + std::to_string(p.TaskID) + " " + p.Type + " " +
                                     p.Target);
                          }),
        Route<TerminalRequestParams>(rpc::kMethodTerminalRequest, "terminal", "terminals",
                                     decodeTerminalRequestParams,
                                     [recorder](TerminalRequestParams p, const ReplyChannel&) {
                                       recorder("terminal " + p.RequestID);
                                     }),
        Route<FileOperationParams>(
            rpc::kMethodFile, "file", "file operations", decodeFileOperationParams,
            [recorder](FileOperationParams op, const ReplyChannel&) {
              // Arguments are added only if present, so a line without them shows that they were
              // left out of the event.
              recorder("file " + op.Op + (op.Args ? " " + op.Args->dump() : ""));
            }),
        NoticeRoute(rpc::kMethodEvent),
        NoticeRoute(rpc::kMethodMessage),
    });
  }
  void TearDown() override {
    // Tasks still running call into this fixture, so they are waited for before the routes and the
    // state go away.
    waitForEventTasksForTest();
    SetEventRoutes({});
    resetV2EventStateForTest();
  }
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> calls() {
    // Must come before the lock: the tasks take the same mutex in record(), and waiting for them
    // while holding it would deadlock.
    waitForEventTasksForTest();
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out = calls_;
    // Tasks may finish in any order, so expected lists are written in sorted order.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(EventsTest, SeenIdsExpireAfter600SecondsAndTheOldestIsEvicted) {
  Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(markV2EventSeenAt("a", t0));
  EXPECT_FALSE(markV2EventSeenAt("a", t0 + 599s));  // not refreshed by the repeat
  // An id still counts as seen at exactly 600 seconds and is new again at 601.
  EXPECT_FALSE(markV2EventSeenAt("a", t0 + 600s));
  EXPECT_TRUE(markV2EventSeenAt("a", t0 + 601s));
  // An empty id is not remembered, so events without one are not taken for repeats.
  EXPECT_TRUE(markV2EventSeenAt("", t0));
  EXPECT_TRUE(markV2EventSeenAt("", t0));

  resetV2EventStateForTest();
  // Fills the table to its limit with ids 1 ms apart, which makes id0 the oldest. At t0 + 5s none
  // is near its 600 seconds, so only the limit can push one out.
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(markV2EventSeenAt("id" + std::to_string(i), t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_TRUE(markV2EventSeenAt("new", t0 + 5s));
  EXPECT_TRUE(markV2EventSeenAt("id0", t0 + 5s)) << "the oldest was evicted";
  EXPECT_FALSE(markV2EventSeenAt("id4095", t0 + 5s));
}

TEST_F(EventsTest, AckListClearsEveryCopyOfSentIdsAndKeepsLaterOnes) {
  addV2AckEventID("a");
  addV2AckEventID("");
  addV2AckEventID("b");
  addV2AckEventID("a");
  std::vector<std::string> sent = snapshotV2AckEventIDs();
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "a"}));
  // Stands for an event accepted while the acknowledgements are on their way. Clearing goes by the
  // ids in the snapshot, so this one stays for the next message, while both copies of "a" go.
  addV2AckEventID("c");
  clearV2AckEventIDs(sent);
  EXPECT_EQ(snapshotV2AckEventIDs(), (std::vector<std::string>{"c"}));
  // An empty list clears nothing, rather than everything.
  clearV2AckEventIDs({});
  EXPECT_EQ(snapshotV2AckEventIDs(), (std::vector<std::string>{"c"}));
}

// Parameter names match in any case (TASK_ID works), but method names do not: Agent.Exec is
// unknown.
TEST_F(EventsTest, DispatchDecodesParametersAndRejectsBadOnes) {
  testing::LogCapture log;
  struct Case {
    const char* method;
    const char* params;
    bool handled;
    const char* log_prefix;  // expected log line start, or empty
  } cases[] = {
      {"agent.exec", R"({"task_id":"t1","command":"uptime"})", true, ""},
      {"agent.exec", "null", true, ""},  // empty task id reaches the handler
      {"agent.exec", R"({"TASK_ID":"t2"})", true, ""},
      {"agent.ping", R"({"ping_task_id":7,"ping_type":"tcp","ping_target":"x:1"})", true, ""},
      {"agent.ping", R"({"ping_task_id":"7"})", false, "bad v2 ping params: "},
      {"agent.ping", R"({"ping_task_id":-1})", false, "bad v2 ping params: "},
      {"agent.terminal.request", R"({"request_id":"r1"})", true, ""},
      {"agent.terminal.request", R"({"request_id":5})", false, "bad v2 terminal params: "},
      {"agent.file", R"({"op":"list","args":{"path":"/"}})", true, ""},
      {"agent.file", R"({"op":"list","args":"x"})", false, "bad v2 file params: "},
      {"agent.exec", "[1]", false, "bad v2 exec params: "},
      {"agent.message", R"({"b":[1,2.5,null],"a":"x"})", true,
       "received v2 agent.message: map[a:x b:[1 2.5 <nil>]]"},
      {"Agent.Exec", "{}", false, "unknown v2 event method Agent.Exec"},
  };
  for (const Case& c : cases) {
    // The empty event id keeps duplicate detection out of the way.
    EXPECT_EQ(processV2Event(nullptr, c.method, json::parse(c.params), ""), c.handled)
        << c.method << " " << c.params;
    // With no prefix given, the log is not checked at all.
    if (*c.log_prefix) {
      bool found = false;
      for (const std::string& line : log.messages()) found |= line.rfind(c.log_prefix, 0) == 0;
      EXPECT_TRUE(found) << c.log_prefix;
    }
  }
  // Rejected events leave no line. "exec  " comes from the null parameters: an empty task id and
  // an empty command around the separating space.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "exec  ", "exec t1 uptime", "exec t2 ", "file list {\"path\":\"/\"}",
                         "ping 7 tcp x:1", "terminal r1"}));
}

TEST_F(EventsTest, AHugeMessageIsLoggedInPartWithTheSizeOfTheRest) {
  testing::LogCapture log;
  json params = {{"a", std::string(8 << 20, 'x')}, {"b", json::array({1, "y"})}};
  EXPECT_TRUE(processV2Event(nullptr, "agent.message", params, ""));
  const std::string head = "received v2 agent.message: map[a:";
  // sizeof counts the terminating zero, hence the minus one: 33 bytes of head, 8,388,608 of x and
  // 9 of tail make 8,388,650.
  const size_t whole = head.size() + (8 << 20) + sizeof(" b:[1 y]]") - 1;
  ASSERT_EQ(log.messages().size(), 1u);
  // The cut falls inside the run of x, so the kept part is the head filled up to the limit. The
  // note about the rest comes on top of that limit.
  EXPECT_EQ(log.messages()[0], head + std::string(log::kMaxMessageBytes - head.size(), 'x') +
                                   " ... [" + std::to_string(whole - log::kMaxMessageBytes) +
                                   " bytes not logged]");
}

TEST_F(EventsTest, ReplyEventsRunOnceAndEveryAcceptanceIsAcknowledged) {
  auto reply = [](const char* events) {
    Result<rpc::Response> response = rpc::parseV2Response(
        std::string(R"({"jsonrpc":"2.0","id":"pull-1","result":{"events":)") + events + "}}");
    EXPECT_TRUE(response.ok()) << response.error().message();
    return *response;
  };
  // Three cases in one reply: e1 runs although its expiry is long past, e2 has parameters that do
  // not decode, and the last has no id, so it runs but cannot be acknowledged.
  rpc::Response first = reply(
      R"([{"id":"e1","method":"agent.exec","params":{"task_id":"1"},)"
      R"("expires_at":"2001-01-01T00:00:00Z"},)"
      R"({"id":"e2","method":"agent.ping","params":{"ping_task_id":"bad"}},)"
      R"({"id":"","method":"agent.exec","params":{"task_id":"2"}}])");
  processV2ResponseEvents(&first);
  EXPECT_EQ(snapshotV2AckEventIDs(), (std::vector<std::string>{"e1"}));

  // Delivered again (say in a report reply): acknowledged again, run once;
  // the bad one now counts as a repeat and is acknowledged without running.
  processV2ResponseEvents(&first);
  EXPECT_EQ(snapshotV2AckEventIDs(), (std::vector<std::string>{"e1", "e1", "e2"}));
  // The event without an id runs on both deliveries, e1 just on the first.
  EXPECT_EQ(calls(), (std::vector<std::string>{"exec 1 ", "exec 2 ", "exec 2 "}));

  testing::LogCapture log;
  // The reply itself parses, as the helper checks; it is the event list that cannot be read from a
  // string.
  rpc::Response bad = reply(R"("not a list")");
  processV2ResponseEvents(&bad);
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("Failed to bind v2 event result: ", 0), 0u);
  processV2ResponseEvents(nullptr);
}

TEST_F(EventsTest, RandomParametersNeverCrashTheDispatch) {
  testing::LogCapture quiet;
  std::mt19937 random(20261222);
  const char* methods[] = {"agent.exec", "agent.ping", "agent.terminal.request", "agent.file",
                           "agent.event", "agent.message", "x"};
  // Includes values at the edges: a number too large for a double, 2^64, an escaped zero character
  // and a byte that is not valid UTF-8.
  const char* pieces[] = {"{", "}", "[", "]", "\"task_id\"", "\"ping_task_id\"", "\"args\"",
                          ":", ",", "1", "-1", "1.5", "1e400", "\"s\"", "null", "true",
                          "18446744073709551616", "\"\\u0000\"", "\"\xff\""};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int n = random() % 12;
    for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
    Result<nlohmann::json> value = rpc::ParseJSON(text);
    // Most random texts are not JSON. Only those that parse reach the dispatch, each under an id
    // of its own so that it is not dropped as a repeat.
    if (!value.ok()) continue;
    processV2Event(nullptr, methods[random() % std::size(methods)], *value,
                   "id" + std::to_string(i));
  }
}

}  // namespace
}  // namespace vorlix::server
