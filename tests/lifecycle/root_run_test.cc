/*
 * Runs the agent's top-level function with its outside effects replaced by steps that write their
 * names to a list, then compares that list, the log and the exit codes. The fake session blocks
 * until `stop` closes, and the exit hook closes `stop`, so a run that asks to exit also lets its
 * own session return. Outcomes are told apart by exit code 0 for a shutdown, 42 for an installed
 * update, and a returned error with no exit code at all.
 */
#include "lifecycle/root_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "lifecycle/shutdown.h"
#include "lifecycle/stop.h"
#include "testing/log_capture.h"
#include "update/restart_required.h"

namespace vorlix::lifecycle {
namespace {

using namespace std::chrono_literals;

// The exit hook is a free function without access to the fixture, so what it records and closes is
// reached through globals.
std::mutex g_mu;
std::vector<int64_t> g_exit_codes;  // guarded by g_mu
// Points to the current fixture's `stop` and is null between tests; it is read and written under
// g_mu as well.
Signal* g_on_exit = nullptr;

// Records the code and returns instead of ending the process, so a second exit in one run shows up
// as a second code. Close is called with g_mu held, which keeps TearDown from retiring the signal
// meanwhile.
void recordExit(int64_t code) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_exit_codes.push_back(code);
  if (g_on_exit) g_on_exit->Close();
}

// A run whose steps record what they were asked to do. The session waits
// until `stop` closes, as the real one does with the server's stop signal;
// the exit hook closes `stop` like the library hook does.
class RootRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_exit_codes.clear();
      g_on_exit = &stop;
    }
    saved_hook = exitFunc();
    setExitFunc(&recordExit);
    config.Interval = 3;
    config.MaxRetries = 3;
    // Off here, so a test that turns updates on has to supply CheckAndUpdate itself.
    config.DisableAutoUpdate = true;

    // Starts from the default steps and replaces those below. A step not replaced keeps its
    // default behaviour, so a test that enables another feature must replace its step too.
    steps = defaultRootRunSteps();
    steps.stopRequested = [this] { return stop.closed(); };
    // The clean-up is handed back as a function. It has to bear being called twice: once by the
    // run and once by the shutdown body.
    steps.startSecurityWarning = [this](const Signal&) {
      record("startSecurityWarning");
      return std::function<void()>([this] { record("restore"); });
    };
    // The comma operator records the call first and then yields an empty Error, which means
    // success.
    steps.StartOrContinue = [this] { return record("StartOrContinue"), Error(); };
    steps.SetNewConfig = [this](const NameList* list, int64_t, int64_t, int64_t) {
      record(list ? "SetNewConfig(list)" : "SetNewConfig(none)");
      return Error();
    };
    steps.StopTrafficHistory = [this] { return record("StopTrafficHistory"), Error(); };
    steps.InterfaceList = [this]() -> Result<NameList> {
      record("InterfaceList");
      return NameList{"eth0", "wlan0"};
    };
    // Fails on purpose, so tests that keep this step also show that a run survives a missing disk
    // list.
    steps.DiskList = [this]() -> Result<NameList> {
      record("DiskList");
      return Error::New("no mounts");
    };
    steps.SetCustomDNSServer = [this](const std::string& dns) {
      record("SetCustomDNSServer " + dns);
    };
    steps.UpdateBasicInfo = [this] { record("UpdateBasicInfo"); };
    steps.EstablishWebSocketConnection = [this] {
      record("session");
      // Closing before the wait makes it return at once and ends the loop after one pass. With the
      // flag false the session blocks until something else closes `stop`, such as the exit hook.
      if (end_first_session) stop.Close();
      stop.Wait();
    };
  }
  void TearDown() override {
    // The hook is put back before the pointer is cleared, and both happen before the fixture's
    // signal is destroyed.
    setExitFunc(saved_hook);
    std::lock_guard<std::mutex> lock(g_mu);
    g_on_exit = nullptr;
  }

  // Locked because the signal watcher's shutdown body records here as well as the run itself.
  void record(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(step);
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  static std::vector<int64_t> exitCodes() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_exit_codes;
  }

  Config config;
  RootRunSteps steps;
  Signal stop;
  bool end_first_session = true;
  ExitFunc saved_hook = nullptr;
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(RootRunTest, StepsRunInOrderAndTheShutdownBodyRunsOnceAtTheEnd) {
  testing::LogCapture log;
  // A value other than zero turns traffic history on, which adds StartOrContinue, the first
  // InterfaceList and SetNewConfig.
  config.MonthRotate = 1;
  config.CustomDNS = "[1.1.1.1]:53";
  ASSERT_TRUE(rootRun(config, steps).ok());

  // InterfaceList comes twice, first for the traffic settings and later for the line that names
  // the monitored interfaces.
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "startSecurityWarning", "StartOrContinue", "InterfaceList",
                            "SetNewConfig(list)", "SetCustomDNSServer [1.1.1.1]:53", "DiskList",
                            "InterfaceList", "UpdateBasicInfo", "session", "restore",
                            // the signal watcher's shutdown body, after the watch ended
                            "restore", "StopTrafficHistory"}));
  EXPECT_EQ(exitCodes(), (std::vector<int64_t>{0}));

  std::vector<std::string> lines = log.messages();
  // The whole log is compared, so an extra line fails the test too. The disk list that could not
  // be read is reported and then shown as empty.
  std::vector<std::string> expected = {
      "Vorlix Agent 1.5.11",
      "Github Repo: vorlix/vorlix-agent",
      "Using custom DNS server: [1.1.1.1]:53",
      "Failed to get disk list: no mounts",
      "Monitoring Mountpoints: []",
      "Monitoring Interfaces: [eth0 wlan0]",
      "shutting down gracefully...",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RootRunTest, ShowWarningReturnsBeforeAnythingElse) {
  testing::LogCapture log;
  config.ShowWarning = true;
  // Were the environment read before the early return, this value would end up in config.Token.
  setenv("AGENT_TOKEN", "from-env", 1);
  EXPECT_TRUE(rootRun(config, steps).ok());
  unsetenv("AGENT_TOKEN");
  EXPECT_EQ(config.Token, "");
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(exitCodes().empty());
}

