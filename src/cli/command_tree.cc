/*
 * Turns an argument list into Config values and runs the root's handler or that of a subcommand.
 * The table from flagSpecs ties flags to their targets; the constructor stores its defaults and
 * registers it with CLI11, and Run gives it to ArgScanner. The scanner checks and rewrites the
 * arguments without storing a value. Only when it reports no error does CLI11 parse the rewritten
 * list and write through the table's pointers, after which the handler runs. Those pointers lead
 * into the caller's Config and two strings of the CommandTree, so the Config must outlive the
 * tree.
 */
#include "cli/command_tree.h"

#include <CLI/CLI.hpp>
#include <array>
#include <exception>
#include <span>
#include <string_view>
#include <variant>

#include "common/format.h"
#include "common/log.h"

namespace vorlix::cli {
namespace {

constexpr const char* kRootName = "vorlix-agent";

struct CommandSpec {
  const char* name;
  const char* description;
};
// Run picks the handler by comparing these names literally, so a new entry needs a branch there;
// without one it would run the root's handler.
constexpr std::array<CommandSpec, 2> kSubcommands = {{
    {"check-mem", "Check memory usage"},
    {"list-disk", "List all physical disks"},
}};

}  // namespace

// Each row gives the long name, the shorthand (0 for none), the help text and the target, then
// optionally a default and the hidden mark. Without a default the target gets its type's zero
// value. The table holds pointers into the three arguments, so it must not be used after they are
// gone. The array size has to follow when a row is added.
std::array<FlagSpec, 28> flagSpecs(Config& c, std::string& panel_host, std::string& run_as_user) {
  return {{
      {"token", 't', "API token", &c.Token},
      {"token-file", 0, "File holding the API token (readable by its owner only)", &c.TokenFile},
      {"endpoint", 'e', "API endpoint", &c.Endpoint},
      {"auto-discovery", 0, "Auto discovery key for the agent", &c.AutoDiscoveryKey},
      {"disable-auto-update", 0, "Disable automatic updates", &c.DisableAutoUpdate},
      {"disable-web-ssh", 0, "Disable remote control(web ssh and rce)", &c.DisableWebSsh},
      {"interval", 'i', "Interval in seconds", &c.Interval, "3"},
      {"ignore-unsafe-cert", 'u', "Ignore unsafe certificate errors", &c.IgnoreUnsafeCert},
      {"max-retries", 'r', "Maximum number of retries", &c.MaxRetries, "3"},
      {"reconnect-interval", 'c', "Reconnect interval in seconds", &c.ReconnectInterval, "5"},
      {"info-report-interval", 0, "Interval in minutes for reporting basic info",
       &c.InfoReportInterval, "5"},
      {"include-nics", 0, "Comma-separated list of network interfaces to include", &c.IncludeNics},
      {"exclude-nics", 0, "Comma-separated list of network interfaces to exclude", &c.ExcludeNics},
      {"include-mountpoint", 0,
       "Semicolon-separated list of mount points to include for disk statistics",
       &c.IncludeMountpoints},
      {"month-rotate", 0, "Month reset for network statistics (0 to disable)", &c.MonthRotate},
      {"memory-include-cache", 0, "Include cache/buffer in memory usage", &c.MemoryIncludeCache},
      {"memory-exclude-bcf", 0,
       "Use \"raminfo.Used = v.Total - v.Free - v.Buffers - v.Cached\" calculation for memory "
       "usage",
       &c.MemoryReportRawUsed},
      {"custom-dns", 0,
       "Custom DNS server to use (e.g. 8.8.8.8, 114.114.114.114). By default, the program uses "
       "the system DNS resolver.",
       &c.CustomDNS},
      {"gpu", 0, "Enable detailed GPU monitoring (usage, memory, multi-GPU support)", &c.EnableGPU},
      {"show-warning", 0, "Show security warning on Windows, run once as a subprocess",
       &c.ShowWarning},
      {"warning-panel-host", 0, "Panel host shown by the notification helper", &panel_host, "",
       true},
      {"warning-run-as-user", 0, "Agent account shown by the notification helper", &run_as_user, "",
       true},
      {"custom-ipv4", 0, "Custom IPv4 address to use", &c.CustomIpv4},
      {"custom-ipv6", 0, "Custom IPv6 address to use", &c.CustomIpv6},
      {"get-ip-addr-from-nic", 0, "Get IP address from network interface", &c.GetIpAddrFromNic},
      {"config", 0, "Path to the configuration file", &c.ConfigFile},
      {"disable-compression", 0, "Disable v2 gzip/permessage-deflate compression",
       &c.DisableCompression},
      {"prefer-ip-version", 0, "Prefer IP version for dashboard connections: 4 or 6",
       &c.PreferIPVersion},
  }};
}

namespace {

// Exactly these spellings count, and case matters: "yes", "on", "tRUE" and the empty string give
// no value.
std::optional<bool> parseBoolWord(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

// Checks `value` for the flag's type and, when `write` is set, stores it.
// Returns the reason it does not fit, or empty.
std::string applyValue(const FlagSpec& spec, std::string_view value, bool write) {
  // The value is parsed even when write is false, so "abc" for --max-retries is refused before
  // anything has been stored. The last branch takes whatever type the three before it do not name.
  return std::visit(
      [&](auto* target) -> std::string {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (write) *target = value;
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = parseBoolWord(value);
          if (!v) return "expected true or false";
          if (write) *target = *v;
          return {};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto v = parseInt64(value);
          if (!v) return "expected a base-10 integer that fits 64 bits";
          if (write) *target = *v;
          return {};
        } else {
          auto v = parseFloat64(value);
          if (!v) return "expected a number";
          if (write) *target = *v;
          return {};
        }
      },
      spec.target);
}

// Overwrites what the target held, so building a CommandTree resets the fields bound to flags: the
// interval becomes 3 and the token empty. Values from other sources must be put in afterwards or
// they are lost.
void storeDefault(const FlagSpec& spec) {
  std::visit([](auto* target) { *target = {}; }, spec.target);
  if (*spec.default_value != '\0') applyValue(spec, spec.default_value, true);
}

bool isBool(const FlagSpec& spec) { return std::holds_alternative<bool*>(spec.target); }

// The spelling used in error messages: "-t, --token" with a shorthand, "--gpu" without.
std::string displayName(const FlagSpec& spec) {
  std::string name = std::string("--") + spec.name;
  if (spec.shorthand != 0) name = std::string{'-', spec.shorthand, ',', ' '} + name;
  return name;
}

// The arguments rewritten into a form CLI11 reads the way this command line
// is meant to be read: known flags spelled long with their value made
// explicit, unknown flags (and the value that seems to follow them) dropped,
// positionals reduced to the subcommand name. CLI11 alone would reject
// unknown flags or keep them as extras, and would take "yes" or "on" for
// booleans.
struct Scan {
  // Kept in command-line order. A boolean is one item, such as "--gpu=true"; other flags are two,
  // the name and then the value.
  std::vector<std::string> canonical;
  std::string command;  // empty: the root
  bool help = false;
  Error error;
};

// Walks the arguments once with the cursor i_, which the flag methods move forward when they
// consume a value. It refers to the arguments and specs without copying them, and Run moves the
// result out, so a scanner serves for one Run.
class ArgScanner {
 public:
  ArgScanner(const std::vector<std::string>& args, std::span<const FlagSpec> specs)
      : args_(args), specs_(specs) {}

