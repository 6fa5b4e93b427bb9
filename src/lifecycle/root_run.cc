#include "lifecycle/root_run.h"

#include <memory>
#include <thread>

#include "common/format.h"
#include "common/log.h"
#include "lifecycle/event_handlers.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/signal_watch.h"
#include "lifecycle/stop.h"
#include "common/version.h"
#include "link/dns/resolver.h"
#include "link/http/client.h"
#include "link/session/basic_info.h"
#include "link/session/session.h"
#include "link/stop.h"
#include "metrics/disk.h"
#include "update/restart_required.h"

namespace vorlix::lifecycle {
namespace {

Error notInThisBuild(std::string_view what) {
  return Error::New(std::string(what) + " is not available in this build");
}

// Joins a task when the run ends, however it ends.
class TaskOwner {
 public:
  ~TaskOwner() {
    stop_.Close();
    for (auto& task : tasks_) task.join();
  }
  const Signal& stop() const { return stop_; }
  template <typename F>
  void Start(F&& body) {
    tasks_.emplace_back(std::forward<F>(body));
  }

 private:
  Signal stop_;
  std::vector<std::thread> tasks_;
};

}  // namespace

RootRunSteps defaultRootRunSteps() {
  RootRunSteps steps;
  steps.stopRequested = [] { return stopRequestFlag().load() != 0; };
  steps.installEventHandlers = [] { server::SetEventHandlers(agentEventHandlers()); };
  // No warning is installed in this build, so there is nothing to restore.
  steps.startSecurityWarning = [](const Signal&) { return std::function<void()>([] {}); };
  steps.StartOrContinue = [] { return notInThisBuild("traffic history"); };
  steps.SetNewConfig = [](const NameList*, int64_t, int64_t, int64_t) {
    return notInThisBuild("traffic history");
  };
  steps.StopTrafficHistory = [] { return Error(); };  // never started
  steps.InterfaceList = []() -> Result<NameList> {
    return notInThisBuild("interface listing");
  };
  steps.DiskList = []() -> Result<NameList> { return monitoring::DiskList(); };
  steps.SetCustomDNSServer = [](const std::string& server) { dns::SetCustomDNSServer(server); };
  steps.handleAutoDiscovery = [] { return notInThisBuild("registration by discovery key"); };
  steps.skipDefaultTransportVerification = [] { http::SetDefaultTransportInsecure(); };
  steps.CheckAndUpdate = [] { return notInThisBuild("self-update"); };
  steps.DoUpdateWorks = nullptr;
  steps.DoUploadBasicInfoWorks = [](const Signal& stop) { server::DoUploadBasicInfoWorks(stop); };
  steps.UpdateBasicInfo = [] { server::UpdateBasicInfo(); };
  steps.EstablishWebSocketConnection = [] { server::EstablishWebSocketConnection(); };
  return steps;
}

bool handleUpdateCheckResult(const Error& err, shutdownCoordinator& coordinator) {
  if (err.Is(update::kRestartRequired)) {
    coordinator.shutdown(42);
    return true;
  }
  if (err.ok()) return false;
  log::Println("[ERROR]", err);
  return false;
}

Error rootRun(Config& config, const RootRunSteps& steps) {
  if (config.ShowWarning) return Error();

  loadFromEnv(config);
  VORLIX_RETURN_IF_ERROR(loadConfigFile(config));
  VORLIX_RETURN_IF_ERROR(checkPreferIPVersion(config));
  // The token travels in URLs; no log line may show it.
  log::AddSecret(config.Token);
  if (steps.installEventHandlers) steps.installEventHandlers();

  Result<std::unique_ptr<SignalWatch>> watch_or = SignalWatch::Start();
  if (!watch_or.ok()) return Error::Wrap("failed to watch signals", watch_or.error());
  SignalWatch& watch = **watch_or;

  std::function<void()> restore = steps.startSecurityWarning(watch.done());
  shutdownCoordinator coordinator(restore, steps.StopTrafficHistory, exitFunc());

  // Declared after the coordinator so it is joined before the coordinator
  // goes away; the watcher below is joined explicitly at clean-up.
  TaskOwner tasks;
  std::thread signal_watcher([&watch, &coordinator] {
    watch.done().Wait();
    log::Println("shutting down gracefully...");
    coordinator.shutdown(0);
  });
  auto cleanUp = [&] {
    restore();
    watch.Stop();
    // Waiting here means that when the start call returns, the shutdown
    // body has run and no thread of the run is left behind in the host.
    signal_watcher.join();
  };

  if (config.MonthRotate != 0) {
    if (Error err = steps.StartOrContinue(); !err.ok()) {
      log::Println("Failed to start netstatic monitoring:", err);
    }
    Result<NameList> interfaces = steps.InterfaceList();
    if (!interfaces.ok()) {
      log::Println("Failed to get interface list for netstatic:", interfaces.error());
    }
    const NameList* list = interfaces.ok() ? &*interfaces : nullptr;
    if (Error err = steps.SetNewConfig(list, 0, 0, 0); !err.ok()) {
      log::Println("Failed to set netstatic config:", err);
    }
  }

  log::Println("Vorlix Agent", kCurrentVersion);
  log::Println("Github Repo:", kReleaseRepo);

  if (!config.CustomDNS.empty()) {
    steps.SetCustomDNSServer(config.CustomDNS);
    log::Printf("Using custom DNS server: %s", config.CustomDNS);
  } else {
    log::Println("Using system default DNS resolver");
  }

  if (!config.AutoDiscoveryKey.empty()) {
    if (Error err = steps.handleAutoDiscovery(); !err.ok()) {
      cleanUp();
      return Errorf("auto-discovery failed: %w", err);
    }
    log::AddSecret(config.Token);
  }

  Result<NameList> disks = steps.DiskList();
  if (!disks.ok()) log::Println("Failed to get disk list:", disks.error());
  log::Println("Monitoring Mountpoints:", disks.ValueOr({}));

  Result<NameList> interfaces = steps.InterfaceList();
  if (!interfaces.ok()) log::Println("Failed to get interface list:", interfaces.error());
  log::Println("Monitoring Interfaces:", interfaces.ValueOr({}));

  if (config.IgnoreUnsafeCert) steps.skipDefaultTransportVerification();

  if (!config.DisableAutoUpdate) {
    if (handleUpdateCheckResult(steps.CheckAndUpdate(), coordinator)) {
      cleanUp();
      return Error();
    }
    if (steps.DoUpdateWorks) {
      tasks.Start([&steps, &tasks, &coordinator] {
        steps.DoUpdateWorks(tasks.stop(), [&coordinator] { coordinator.shutdown(42); });
      });
    }
  }

  if (steps.DoUploadBasicInfoWorks) {
    tasks.Start([&steps, &tasks] { steps.DoUploadBasicInfoWorks(tasks.stop()); });
  }

  while (!steps.stopRequested()) {
    steps.UpdateBasicInfo();
    steps.EstablishWebSocketConnection();
  }

  cleanUp();
  return Error();
}

}  // namespace vorlix::lifecycle
