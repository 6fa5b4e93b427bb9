// Prints the agent's settings as one markdown table (flag, environment
// variable, file key, type, default, meaning), straight from the tables the
// command line and the configuration sources use, so the operator's guide
// cannot drift from the program. A test compares docs/operating.md with it.
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command_tree.h"
#include "config/config.h"

namespace {

using vorlix::ConfigTarget;

// The two fields no flag writes carry no help text of their own.
std::string_view flaglessMeaning(std::string_view env) {
  if (env == "HOST_PROC") return "Root of the proc file system; empty means /proc";
  if (env == "AGENT_MEMORY_MODE_AVAILABLE") return "Deprecated; accepted and ignored";
  return "";
}

const char* typeName(const ConfigTarget& target) {
  if (std::holds_alternative<std::string*>(target)) return "string";
  if (std::holds_alternative<bool*>(target)) return "boolean";
  if (std::holds_alternative<int64_t*>(target)) return "integer";
  return "number";
}

std::string zeroValue(const ConfigTarget& target) {
  if (std::holds_alternative<std::string*>(target)) return "empty";
  if (std::holds_alternative<bool*>(target)) return "false";
  return "0";
}

// Keeps a help text inside its table cell.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main() {
  vorlix::Config config;
  std::string panel_host;
  std::string run_as_user;
  const auto flags = vorlix::cli::flagSpecs(config, panel_host, run_as_user);
  const auto fields = vorlix::configFields(config);

  std::printf("| Flag | Environment variable | File key | Type | Default | Meaning |\n");
  std::printf("|---|---|---|---|---|---|\n");
  auto row = [](const vorlix::ConfigField& field, const vorlix::cli::FlagSpec* flag) {
    std::string names = "none";
    std::string fallback = zeroValue(field.target);
    std::string meaning(flaglessMeaning(field.env));
    if (flag != nullptr) {
      names = std::string("`--") + flag->name + "`";
      if (flag->shorthand != 0) names += std::string(", `-") + flag->shorthand + "`";
      if (*flag->default_value != '\0') fallback = flag->default_value;
      meaning = flag->help;
    }
    std::printf("| %s | `%s` | `%s` | %s | %s | %s |\n", names.c_str(), field.env,
                std::string(field.json_key).c_str(), typeName(field.target), fallback.c_str(),
                cell(meaning).c_str());
  };

  // In the order of --help, then the settings that have no flag.
  for (const auto& flag : flags) {
    if (flag.hidden) continue;
    for (const auto& field : fields) {
      if (field.target == flag.target) row(field, &flag);
    }
  }
  for (const auto& field : fields) {
    bool has_flag = false;
    for (const auto& flag : flags) has_flag |= flag.target == field.target;
    if (!has_flag) row(field, nullptr);
  }
  return 0;
}
