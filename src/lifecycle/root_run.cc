#include "lifecycle/root_run.h"

#include <memory>
#include <thread>

#include "common/format.h"
#include "common/log.h"
#include "lifecycle/event_routes.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/signal_watch.h"
#include "lifecycle/stop.h"
#include "common/version.h"
#include "discovery/auto_discovery.h"
#include "motd/warning.h"
#include "net/dns/resolver.h"
#include "net/http/client.h"
#include "link/session/basic_info.h"
#include "link/session/session.h"
#include "link/stop.h"
#include "metrics/disk.h"
#include "metrics/gpu.h"
#include "metrics/network.h"
#include "netstatic/traffic_history.h"
#include "remote/terminal/session.h"
#include "update/restart_required.h"
#include "update/update.h"

namespace vorlix::lifecycle {
namespace {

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
  steps.installEventHandlers = [] { server::SetEventRoutes(agentEventRoutes()); };
  steps.prepareMeasurements = [] { monitoring::DecideGPUVendor(); };
  steps.stopTerminals = [] { terminal::ShutdownSessions(); };
  steps.startSecurityWarning = [](const Signal& watch_done) {
    return motd::startSecurityWarning(watch_done, GlobalConfig());
  };
  steps.StartOrContinue = [] { return netstatic::StartOrContinue(); };
  steps.SetNewConfig = [](const NameList* interfaces, int64_t retention_days,
                          int64_t detect_interval, int64_t save_interval) {
    netstatic::NetStaticConfig config;
    config.dataPreserveDay = static_cast<double>(retention_days);
    config.detectInterval = static_cast<double>(detect_interval);
    config.saveInterval = static_cast<double>(save_interval);
    if (interfaces) config.nics = *interfaces;
    return netstatic::SetNewConfig(config);
  };
  steps.StopTrafficHistory = [] { return netstatic::Stop(); };
  steps.InterfaceList = []() -> Result<NameList> { return monitoring::InterfaceList(); };
  steps.DiskList = []() -> Result<NameList> { return monitoring::DiskList(); };
  steps.SetCustomDNSServer = [](const std::string& server) { dns::SetCustomDNSServer(server); };
  steps.handleAutoDiscovery = [] { return discovery::handleAutoDiscovery(GlobalConfig()); };
  steps.skipDefaultTransportVerification = [] { http::SetDefaultTransportInsecure(); };
  steps.CheckAndUpdate = [] { return update::CheckAndUpdate(); };
  steps.DoUpdateWorks = [](const Signal& stop, std::function<void()> on_installed) {
    update::DoUpdateWorks(stop, std::move(on_installed));
  };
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
  VORLIX_RETURN_IF_ERROR(loadTokenFile(config));
  VORLIX_RETURN_IF_ERROR(checkPreferIPVersion(config));
  // The token travels in URLs; no log line may show it.
  log::AddSecret(config.Token);
  if (steps.installEventHandlers) steps.installEventHandlers();
  if (steps.prepareMeasurements) steps.prepareMeasurements();

  Result<std::unique_ptr<SignalWatch>> watch_or = SignalWatch::Start(watchedSignals());
  if (!watch_or.ok()) return Error::Wrap("failed to watch signals", watch_or.error());
  SignalWatch& watch = **watch_or;

  std::function<void()> restore = steps.startSecurityWarning(watch.done());
  // Shells started by the server end with the run; the program's exit hook
  // ends the process right after the body.
  auto endRemoteControl = [&] {
    restore();
    if (steps.stopTerminals) steps.stopTerminals();
  };
  shutdownCoordinator coordinator(endRemoteControl, steps.StopTrafficHistory, exitFunc());

  // Declared after the coordinator so it is joined before the coordinator
  // goes away; the watcher below is joined explicitly at clean-up.
  TaskOwner tasks;
  std::thread signal_watcher([&watch, &coordinator] {
    watch.done().Wait();
    log::Println("shutting down gracefully...");
    coordinator.shutdown(0);
  });
  auto cleanUp = [&] {
    endRemoteControl();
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
      // The failure ends the run with code 1 through the caller.
      coordinator.leaveExitToCaller();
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
