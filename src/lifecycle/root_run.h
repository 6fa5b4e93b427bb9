// The root run: finishes the configuration, sets up the process-wide
// services, runs the main loop (describe the host, hold one server session,
// repeat) until a stop is requested, and cleans up.
//
// The services come in through RootRunSteps so that each subsystem plugs in
// its own operations and tests can watch the order of the steps.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "config/config.h"

namespace vorlix::lifecycle {

using NameList = std::vector<std::string>;

struct RootRunSteps {
  // Whether a stop was requested; the main loop asks before each pass.
  std::function<bool()> stopRequested;

  // Connects the server's events to the subsystems that do the work.
  std::function<void()> installEventHandlers;
  // One-time probes whose answer holds for the life of the process.
  std::function<void()> prepareMeasurements;

  // Given the watch context's done signal, installs the remote-control
  // warning; returns a restore function (callable many times, acts once).
  std::function<std::function<void()>(const Signal& watch_done)> startSecurityWarning;

  // Ends every terminal session (their shells included) and waits for them.
  std::function<void()> stopTerminals;

  // Traffic history.
  std::function<Error()> StartOrContinue;
  std::function<Error(const NameList* interfaces, int64_t retention_days,
                      int64_t detect_interval, int64_t save_interval)>
      SetNewConfig;
  std::function<Error()> StopTrafficHistory;

  std::function<Result<NameList>()> InterfaceList;
  std::function<Result<NameList>()> DiskList;

  // Makes the normalised form of the text the resolver's name server.
  std::function<void(const std::string& custom_dns)> SetCustomDNSServer;

  // Registers by discovery key; sets the token in the configuration.
  std::function<Error()> handleAutoDiscovery;

  // From now on the default HTTP transport skips certificate checks.
  std::function<void()> skipDefaultTransportVerification;

  // Self-update: a check now, and scheduled checks on a task of their own
  // until `stop` closes; `on_installed` is called once after an install.
  std::function<Error()> CheckAndUpdate;
  std::function<void(const Signal& stop, std::function<void()> on_installed)> DoUpdateWorks;

  // Host description: periodic uploads on a task until `stop` closes, and
  // one upload now (logs its own outcome).
  std::function<void(const Signal& stop)> DoUploadBasicInfoWorks;
  std::function<void()> UpdateBasicInfo;

  // Holds one connection to the server until it is lost or ends; returns
  // promptly once the server link's stop signal is closed.
  std::function<void()> EstablishWebSocketConnection;
};

// What this build provides for each step. Steps whose subsystem is not part
// of the build say so through their errors and never report a success that
// did not happen.
RootRunSteps defaultRootRunSteps();

// The run function of the root command. Reads the environment, the
// configuration file and the token file into `config` (unless ShowWarning
// is already set, in which case it returns at once).
Error rootRun(Config& config, const RootRunSteps& steps);

// True when the run must end because the check installed an update (the
// coordinator then has 42); logs any other failure as "[ERROR] <error>".
class shutdownCoordinator;
bool handleUpdateCheckResult(const Error& err, shutdownCoordinator& coordinator);

}  // namespace vorlix::lifecycle
