/*
 * Drives the agent's command-line parser through CommandTree::Run and checks what one run leaves
 * behind: the Config it wrote into, the command it called, and the text on the output and error
 * streams. Building a tree stores the flag defaults in the Config; later runs write only the flags
 * they are given, so the table loops reset the record themselves. The commands are callbacks that
 * note their name and return an error chosen by the test. A second fixture covers
 * stripDeprecatedArgs, which works on the raw arguments before parsing and reports through the log
 * sink.
 */
#include "cli/command_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace vorlix::cli {
namespace {

using Args = std::vector<std::string>;

// The tree writes into config_ itself, not into a copy, so tests can read it and change it between
// runs. config_ must be declared before tree_: members are constructed in declaration order, and
// the tree's constructor already stores defaults in it. The callbacks reach ran_ and run_error_
// through this, so they may be called only once the whole fixture exists.
class CommandTreeTest : public ::testing::Test {
 protected:
  CommandTreeTest()
      : tree_(config_, Commands{
                           .root = [this] { return record("root"); },
                           .check_mem = [this] { return record("check-mem"); },
                           .list_disk = [this] { return record("list-disk"); },
                       }) {}

  // Shared body of the three commands. run_error_ starts as success, so a command fails only in a
  // test that sets it.
  Error record(const std::string& name) {
    ran_.push_back(name);
    return run_error_;
  }

  // Clears the streams and the call list so that each check sees a single run. config_ is left
  // alone on purpose, because what survives from one run to the next is itself under test.
  Error run(const Args& args) {
    out_.str("");
    err_.str("");
    ran_.clear();
    return tree_.Run(args, out_, err_);
  }

  // The record as the registration leaves it.
  static Config defaults() {
    // Fields not assigned here are expected to match a freshly constructed Config after
    // registration.
    Config c;
    c.Interval = 3;
    c.MaxRetries = 3;
    c.ReconnectInterval = 5;
    c.InfoReportInterval = 5;
    return c;
  }

