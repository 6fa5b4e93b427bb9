// The library, loaded as a host would load it, holding a real session with
// the dashboard, and stopped from another thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dashboard/server/testing/test_server.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

using StartFn = int32_t (*)(const char*);
using StopFn = int32_t (*)();

// The agent starts once per process, so each case needs a process of its
// own: CTest runs every case on its own.
class LibrarySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool used = false;
    if (used) GTEST_SKIP() << "run one case per process (ctest does)";
    used = true;
    // Nothing may leave the machine (documentation addresses instead of
    // public echo services), and the machine's /etc/motd is not ours to change.
    ::setenv("AGENT_CUSTOM_IPV4", "192.0.2.1", 1);
    ::setenv("AGENT_CUSTOM_IPV6", "2001:db8::1", 1);
    ::setenv("AGENT_DISABLE_WEB_SSH", "true", 1);
    ASSERT_TRUE(server.Start().ok());
    token = server.AddHost("library");
    void* library = dlopen(VORLIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    start = reinterpret_cast<StartFn>(dlsym(library, "StartVorlixAgent"));
    stop = reinterpret_cast<StopFn>(dlsym(library, "StopVorlixAgent"));
    ASSERT_TRUE(start && stop);
  }
  std::string payload() const {
    return R"({"endpoint":")" + server.endpoint() + R"(","token":")" + token +
           R"(","interval":1})";
  }
  int count(std::string_view method) const {
    int n = 0;
    for (const auto& m : server.Received()) n += m.method == method;
    return n;
  }

  dashboard::ServerOptions options() {
    dashboard::ServerOptions o;
    o.pull_hold = 60s;  // a pull stays outstanding until the agent gives up on it
    return o;
  }
  dashboard::TestServer server{options()};
  std::string token;
  StartFn start = nullptr;
  StopFn stop = nullptr;
};

TEST_F(LibrarySessionTest, StopEndsTheSessionAndLeavesNoThreadBehind) {
  int threads_before = threadCount();
  std::string text = payload();
  std::future<int32_t> run = std::async(std::launch::async, [&] { return start(text.c_str()); });
  ASSERT_TRUE(server.WaitFor([&] { return count("agent.report") >= 2; }, 20s));

  std::thread([&] { EXPECT_EQ(stop(), 0); }).join();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  // Only the host's own threads are left (the async task has ended too).
  EXPECT_TRUE(server.WaitFor([&] { return threadCount() <= threads_before; }, 10s))
      << threadCount() << " threads, " << threads_before << " before the start";
  EXPECT_EQ(start("{}"), 1);
}

TEST_F(LibrarySessionTest, StopAbortsTheOutstandingPullOfThePostFallback) {
  ASSERT_TRUE(server.SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(503)).ok());
  setenv("AGENT_MAX_RETRIES", "0", 1);
  setenv("AGENT_RECONNECT_INTERVAL", "1", 1);
  std::string text = payload();
  std::future<int32_t> run = std::async(std::launch::async, [&] { return start(text.c_str()); });
  ASSERT_TRUE(server.WaitFor([&] { return server.stats().pulls_held > 0; }, 20s));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  // Well inside the pull's own 35-second limit and the 60-second hold.
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
}

}  // namespace
}  // namespace vorlix
