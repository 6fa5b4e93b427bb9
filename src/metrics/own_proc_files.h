#pragma once

namespace vorlix::monitoring {

// The files the agent reads itself, at fixed paths: HOST_PROC and the
// HostProc setting do not apply to them. Tests point them at fixtures.
struct OwnProcFiles {
  const char* meminfo = "/proc/meminfo";
  const char* cpuinfo = "/proc/cpuinfo";
};

}  // namespace vorlix::monitoring