  Config config_;
  CommandTree tree_;
  std::vector<std::string> ran_;
  Error run_error_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Starts from a record with wrong values to show that building a tree overwrites them instead of
// only filling gaps. The empty Commands is enough because this tree is never run.
TEST_F(CommandTreeTest, RegistrationStoresEveryDefault) {
  Config dirty;
  dirty.Token = "stale";
  dirty.EnableGPU = true;
  dirty.MonthRotate = 4;
  dirty.MemoryModeAvailable = true;  // no flag: must survive
  CommandTree tree(dirty, Commands{});
  Config want = defaults();
  want.MemoryModeAvailable = true;
  EXPECT_TRUE(dirty == want);
  EXPECT_TRUE(config_ == defaults());
}

// One command line and its expected effect. A null change means the record must stay at its
// defaults, and command is the single callback that must run.
struct ParseCase {
  Args args;
  std::function<void(Config&)> change;  // applied to the defaults
  const char* command = "root";
};

// A flag that needs a value takes the next argument whatever it looks like, so "--token
// --endpoint" stores "--endpoint". Only the first "=" separates name from value: "--token=a=b"
// gives "a=b". Boolean flags take a value only after "=", and a repeated flag keeps its last
// value. A bare "--" ends flag parsing, so the "--token x" behind it in the check-mem row is
// ignored like other extra arguments.
TEST_F(CommandTreeTest, FlagsInEveryFormAndPosition) {
  // The rows with unknown flags depend on what follows. In "--unknown check-mem" the second word
  // is taken for the flag's value, so root runs. "--unknown --token a" skips one argument only,
  // since the next starts with a dash. "-x=v list-disk" carries its value already, so the
  // subcommand is still found, and in "-xu" just the x is skipped.
  const ParseCase cases[] = {
      {{}, nullptr},
      {{"--token", "abc"}, [](Config& c) { c.Token = "abc"; }},
      {{"--token=abc"}, [](Config& c) { c.Token = "abc"; }},
      {{"--token=a=b"}, [](Config& c) { c.Token = "a=b"; }},
      {{"-t", "abc"}, [](Config& c) { c.Token = "abc"; }},
      {{"-tabc"}, [](Config& c) { c.Token = "abc"; }},
      {{"-t=abc"}, [](Config& c) { c.Token = "abc"; }},
      {{"--token", "x", "--token="}, [](Config& c) { c.Token = ""; }},
      {{"--token", "--endpoint"}, [](Config& c) { c.Token = "--endpoint"; }},
      {{"--token", "check-mem"}, [](Config& c) { c.Token = "check-mem"; }},
      {{"-e", "https://d", "-i", "0.5", "-c", "9"},
       [](Config& c) {
         c.Endpoint = "https://d";
         // The interval is a floating-point number, so fractions and exponents such as 1e3 are
         // accepted; retries and month are given as whole numbers, with an optional sign.
         c.Interval = 0.5;
         c.ReconnectInterval = 9;
       }},
      {{"--max-retries", "-1"}, [](Config& c) { c.MaxRetries = -1; }},
      {{"--max-retries=-1"}, [](Config& c) { c.MaxRetries = -1; }},
      {{"-r", "-1"}, [](Config& c) { c.MaxRetries = -1; }},
      {{"-r-1"}, [](Config& c) { c.MaxRetries = -1; }},
      {{"--month-rotate", "+12"}, [](Config& c) { c.MonthRotate = 12; }},
      {{"--interval=1e3"}, [](Config& c) { c.Interval = 1000; }},
      {{"--gpu"}, [](Config& c) { c.EnableGPU = true; }},
      {{"--gpu", "--gpu=false"}, nullptr},
      {{"--gpu=F"}, nullptr},
      {{"--disable-web-ssh=T"}, [](Config& c) { c.DisableWebSsh = true; }},
      {{"--disable-web-ssh=1"}, [](Config& c) { c.DisableWebSsh = true; }},
      {{"-u"}, [](Config& c) { c.IgnoreUnsafeCert = true; }},
      {{"-u=false"}, nullptr},
      {{"-ut", "tok"},
       [](Config& c) {
         // u takes no value, so the parser moves on to t inside the same argument. Nothing is left
         // after t there, so it takes the next argument, "tok".
         c.IgnoreUnsafeCert = true;
         c.Token = "tok";
       }},
      {{"--show-warning"}, [](Config& c) { c.ShowWarning = true; }},
      {{"--memory-exclude-bcf", "--include-mountpoint", "/;/d"},
       [](Config& c) {
         // The flag and the field have different names here: --memory-exclude-bcf sets
         // MemoryReportRawUsed. The mount point list is stored as given, not yet split at the
         // semicolon.
         c.MemoryReportRawUsed = true;
         c.IncludeMountpoints = "/;/d";
       }},
      {{"--config", "/etc/v.json", "--prefer-ip-version", "6", "--custom-dns", "1.1.1.1"},
       [](Config& c) {
         c.ConfigFile = "/etc/v.json";
         c.PreferIPVersion = "6";
         c.CustomDNS = "1.1.1.1";
       }},
      // Persistent flags after the subcommand; extra arguments ignored there.
      {{"check-mem", "--token", "x", "-u"},
       [](Config& c) {
         c.Token = "x";
         c.IgnoreUnsafeCert = true;
       },
       "check-mem"},
      {{"-t", "x", "list-disk", "extra", "list-disk"},
       [](Config& c) { c.Token = "x"; },
       "list-disk"},
      {{"check-mem", "--", "--token", "x"}, nullptr, "check-mem"},
      // Unknown flags are skipped, with the value that seems to follow them.
      {{"--unknown=v", "--token", "a"}, [](Config& c) { c.Token = "a"; }},
      {{"--unknown", "v", "--token", "a"}, [](Config& c) { c.Token = "a"; }},
      {{"--unknown", "--token", "a"}, [](Config& c) { c.Token = "a"; }},
      {{"--unknown", "check-mem"}, nullptr},
      {{"--unknown"}, nullptr},
      {{"-x", "v", "-t", "a"}, [](Config& c) { c.Token = "a"; }},
      {{"-x=v", "list-disk"}, nullptr, "list-disk"},
      {{"-xu"}, [](Config& c) { c.IgnoreUnsafeCert = true; }},
      {{"--memory-mode-available"}, nullptr},
      {{"list-disk", "--no-such", "-z"}, nullptr, "list-disk"},
      {{"--Token", "x"}, nullptr},
  };
  for (const ParseCase& tc : cases) {
    // A run does not restore defaults, so without this a flag set by one row would still be set in
    // the next.
    config_ = defaults();
    Error err = run(tc.args);
    std::string joined;
    for (const std::string& a : tc.args) joined += "[" + a + "]";
    ASSERT_TRUE(err.ok()) << joined << ": " << err.message();
    Config want = defaults();
    if (tc.change) tc.change(want);
    EXPECT_TRUE(config_ == want) << joined;
    // Comparing the whole list also proves that the command ran exactly once, even for "list-disk
    // extra list-disk".
    EXPECT_EQ(ran_, std::vector<std::string>{tc.command}) << joined;
    // Unknown flags are skipped silently, without a warning on the error stream.
    EXPECT_EQ(err_.str(), "") << joined;
  }
}

// The values of these flags are read back through accessors of the tree. Neither flag name may
// show up in the usage text.
TEST_F(CommandTreeTest, HiddenFlagsAreAcceptedButNotListed) {
  ASSERT_TRUE(run({"--warning-panel-host", "panel.example", "--warning-run-as-user=agent"}).ok());
  EXPECT_EQ(tree_.warning_panel_host(), "panel.example");
  EXPECT_EQ(tree_.warning_run_as_user(), "agent");
  const std::string usage = tree_.Usage();
  EXPECT_EQ(usage.find("warning-panel-host"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("warning-run-as-user"), std::string::npos);
  EXPECT_EQ(usage.find("notification helper"), std::string::npos);
}

// The table is in the order the usage must print, so moving or rewording a flag means changing it
// here as well.
TEST_F(CommandTreeTest, UsageListsFlagsInTableOrderWithTheirTexts) {
  const std::pair<const char*, const char*> flags[] = {
      {"-t,--token", "API token"},
      {"-e,--endpoint", "API endpoint"},
      {"--auto-discovery", "Auto discovery key for the agent"},
      {"--disable-auto-update", "Disable automatic updates"},
      {"--disable-web-ssh", "Disable remote control(web ssh and rce)"},
      {"-i,--interval", "Interval in seconds"},
      {"-u,--ignore-unsafe-cert", "Ignore unsafe certificate errors"},
      {"-r,--max-retries", "Maximum number of retries"},
      {"-c,--reconnect-interval", "Reconnect interval in seconds"},
      {"--info-report-interval", "Interval in minutes for reporting basic info"},
      {"--include-nics", "Comma-separated list of network interfaces to include"},
      {"--exclude-nics", "Comma-separated list of network interfaces to exclude"},
      {"--include-mountpoint",
       "Semicolon-separated list of mount points to include for disk statistics"},
      {"--month-rotate", "Month reset for network statistics (0 to disable)"},
      {"--memory-include-cache", "Include cache/buffer in memory usage"},
      {"--memory-exclude-bcf",
       "Use \"raminfo.Used = v.Total - v.Free - v.Buffers - v.Cached\" calculation for memory "
       "usage"},
      {"--custom-dns",
       "Custom DNS server to use (e.g. 8.8.8.8, 114.114.114.114). By default, the program uses "
       "the system DNS resolver."},
      {"--gpu", "Enable detailed GPU monitoring (usage, memory, multi-GPU support)"},
      {"--show-warning", "Show security warning on Windows, run once as a subprocess"},
      {"--custom-ipv4", "Custom IPv4 address to use"},
      {"--custom-ipv6", "Custom IPv6 address to use"},
      {"--get-ip-addr-from-nic", "Get IP address from network interface"},
      {"--config", "Path to the configuration file"},
      {"--disable-compression", "Disable v2 gzip/permessage-deflate compression"},
      {"--prefer-ip-version", "Prefer IP version for dashboard connections: 4 or 6"},
  };
  const std::string usage = tree_.Usage();
  // Zero works as the starting point because the usage opens with other text, which puts the first
  // flag at a position above 0.
  size_t last = 0;
  for (const auto& [names, help] : flags) {
    // The two spaces before and the one after make the match cover the whole name column: "
    // --token " would not match a line that begins with "  -t,--token ".
    size_t at = usage.find(std::string("  ") + names + " ");
    ASSERT_NE(at, std::string::npos) << names << " missing from:\n" << usage;
    EXPECT_GT(at, last) << names << " out of order";
    // If the help text is missing, both finds return npos, the slice runs to the end of the usage,
    // and the search on it then fails the check.
    size_t line_end = usage.find('\n', usage.find(help, at));
    EXPECT_NE(usage.substr(at, line_end - at).find(help), std::string::npos) << names;
    last = at;
  }
  EXPECT_NE(usage.find("vorlix agent"), std::string::npos);
  EXPECT_NE(usage.find("check-mem"), std::string::npos);
  EXPECT_NE(usage.find("Check memory usage"), std::string::npos);
  EXPECT_NE(usage.find("List all physical disks"), std::string::npos);
}

// Parse errors stop the run before a command is called and write to the error stream only. The
// message names the flag in its full form, "-r, --max-retries", even when just one form was typed.
// After "--" the word check-mem is a plain argument, which root rejects as an unknown command.
// 99999999999999999999 has 20 digits, while the largest signed 64-bit value has 19. In "-ut" the u
// is fine, and the t has nothing left to take.
TEST_F(CommandTreeTest, ErrorsPrintTheTextAndUsage) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{"foo"}, R"(unknown command "foo" for "vorlix-agent")"},
      {{"foo", "check-mem"}, R"(unknown command "foo" for "vorlix-agent")"},
      {{"--", "check-mem"}, R"(unknown command "check-mem" for "vorlix-agent")"},
      {{"--max-retries", "abc"},
       R"(invalid argument "abc" for "-r, --max-retries" flag: expected a base-10 integer that fits 64 bits)"},
      {{"-r", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-r, --max-retries" flag: expected a base-10 integer that fits 64 bits)"},
      {{"check-mem", "--interval", "fast"},
       R"(invalid argument "fast" for "-i, --interval" flag: expected a number)"},
      {{"--gpu=yes"}, R"(invalid argument "yes" for "--gpu" flag: expected true or false)"},
      {{"--gpu="}, R"(invalid argument "" for "--gpu" flag: expected true or false)"},
      {{"--token"}, "flag needs an argument: --token"},
      {{"-t"}, "flag needs an argument: 't' in -t"},
      {{"-ut"}, "flag needs an argument: 't' in -ut"},
      {{"---token", "x"}, "bad flag syntax: ---token"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& tc : cases) {
    config_ = defaults();
    Error err = run(tc.args);
    EXPECT_EQ(err.message(), tc.error);
    EXPECT_TRUE(ran_.empty()) << tc.error;
    const std::string printed = err_.str();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(printed.rfind(std::string("Error: ") + tc.error + "\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("Usage: vorlix-agent"), std::string::npos) << printed;
    EXPECT_EQ(out_.str(), "");
  }
}

// An error from the command itself is reported like a parse error, with the usage after it, and is
// also returned to the caller. The flags were stored before the command ran, so the token stays
// set although the run failed.
TEST_F(CommandTreeTest, RunErrorIsPrintedAndReturned) {
  run_error_ = Error::New("root failed");
  Error err = run({"--token", "t"});
  EXPECT_EQ(err.message(), "root failed");
  EXPECT_EQ(err_.str().rfind("Error: root failed\nvorlix agent\nUsage: vorlix-agent", 0), 0u)
      << err_.str();
  EXPECT_EQ(config_.Token, "t");
}

// Help wins over everything else on the line. "foo --help" does not report the unknown command,
// and "--max-retries x" after --help does not report the bad number. The subcommand is still
// recognised, though, and decides which usage is shown.
TEST_F(CommandTreeTest, HelpPrintsAndRunsNothing) {
  const struct {
    Args args;
    const char* usage_line;
  } cases[] = {
      {{"--help"}, "Usage: vorlix-agent [OPTIONS] [SUBCOMMAND]"},
      {{"-h"}, "Usage: vorlix-agent [OPTIONS] [SUBCOMMAND]"},
      {{"-uh", "--token", "t"}, "Usage: vorlix-agent [OPTIONS] [SUBCOMMAND]"},
      {{"foo", "--help"}, "Usage: vorlix-agent [OPTIONS] [SUBCOMMAND]"},
      {{"check-mem", "-h"}, "Usage: vorlix-agent check-mem [OPTIONS]"},
      {{"--help", "list-disk", "--max-retries", "x"}, "Usage: vorlix-agent list-disk [OPTIONS]"},
  };
  for (const auto& tc : cases) {
    config_ = defaults();
    EXPECT_TRUE(run(tc.args).ok()) << tc.usage_line;
    EXPECT_TRUE(ran_.empty());
    // Requested help goes to the output stream, whereas the usage printed after an error goes to
    // the error stream.
    EXPECT_NE(out_.str().find(tc.usage_line), std::string::npos) << out_.str();
    EXPECT_EQ(err_.str(), "");
    // Flags next to a help request are not stored: "-uh --token t" changes neither the certificate
    // setting nor the token.
    EXPECT_TRUE(config_ == defaults());
  }
  // A subcommand's help also lists the flags it inherits.
  ASSERT_TRUE(run({"list-disk", "--help"}).ok());
  EXPECT_NE(out_.str().find("--reconnect-interval"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("List all physical disks"), std::string::npos);

  // An explicit false is not a request for help.
  EXPECT_TRUE(run({"--help=false"}).ok());
  EXPECT_EQ(ran_, std::vector<std::string>{"root"});
}

// Values changed by other code between runs must survive a run that does not mention them. The
// second run may neither bring back the defaults nor repeat "a", --gpu and 7 from the first.
TEST_F(CommandTreeTest, RepeatedRunsWriteOnlyFlagsPresent) {
  ASSERT_TRUE(run({"--token", "a", "--gpu", "-r", "7"}).ok());
  config_.Token = "changed";
  config_.EnableGPU = false;
  config_.MaxRetries = 1;
  ASSERT_TRUE(run({"check-mem"}).ok());
  EXPECT_EQ(config_.Token, "changed");
  EXPECT_FALSE(config_.EnableGPU);
  EXPECT_EQ(config_.MaxRetries, 1);
  EXPECT_EQ(ran_, std::vector<std::string>{"check-mem"});
  // The chosen subcommand does not carry over either: after check-mem, a line without a subcommand
  // runs root again.
  ASSERT_TRUE(run({"-t", "b"}).ok());
  EXPECT_EQ(config_.Token, "b");
  EXPECT_EQ(ran_, std::vector<std::string>{"root"});
}

// Collects log lines in lines_. The sink captures this, so TearDown has to remove it before the
// fixture is destroyed, or a later log call would write into a dead object.
class StripDeprecatedArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::SetSink({}); }
  std::vector<std::string> lines_;
};

// Both texts end in a newline because the sink receives the line with its terminator, and the test
// compares the end of each line.
constexpr const char* kAutoUpdateWarning =
    "WARNING: The -autoUpdate flag is deprecated in version 0.0.9 and later. Use "
    "--disable-auto-update to configure auto-update behavior.\n";
constexpr const char* kMemoryModeWarning =
    "WARNING: The --memory-mode-available flag is deprecated in version 1.0.70 and later. Use "
    "--memory-include-cache to report memory usage including cache/buffer.\n";

// Spellings with one or two dashes match, but only as a whole argument: "--autoUpdate=true" and
// "autoUpdate" pass through without a warning. The table also fixes which arguments remain when
// different deprecated flags follow each other.
TEST_F(StripDeprecatedArgsTest, RemovesEachOccurrenceWithItsWarning) {
  const struct {
    Args in;
    Args out;
    std::vector<const char*> warnings;
  } cases[] = {
      {{"prog", "--memory-mode-available", "--memory-mode-available", "-t", "x"},
       {"prog", "-t", "x"},
       {kMemoryModeWarning, kMemoryModeWarning}},
      {{"prog", "-autoUpdate", "--memory-mode-available"},
       {"prog", "--memory-mode-available"},
       {kAutoUpdateWarning}},
      {{"prog", "-memory-mode-available", "--autoUpdate", "-autoUpdate"},
       {"prog", "-autoUpdate"},
       {kMemoryModeWarning, kAutoUpdateWarning}},
      {{"prog", "--autoUpdate=true", "--memory-mode-available=1", "autoUpdate"},
       {"prog", "--autoUpdate=true", "--memory-mode-available=1", "autoUpdate"},
       {}},
  };
  for (const auto& tc : cases) {
    // The sink only appends, so lines from the previous row have to go before the count is
    // compared.
    lines_.clear();
    EXPECT_EQ(stripDeprecatedArgs(tc.in), tc.out);
    ASSERT_EQ(lines_.size(), tc.warnings.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
      // Each line carries the logger's date prefix before the message.
      EXPECT_TRUE(lines_[i].ends_with(tc.warnings[i])) << lines_[i];
      // The prefix is 20 characters long. With the suffix check above, the exact size shows that
      // nothing else was added to the line.
      EXPECT_EQ(lines_[i].size(), std::string_view(tc.warnings[i]).size() + 20) << lines_[i];
    }
  }
}

// No flag is registered for a "--memory-mode-available" that stripping leaves behind, so the
// parser skips it. What follows starts with a dash and is not taken for its value, so "-t x" still
// sets the token and check-mem still runs.
TEST_F(StripDeprecatedArgsTest, LeftoverDeprecatedFlagIsSkippedByTheParser) {
  Config config;
  std::vector<std::string> ran;
  CommandTree tree(config, Commands{.check_mem = [&] {
                     ran.push_back("check-mem");
                     return Error();
                   }});
  Args args =
      stripDeprecatedArgs({"-autoUpdate", "--memory-mode-available", "-t", "x", "check-mem"});
  std::ostringstream out, err;
  ASSERT_TRUE(tree.Run(args, out, err).ok()) << err.str();
  EXPECT_EQ(config.Token, "x");
  EXPECT_FALSE(config.MemoryModeAvailable);
  EXPECT_EQ(ran, std::vector<std::string>{"check-mem"});
}

}  // namespace
}  // namespace vorlix::cli