  Scan Run() {
    // Kept apart from scan_.error so the scan goes on after an unknown word: "foo --help" still
    // shows the help, and "foo --interval=x" reports the interval. A flag error ends the loop at
    // once.
    Error unknown_command;
    for (i_ = 0; i_ < args_.size() && scan_.error.ok(); ++i_) {
      const std::string& arg = args_[i_];
      // The empty string and a lone "-" are too short to be flags and count as plain arguments.
      if (arg.size() < 2 || arg[0] != '-') {
        positional(arg, true, unknown_command);
      } else if (arg == "--") {
        // Everything after it is a plain argument, never a command name.
        while (++i_ < args_.size()) positional(args_[i_], false, unknown_command);
      } else if (arg[1] == '-') {
        longFlag(arg);
      } else {
        shortFlags(arg);
      }
    }
    if (scan_.error.ok()) scan_.error = unknown_command;
    return std::move(scan_);
  }

 private:
  void positional(const std::string& arg, bool may_name_command, Error& unknown_command) {
    // Subcommands take and ignore extra arguments; only the first one at the
    // root decides.
    if (!scan_.command.empty() || !unknown_command.ok()) return;
    // After "--" a subcommand's name is just a word, so "-- check-mem" ends as an unknown command,
    // while "check-mem -- x" runs and ignores x.
    if (may_name_command) {
      for (const CommandSpec& sub : kSubcommands) {
        if (arg == sub.name) {
          scan_.command = arg;
          scan_.canonical.push_back(arg);
          return;
        }
      }
    }
    unknown_command = Errorf("unknown command %q for %q", arg, kRootName);
  }

