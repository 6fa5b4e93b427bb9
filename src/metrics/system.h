// Load averages, uptime and the number of processes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring {

// The library's load averages; zeros when they cannot be read.
LoadAvg Load();

// Whole seconds since the host booted, from the library.
Result<uint64_t> Uptime();

// Entries of the proc directory whose name is a number: HostProc when it
// names a directory, else "/proc". 0 when the directory cannot be listed.
int64_t ProcessCount(const Config& config = GlobalConfig());
int64_t processCountLinux(std::string_view host_proc);

}  // namespace vorlix::monitoring
