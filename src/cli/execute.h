// Runs the agent's command tree once, as the command line or the library
// entry does.
#pragma once

#include <string>
#include <vector>

#include "cli/command_tree.h"

namespace vorlix::cli {

// The command tree over GlobalConfig(), built on first use (the library
// builds it while it loads).
CommandTree& GlobalCommandTree();

// Strips deprecated arguments, runs the tree on `args` without the program
// name (args[0]), and after a failed command logs the error and calls the
// exit hook with 1.
void Execute(std::vector<std::string> args);

}  // namespace vorlix::cli
