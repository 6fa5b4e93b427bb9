// The root run with a self-update installed against a release API on
// 127.0.0.1, under the library's exit hook: the run ends with 42, the hook
// logs it, and the host process (this test) goes on.
#include <gtest/gtest.h>

#include <thread>

#include "lifecycle/root_run.h"
#include "lifecycle/stop.h"
#include "net/dns/helper_process.h"
#include "testing/log_capture.h"
#include "update/fake_release_api.h"
#include "update/update.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::StableRelease;

constexpr char kHookLine42[] =
    "vorlix-agent: shutdown requested (code 42); stopping agent loop, host process keeps running";

int count(const std::vector<std::string>& lines, std::string_view prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.starts_with(prefix);
  return n;
}

// One test: the stop flag that the library hook sets is never reset, so the
// scheduled case (which needs the main loop) goes first.
TEST(UpdateRootRunTest, ScheduledAndStartUpInstallsEndTheRunWith42) {
  testing::FakeReleaseAPI fake;
  fake.SetReleases({StableRelease("v1.5.11", "same")});
  testing::TempDir dir;
  const std::string exe = dir.file("vorlix-agent");
  testing::WriteFile(exe, "old agent");

  update::UpdateSettings settings;
  settings.api_base = fake.base();
  settings.current_version = "1.5.11";
  settings.allow_loopback_http = true;
  settings.executable_path = [&]() -> Result<std::string> { return exe; };

  Config config;
  config.Endpoint = "http://127.0.0.1:1";
  config.DisableWebSsh = true;
  config.DisableAutoUpdate = false;
  lifecycle::RootRunSteps steps = lifecycle::defaultRootRunSteps();
  steps.installEventHandlers = nullptr;
  // Never the machine's message of the day.
  steps.startSecurityWarning = [](const Signal&) { return std::function<void()>([] {}); };
  steps.CheckAndUpdate = [&] { return update::CheckAndUpdate(settings); };
  steps.DoUpdateWorks = [&](const Signal& stop, std::function<void()> on_installed) {
    update::runScheduledUpdates([&] { return !stop.WaitFor(10ms); },
                                [&] { return update::CheckAndUpdate(settings); }, on_installed);
  };
  steps.DoUploadBasicInfoWorks = nullptr;
  int sessions = 0;
  steps.UpdateBasicInfo = [] {};
  steps.EstablishWebSocketConnection = [&] {
    // A release appears while the agent is connected.
    if (++sessions == 1) fake.SetReleases({StableRelease("v1.6.0", "scheduled agent")});
    for (int i = 0; i < 3000 && lifecycle::stopRequestFlag().load() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  };
  const lifecycle::ExitFunc saved = lifecycle::exitFunc();
  lifecycle::SetLibraryMode();

  {
    testing::LogCapture log;
    ASSERT_TRUE(lifecycle::rootRun(config, steps).ok());
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(ReadFile(exe), "scheduled agent");
    EXPECT_TRUE(log.contains("Current version is the latest: 1.5.11"));
    EXPECT_TRUE(log.contains("Successfully updated to version 1.6.0"));
    EXPECT_TRUE(log.contains(kHookLine42));
    EXPECT_EQ(count(log.messages(), "vorlix-agent: shutdown requested"), 1);
  }
  {
    testing::WriteFile(exe, "old agent");
    fake.SetReleases({StableRelease("v1.7.0", "start-up agent")});
    sessions = 0;
    testing::LogCapture log;
    ASSERT_TRUE(lifecycle::rootRun(config, steps).ok());
    EXPECT_EQ(sessions, 0);  // ended before the main loop
    EXPECT_EQ(ReadFile(exe), "start-up agent");
    EXPECT_TRUE(log.contains("Successfully updated to version 1.7.0"));
    EXPECT_TRUE(log.contains(kHookLine42));
    EXPECT_EQ(count(log.messages(), "vorlix-agent: shutdown requested"), 1);
  }
  lifecycle::setExitFunc(saved);
}

}  // namespace
}  // namespace vorlix
