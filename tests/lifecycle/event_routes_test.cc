#include "lifecycle/event_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "link/events/ack.h"
#include "testing/log_capture.h"

namespace vorlix {
namespace {

using nlohmann::json;

// The agent's own table: every method is in it once, under its exact name,
// with the decoder and log label that belong to it. Only parameters that
// fail to decode are sent, so no handler starts.
TEST(AgentEventRoutesTest, EveryMethodDecodesItsOwnParameters) {
  server::resetV2EventStateForTest();
  server::SetEventRoutes(agentEventRoutes());
  struct Case {
    const char* method;
    const char* params;
    bool handled;
    const char* log_prefix;
  } cases[] = {
      {"agent.exec", R"({"task_id":1})", false, "bad v2 exec params: "},
      {"agent.file", R"({"op":"list","args":[1]})", false, "bad v2 file params: "},
      {"agent.ping", R"({"ping_task_id":"7"})", false, "bad v2 ping params: "},
      {"agent.terminal.request", R"({"request_id":5})", false, "bad v2 terminal params: "},
      {"agent.event", R"({"b":[1,"x"],"a":null})", true,
       "received v2 agent.event: map[a:<nil> b:[1 x]]"},
      {"agent.message", R"("hi")", true, "received v2 agent.message: hi"},
      {"agent.pingResult", "{}", false, "unknown v2 event method agent.pingResult"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(server::processV2Event(nullptr, c.method, json::parse(c.params), ""), c.handled)
        << c.method;
    ASSERT_EQ(log.messages().size(), 1u) << c.method;
    EXPECT_TRUE(log.messages()[0].starts_with(c.log_prefix))
        << c.method << ": " << log.messages()[0];
  }
  server::SetEventRoutes({});
}

}  // namespace
}  // namespace vorlix
