/*
 * Connects the process's arguments and standard streams to one shared command tree. The tree is a
 * function-local static: the first caller builds it, and later calls reuse it with the same global
 * configuration.
 */
#include "cli/execute.h"

#include <iostream>

#include "cli/diagnostics.h"
#include "common/log.h"
#include "lifecycle/root_run.h"
#include "lifecycle/stop.h"

namespace vorlix::cli {

CommandTree& GlobalCommandTree() {
  static CommandTree tree(GlobalConfig(), Commands{
      .root = [] { return lifecycle::rootRun(GlobalConfig(), lifecycle::defaultRootRunSteps()); },
      .check_mem = [] { return checkMem(GlobalConfig()); },
      .list_disk = [] { return listDisk(GlobalConfig(), std::cout); },
  });
  return tree;
}

void Execute(std::vector<std::string> args) {
  args = stripDeprecatedArgs(std::move(args));
  // Erasing begin() of an empty list would be undefined behaviour.
  if (!args.empty()) args.erase(args.begin());
  Error err = GlobalCommandTree().Run(args, std::cout, std::cerr);
  if (err.ok()) return;
  log::Println(err);
  lifecycle::exitFunc()(1);
}

}  // namespace vorlix::cli
