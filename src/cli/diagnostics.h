// The diagnostic subcommands: what the agent would measure, printed next to
// the figures of every method, so an operator can compare them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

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

// "list-disk": every partition as a table on `out`, then the mount points the
// disk figures are built from (IncludeMountpoints of `config` when set) in
// the log. Never fails.
Error listDisk(const Config& config, std::ostream& out);

// Rows whose cells before the last are padded to the widest cell of their
// column plus two; the last cell of a row is left as it is.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows);

}  // namespace vorlix::cli
