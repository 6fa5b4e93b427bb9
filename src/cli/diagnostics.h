// The diagnostic subcommands: what the agent would measure, printed next to
// the figures of every method, so an operator can compare them.
#pragma once

#include "common/error.h"
#include "config/config.h"
#include "metrics/memory.h"
#include "metrics/own_proc_files.h"

namespace vorlix::cli {

// "check-mem": the /proc/meminfo fields (when readable), one line per memory
// method, then the method the report uses with `config`. Never fails.
// `files` names the meminfo file to read (tests point it elsewhere).
Error checkMem(const Config& config, const monitoring::OwnProcFiles& files = {});

// One memory line: "[label] Total: N bytes (M MiB), Used: N bytes (M MiB)".
std::string memoryLine(const monitoring::MemoryUsage& usage);

}  // namespace vorlix::cli