  void longFlag(const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    // Refuses forms such as "---x" and "--=x", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      scan_.error = Errorf("bad flag syntax: %s", arg);
      return;
    }
    // Split at the first equals sign, so "--token=a=b" has the value "a=b". "--token=" has an
    // empty value, which differs from "--token", where the value is the next argument.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);

    if (name == "help") return help(inline_value.value_or("true"));
    const FlagSpec* spec = findLong(name);
    if (spec == nullptr) {
      if (!inline_value) skipUnknownValue();
      return;
    }
    if (inline_value) return accept(*spec, *inline_value);
    // A boolean never takes the next argument: "--gpu false" switches it on and leaves "false" to
    // be read as a plain argument.
    if (isBool(*spec)) return accept(*spec, "true");
    if (i_ + 1 >= args_.size()) {
      scan_.error = Errorf("flag needs an argument: --%s", std::string(name));
      return;
    }
    // The next argument is the value whatever it looks like: "--token --gpu" makes "--gpu" the
    // token.
    accept(*spec, args_[++i_]);
  }

  void shortFlags(const std::string& arg) {
    // A group such as "-ut TOKEN": booleans first, a value flag takes the
    // rest of the group or else the next argument.
    std::string_view rest = std::string_view(arg).substr(1);
    while (!rest.empty() && scan_.error.ok()) {
      const char c = rest[0];
      // Needs at least one character after the equals sign. "-t=abc" gives "abc", but in "-t=" the
      // "=" itself becomes the value through the rest-of-group rule below.
      const bool equals_form = rest.size() > 2 && rest[1] == '=';
      const FlagSpec* spec = findShort(c);
      // The letter h means help only as long as no flag in the table claims it as its shorthand.
      if (c == 'h' && spec == nullptr) {
        help(equals_form ? rest.substr(2) : "true");
        rest = equals_form ? std::string_view() : rest.substr(1);
        continue;
      }
      if (spec == nullptr) {
        if (equals_form) return;
        // Only the unknown letter is passed over, not the group: in "-xu" the u still takes
        // effect, though the argument after the group may be dropped as the value of x.
        skipUnknownValue();
        rest.remove_prefix(1);
        continue;
      }
      if (equals_form) {
        accept(*spec, rest.substr(2));
        return;
      }
      if (isBool(*spec)) {
        accept(*spec, "true");
        rest.remove_prefix(1);
        continue;
      }
      // The rest of the group is the value even when it contains known letters: "-i5" gives 5, and
      // "-tu" gives the token "u".
      if (rest.size() > 1) {
        accept(*spec, rest.substr(1));
        return;
      }
      if (i_ + 1 >= args_.size()) {
        scan_.error = Errorf("flag needs an argument: '%s' in %s", std::string(1, c), arg);
        return;
      }
      accept(*spec, args_[++i_]);
      return;
    }
  }

