// The command tree: the root command "vorlix-agent" with the subcommands
// "check-mem" and "list-disk", and every flag of the configuration as a
// persistent flag (accepted before or after the subcommand name).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace CLI {
class App;
}

namespace vorlix::cli {

// Run functions of the three commands.
struct Commands {
  std::function<Error()> root;
  std::function<Error()> check_mem;
  std::function<Error()> list_disk;
};

// One flag as the tree registers it.
struct FlagSpec {
  const char* name;
  char shorthand;  // 0: none
  const char* help;
  ConfigTarget target;
  const char* default_value = "";  // in flag syntax; empty means the zero value
  bool hidden = false;
};

// Every flag in registration order, writing into `c` and, for the two hidden
// flags, into `panel_host` and `run_as_user`.
std::array<FlagSpec, 28> flagSpecs(Config& c, std::string& panel_host, std::string& run_as_user);

// Walks `args` once and removes the deprecated arguments, logging a warning
// for each: "-autoUpdate"/"--autoUpdate" (removed, and the walk stops) and
// "-memory-mode-available"/"--memory-mode-available" (removed, walk goes on).
// Matching is exact; "--autoUpdate=x" is left alone.
std::vector<std::string> stripDeprecatedArgs(std::vector<std::string> args);

class CommandTree {
 public:
  // Builds the tree and registers every flag in table order, which stores
  // each default into its field of `config`. Unknown flags are tolerated.
  // Also registers the two hidden flags "warning-panel-host" and
  // "warning-run-as-user", whose values land in warning_panel_host() and
  // warning_run_as_user().
  CommandTree(Config& config, Commands commands);
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Parses `args` (without the program name) into the config and runs the
  // selected command's function. "--help"/"-h" prints the help text to `out`
  // and succeeds. On a parse error, an unknown command or an error returned
  // by the run function, writes "Error: <text>" and the usage text to `err`
  // and returns the error.
  Error Run(const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

  // The usage/help text of the root command (hidden flags left out).
  std::string Usage() const;

  const std::string& warning_panel_host() const { return warning_panel_host_; }
  const std::string& warning_run_as_user() const { return warning_run_as_user_; }

 private:
  Config& config_;
  Commands commands_;
  std::unique_ptr<CLI::App> app_;
  std::string warning_panel_host_;
  std::string warning_run_as_user_;
};

}  // namespace vorlix::cli