// The stop is looked at before the first pass: set-up still asks for the disk list once and the
// shutdown still gives 0, but no session starts.
TEST_F(RootRunTest, StopAlreadyRequestedRunsSetUpButNoPass) {
  stop.Close();
  ASSERT_TRUE(rootRun(config, steps).ok());
  std::vector<std::string> calls = recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "session"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateBasicInfo"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DiskList"), 1);
  EXPECT_EQ(exitCodes(), (std::vector<int64_t>{0}));
}

TEST_F(RootRunTest, MonthRotateZeroLeavesTrafficHistoryAloneUntilShutdown) {
  ASSERT_TRUE(rootRun(config, steps).ok());
  std::vector<std::string> calls = recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartOrContinue"), 0);
  // The shutdown body stops traffic history whether or not it was started, so the call comes last
  // even here.
  EXPECT_EQ(calls.back(), "StopTrafficHistory");
}

TEST_F(RootRunTest, FailedTrafficSetUpAndListsAreLoggedAndTheRunGoesOn) {
  testing::LogCapture log;
  config.MonthRotate = 5;
  steps.StartOrContinue = [] { return Error::New("busy"); };
  steps.InterfaceList = []() -> Result<NameList> { return Error::New("no netlink"); };
  steps.SetNewConfig = [this](const NameList* list, int64_t, int64_t, int64_t) {
    record(list ? "SetNewConfig(list)" : "SetNewConfig(none)");
    return Error::New("bad");
  };
  ASSERT_TRUE(rootRun(config, steps).ok());
  // The interface list fails at both of its uses, and each has a message of its own.
  for (const char* line : {"Failed to start netstatic monitoring: busy",
                           "Failed to get interface list for netstatic: no netlink",
                           "Failed to set netstatic config: bad",
                           "Failed to get interface list: no netlink", "Monitoring Interfaces: []",
                           "Using system default DNS resolver"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  std::vector<std::string> calls = recorded();
  // Without a list the configuration is still sent, with a null pointer in the list's place.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetNewConfig(none)"), 1);
}

TEST_F(RootRunTest, FailedAutoDiscoveryCleansUpAndEndsTheRun) {
  config.AutoDiscoveryKey = "key";
  steps.handleAutoDiscovery = [] { return Error::New("status 403"); };
  Error err = rootRun(config, steps);
  EXPECT_EQ(err.message(), "auto-discovery failed: status 403");
  std::vector<std::string> calls = recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "session"), 0);
  // The warning's clean-up has to run on this early way out as well.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "restore"), calls.end());
  // Execute reports the failure with 1; the clean-up must not end it with 0 first.
  EXPECT_TRUE(exitCodes().empty());
}

TEST_F(RootRunTest, InstalledUpdateAtStartEndsWith42BeforeConnecting) {
  config.DisableAutoUpdate = false;
  // The restart marker is wrapped, so the run has to search the error chain and not just compare
  // the outer error.
  steps.CheckAndUpdate = [] { return Error::Wrap("update", update::errRestartRequired()); };
  // An installed update is no failure: the run returns without an error, and 42 travels through
  // the exit hook.
  EXPECT_TRUE(rootRun(config, steps).ok());
  std::vector<std::string> calls = recorded();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "session"), 0);
  EXPECT_EQ(exitCodes(), (std::vector<int64_t>{42}));
}

TEST_F(RootRunTest, FailedUpdateCheckIsLoggedAndScheduledInstallGives42) {
  testing::LogCapture log;
  config.DisableAutoUpdate = false;
  // Nothing in the session closes `stop` now; the exit with 42 does it through the hook and so
  // frees the session.
  end_first_session = false;
  steps.CheckAndUpdate = [] { return Error::New("rate limited"); };
  steps.DoUpdateWorks = [](const Signal&, std::function<void()> on_installed) {
    on_installed();
  };
  EXPECT_TRUE(rootRun(config, steps).ok());
  EXPECT_TRUE(log.contains("[ERROR] rate limited"));
  // Exactly one code: the shutdown that follows the install must not add a 0.
  EXPECT_EQ(exitCodes(), (std::vector<int64_t>{42}));
}

