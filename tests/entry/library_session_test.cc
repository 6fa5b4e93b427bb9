// The library, loaded as a host would load it, holding a real session with
// the dashboard, and stopped from another thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dashboard/server.h"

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

TEST(LibrarySessionTest, StopEndsTheSessionAndLeavesNoThreadBehind) {
  dashboard::Server server;
  ASSERT_TRUE(server.Start().ok());
  std::string token = server.AddHost("library");

  void* library = dlopen(VORLIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using StartFn = int32_t (*)(const char*);
  using StopFn = int32_t (*)();
  auto start = reinterpret_cast<StartFn>(dlsym(library, "StartVorlixAgent"));
  auto stop = reinterpret_cast<StopFn>(dlsym(library, "StopVorlixAgent"));
  ASSERT_TRUE(start && stop);

  int threads_before = threadCount();
  std::string payload = R"({"endpoint":")" + server.endpoint() + R"(","token":")" + token +
                        R"(","interval":1})";
  std::future<int32_t> run = std::async(std::launch::async, [&] { return start(payload.c_str()); });
  auto reports = [&] {
    int n = 0;
    for (const auto& m : server.Received()) n += m.method == "agent.report";
    return n;
  };
  ASSERT_TRUE(server.WaitFor([&] { return reports() >= 2; }, 20s));

  std::thread([&] { EXPECT_EQ(stop(), 0); }).join();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  // Only the host's own threads are left (the async task has ended too).
  EXPECT_TRUE(server.WaitFor([&] { return threadCount() <= threads_before; }, 10s))
      << threadCount() << " threads, " << threads_before << " before the start";
  EXPECT_EQ(start("{}"), 1);
}

}  // namespace
}  // namespace vorlix