  // An unknown flag without "=value" takes the next argument as its value
  // unless that looks like a flag itself.
  void skipUnknownValue() {
    // This is a guess: "--foo bar" drops both, and "--foo check-mem" drops the command name too,
    // so the root runs. "--foo -u" keeps -u.
    if (i_ + 1 < args_.size() && !args_[i_ + 1].starts_with('-')) ++i_;
  }

  void help(std::string_view value) {
    std::optional<bool> on = parseBoolWord(value);
    if (!on) {
      scan_.error = Errorf("invalid argument %q for \"-h, --help\" flag: expected true or false",
                           std::string(value));
      return;
    }
    // A false value only leaves the mark alone, so "--help --help=false" still shows the help.
    if (*on) scan_.help = true;
  }

  void accept(const FlagSpec& spec, std::string_view value) {
    // Only a check. Storing is left to CLI11 after the whole line has passed, so an error in a
    // later argument leaves the configuration as it was.
    std::string reason = applyValue(spec, value, false);
    if (!reason.empty()) {
      scan_.error = Errorf("invalid argument %q for %q flag: %s", std::string(value),
                           displayName(spec), reason);
      return;
    }
    std::string long_name = std::string("--") + spec.name;
    if (isBool(spec)) {
      // Reduces the accepted spellings to two that CLI11 reads the same way. The dereference
      // cannot fail, because the check above has already parsed the word.
      scan_.canonical.push_back(long_name + (*parseBoolWord(value) ? "=true" : "=false"));
    } else {
      // Separate, so an empty value is not mistaken for a missing one.
      scan_.canonical.push_back(std::move(long_name));
      scan_.canonical.emplace_back(value);
    }
  }

  const FlagSpec* findLong(std::string_view name) const {
    for (const FlagSpec& spec : specs_) {
      if (name == spec.name) return &spec;
    }
    return nullptr;
  }

  const FlagSpec* findShort(char c) const {
    for (const FlagSpec& spec : specs_) {
      if (spec.shorthand != 0 && spec.shorthand == c) return &spec;
    }
    return nullptr;
  }

  const std::vector<std::string>& args_;
  std::span<const FlagSpec> specs_;
  size_t i_ = 0;
  Scan scan_;
};

}  // namespace

// Has to run before the scanner sees the arguments. Read as a short group, "-autoUpdate" would
// pass over a, switch on -u (ignore certificate errors) and make "oUpdate" the token. Whole
// arguments are compared, so a form with "=value" stays in the list.
std::vector<std::string> stripDeprecatedArgs(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg == "-autoUpdate" || arg == "--autoUpdate") {
      log::Println(
          "WARNING: The -autoUpdate flag is deprecated in version 0.0.9 and later. Use "
          "--disable-auto-update to configure auto-update behavior.");
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (arg == "-memory-mode-available" || arg == "--memory-mode-available") {
      log::Println(
          "WARNING: The --memory-mode-available flag is deprecated in version 1.0.70 and later. "
          "Use --memory-include-cache to report memory usage including cache/buffer.");
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      // The erase moved the next argument to index i, so advancing here would skip it.
      continue;
    }
    ++i;
  }
  return args;
}