TEST_F(RootRunTest, SigtermDuringTheLoopShutsDownWithZeroAndRestoresTheWarning) {
  testing::LogCapture log;
  end_first_session = false;
  steps.EstablishWebSocketConnection = [this] {
    record("session");
    // Relies on the run's signal watcher being in place by now; with the default action SIGTERM
    // would end the test process.
    raise(SIGTERM);
    stop.Wait();  // closed by the exit hook, as the library hook would
  };
  ASSERT_TRUE(rootRun(config, steps).ok());
  EXPECT_TRUE(log.contains("shutting down gracefully..."));
  EXPECT_EQ(exitCodes(), (std::vector<int64_t>{0}));
  std::vector<std::string> calls = recorded();
  // Once the hook has closed `stop` and the session has returned, the loop must not connect again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "session"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "restore"), calls.end());
}

TEST_F(RootRunTest, ConfigurationErrorsEndTheRunBeforeAnySetUp) {
  // The blank is not trimmed, so " 4" is refused although "4" would be accepted.
  config.PreferIPVersion = " 4";
  EXPECT_EQ(rootRun(config, steps).message(),
            "invalid --prefer-ip-version value \" 4\": expected 4 or 6");

  // The previous fault is cleared before the next is set, so each call has one thing to report.
  config.PreferIPVersion = "";
  config.ConfigFile = "/nonexistent/agent.json";
  EXPECT_EQ(rootRun(config, steps).message(),
            "failed to read config file: open /nonexistent/agent.json: no such file or directory");

  config.ConfigFile = "";
  config.TokenFile = "/nonexistent/token";
  EXPECT_EQ(rootRun(config, steps).message(),
            "failed to read token file: open /nonexistent/token: no such file or directory");
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(exitCodes().empty());
}

TEST(HandleUpdateCheckResultTest, TellsAnInstallFromOtherOutcomes) {
  std::vector<int64_t> codes;
  // The exit callback below captures nothing and reaches the local vector through this static
  // pointer.
  static std::vector<int64_t>* sink = nullptr;
  sink = &codes;
  shutdownCoordinator coordinator([] {}, [] { return Error(); },
                                  [](int64_t code) { sink->push_back(code); });
  testing::LogCapture log;
  // False tells the caller to go on, both without an error and with an ordinary one, which is only
  // logged.
  EXPECT_FALSE(handleUpdateCheckResult(Error(), coordinator));
  EXPECT_FALSE(handleUpdateCheckResult(Error::New("offline"), coordinator));
  EXPECT_TRUE(log.contains("[ERROR] offline"));
  EXPECT_TRUE(codes.empty());
  // The marker is found two wraps deep, and the coordinator then exits with 42.
  EXPECT_TRUE(handleUpdateCheckResult(
      Error::Wrap("outer", Error::Wrap("inner", update::errRestartRequired())), coordinator));
  EXPECT_EQ(codes, (std::vector<int64_t>{42}));
}

}  // namespace
}  // namespace vorlix::lifecycle

namespace vorlix::lifecycle {
namespace {

TEST_F(RootRunTest, TheTokenNeverReachesTheLog) {
  testing::LogCapture log;
  config.Token = "tok-S3CRET-4711";
  // The token turns up inside another step's error text, so masking has to work on the finished
  // log line and not only where the token is used.
  steps.DiskList = []() -> Result<NameList> {
    return Error::New("GET https://dash/api?token=tok-S3CRET-4711: refused");
  };
  ASSERT_TRUE(rootRun(config, steps).ok());
  EXPECT_TRUE(log.contains("Failed to get disk list: GET https://dash/api?token=[REDACTED]: refused"));
}

TEST_F(RootRunTest, ATokenFromItsFileIsUsedAndNeverLogged) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/vorlix-token-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/token";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the run reads it. Its line end must not become part of the token.
  std::ofstream(path) << "tok-FR0M-F1LE\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  testing::LogCapture log;
  // Both sources are set, and the file has to win over this value.
  config.Token = "tok-from-flag";
  config.TokenFile = path;
  // The error carries the token from the file, so masking must know the value that was read and
  // not just the one first configured.
  steps.DiskList = []() -> Result<NameList> {
    return Error::New("GET https://dash/api?token=tok-FR0M-F1LE: refused");
  };
  ASSERT_TRUE(rootRun(config, steps).ok());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(config.Token, "tok-FR0M-F1LE");
  EXPECT_TRUE(
      log.contains("Failed to get disk list: GET https://dash/api?token=[REDACTED]: refused"));
}

}  // namespace
}  // namespace vorlix::lifecycle