CommandTree::CommandTree(Config& config, Commands commands)
    : config_(config),
      commands_(std::move(commands)),
      app_(std::make_unique<CLI::App>("vorlix agent", kRootName)) {
  CLI::App& root = *app_;
  // None or one subcommand; with none, the root's own handler runs.
  root.require_subcommand(0, 1);
  for (const FlagSpec& spec : flagSpecs(config_, warning_panel_host_, warning_run_as_user_)) {
    storeDefault(spec);
    std::string names = std::string("--") + spec.name;
    if (spec.shorthand != 0) names = std::string{'-', spec.shorthand, ','} + names;
    CLI::Option* option = nullptr;
    if (bool* const* target = std::get_if<bool*>(&spec.target)) {
      // CLI11 writes straight into the bool. The first star follows get_if's pointer into the
      // variant, the second the bool pointer stored there.
      option = root.add_flag(names, **target, spec.help);
    } else {
      // The callback holds its own copy of the spec, because the table is a temporary that ends
      // with this loop while the callback runs later, during parse. Returning false makes CLI11
      // report a conversion error.
      option = root.add_option(
          names,
          [spec](const CLI::results_t& results) {
            return applyValue(spec, results.back(), true).empty();
          },
          spec.help);
      // CLI11 would otherwise reject a repeated option; with this the last one wins, as in "-i 3
      // -i 5", which gives 5.
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      option->type_name(std::holds_alternative<std::string*>(spec.target) ? "string"
                        : std::holds_alternative<int64_t*>(spec.target)   ? "int"
                                                                          : "float");
      // Only the text shown in the help; the value itself was stored by storeDefault.
      if (*spec.default_value != '\0') option->default_str(spec.default_value);
    }
    // An empty group keeps the flag out of the help, yet it is still parsed.
    if (spec.hidden) option->group("");
  }

  // The root's flags hold in the subcommands too; list them in their help.
  std::string global_flags;
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(root.get_formatter())) {
    const CLI::App& const_root = root;
    // Made once, after the loop has registered the flags; one added later would be missing. Hidden
    // flags are left out, and so is the root's help flag.
    global_flags = formatter->make_group(
        "Global Options", false, const_root.get_options([&root](const CLI::Option* option) {
          return !option->get_group().empty() && option != root.get_help_ptr();
        }));
  }
  for (const CommandSpec& spec : kSubcommands) {
    CLI::App* sub = root.add_subcommand(spec.name, spec.description);
    // Lets CLI11 hand a flag the subcommand does not know to the root, so "check-mem --gpu" works.
    sub->fallthrough();
    sub->footer(global_flags);
  }
}

CommandTree::~CommandTree() = default;

namespace {

std::string helpText(CLI::App& command, CLI::App& root) {
  std::string name = kRootName;
  if (&command != &root) name += " " + command.get_name();
  return command.get_formatter()->make_help(&command, name, CLI::AppFormatMode::Normal);
}

}  // namespace

Error CommandTree::Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Error error;
  CLI::App* command = app_.get();
  try {
    auto specs = flagSpecs(config_, warning_panel_host_, warning_run_as_user_);
    Scan scan = ArgScanner(args, specs).Run();
    // Chosen before help and errors are handled, so that both print the help of the subcommand
    // that was named.
    if (!scan.command.empty()) command = app_->get_subcommand(scan.command);
    // Looked at before the error, so a request for help wins over an unknown command. Nothing is
    // parsed or stored in that case.
    if (scan.help) {
      out << helpText(*command, *app_);
      return Error();
    }
    error = scan.error;
    if (error.ok()) {
      // CLI11 reads the list from the back.
      std::vector<std::string> reversed(scan.canonical.rbegin(), scan.canonical.rend());
      app_->parse(reversed);
      const std::function<Error()>& run = scan.command == "check-mem"   ? commands_.check_mem
                                          : scan.command == "list-disk" ? commands_.list_disk
                                                                        : commands_.root;
      // A handler that was not set is skipped, and the result is success.
      if (run) error = run();
    }
  } catch (const CLI::Error& e) {
    error = Error::New(e.what());
  } catch (const std::exception& e) {
    // The handler runs inside the try as well, so a standard exception it throws becomes an Error
    // and does not leave Run.
    error = Errorf("%s", e.what());
  }
  // Reached for parse errors and for a failed handler alike, so both print the message followed by
  // the help.
  if (!error.ok()) err << "Error: " << error.message() << "\n" << helpText(*command, *app_);
  return error;
}

std::string CommandTree::Usage() const { return helpText(*app_, *app_); }

}  // namespace vorlix::cli
