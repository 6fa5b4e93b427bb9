/*
 * Checks how the configuration record is filled from environment variables, a JSON file and a
 * token file, and how the IP version preference is validated. Each source is applied over a record
 * that already holds values, and the tests compare records to show which fields changed. Bad
 * environment values are skipped one by one, while a bad config file must leave the record as it
 * was. The file tests share a fixture that gives each test its own temporary directory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace vorlix {
namespace {

// The values the flag registration leaves in the record, with one boolean
// already switched on by a flag so that "never switches off" is visible.
Config flagValues() {
  Config c;
  c.Interval = 3;
  c.MaxRetries = 3;
  c.ReconnectInterval = 5;
  c.InfoReportInterval = 5;
  c.IgnoreUnsafeCert = true;
  return c;
}

// fakeGetenv receives only a name, so the map has to reach it through this pointer. It is set only
// while loadEnv runs.
std::map<std::string, std::string>* fake_env = nullptr;

// Like getenv, an unset name gives null while a variable set to nothing gives an empty string. The
// returned pointer refers into the map and is valid only as long as that entry is.
const char* fakeGetenv(const char* name) {
  auto it = fake_env->find(name);
  return it == fake_env->end() ? nullptr : it->second.c_str();
}

// Both parameters are copies: env outlives the loadFromEnv call that reads it, and start is
// changed here and returned without touching the caller's record.
Config loadEnv(std::map<std::string, std::string> env, Config start = flagValues()) {
  fake_env = &env;
  loadFromEnv(start, fakeGetenv);
  fake_env = nullptr;
  return start;
}

struct EnvCase {
  const char* variable;
  const char* value;
  std::function<void(Config&)> change;  // empty: the record stays as it was
};

// Values are matched whole, with no trimming. Booleans turn on for "true" in any case or "1", and
// no value turns one off. Integers are decimal with at most one sign and must fit in int64.
TEST(LoadFromEnvTest, ParsesEachTypeStrictly) {
  // A hexadecimal float needs a p exponent: 0x1p-2 is 1 times 2^-2, or 0.25, while 0x1 is refused.
  // Underscores are accepted in 0x_1_0p0, which is 16, but not in 1_000. An overflow such as 1e400
  // is ignored, whereas the underflow 1e-400 becomes 0. Strings keep their blanks, and an empty
  // one counts as unset.
  const EnvCase cases[] = {
      {"AGENT_DISABLE_WEB_SSH", "TRUE", [](Config& c) { c.DisableWebSsh = true; }},
      {"AGENT_DISABLE_WEB_SSH", "tRuE", [](Config& c) { c.DisableWebSsh = true; }},
      {"AGENT_DISABLE_WEB_SSH", "1", [](Config& c) { c.DisableWebSsh = true; }},
      {"AGENT_DISABLE_WEB_SSH", "yes", nullptr},
      {"AGENT_DISABLE_WEB_SSH", "on", nullptr},
      {"AGENT_DISABLE_WEB_SSH", "0", nullptr},
      {"AGENT_DISABLE_WEB_SSH", "true ", nullptr},
      {"AGENT_DISABLE_WEB_SSH", "t", nullptr},
      {"AGENT_IGNORE_UNSAFE_CERT", "false", nullptr},
      {"AGENT_IGNORE_UNSAFE_CERT", "0", nullptr},
      {"AGENT_MAX_RETRIES", "5x", nullptr},
      {"AGENT_MAX_RETRIES", "-1", [](Config& c) { c.MaxRetries = -1; }},
      {"AGENT_MAX_RETRIES", "+7", [](Config& c) { c.MaxRetries = 7; }},
      {"AGENT_MAX_RETRIES", "007", [](Config& c) { c.MaxRetries = 7; }},
      {"AGENT_MAX_RETRIES", "9223372036854775807", [](Config& c) { c.MaxRetries = INT64_MAX; }},
      {"AGENT_MAX_RETRIES", "-9223372036854775808", [](Config& c) { c.MaxRetries = INT64_MIN; }},
      {"AGENT_MAX_RETRIES", "9223372036854775808", nullptr},
      {"AGENT_MAX_RETRIES", " 5", nullptr},
      {"AGENT_MAX_RETRIES", "+-5", nullptr},
      {"AGENT_MAX_RETRIES", "-", nullptr},
      {"AGENT_MAX_RETRIES", "0x10", nullptr},
      {"AGENT_MAX_RETRIES", "1_000", nullptr},
      {"AGENT_MAX_RETRIES", "1e3", nullptr},
      {"AGENT_INTERVAL", "0.5", [](Config& c) { c.Interval = 0.5; }},
      {"AGENT_INTERVAL", "1e3", [](Config& c) { c.Interval = 1000; }},
      {"AGENT_INTERVAL", "+2.5", [](Config& c) { c.Interval = 2.5; }},
      {"AGENT_INTERVAL", ".25", [](Config& c) { c.Interval = 0.25; }},
      {"AGENT_INTERVAL", "0x1p-2", [](Config& c) { c.Interval = 0.25; }},
      {"AGENT_INTERVAL", "0x_1_0p0", [](Config& c) { c.Interval = 16; }},
      {"AGENT_INTERVAL", "-Infinity", [](Config& c) { c.Interval = -INFINITY; }},
      {"AGENT_INTERVAL", "1e-400", [](Config& c) { c.Interval = 0; }},
      {"AGENT_INTERVAL", "abc", nullptr},
      {"AGENT_INTERVAL", "1e400", nullptr},
      {"AGENT_INTERVAL", "1_000", nullptr},
      {"AGENT_INTERVAL", "0x1", nullptr},
      {"AGENT_INTERVAL", "0x1_p0", nullptr},
      {"AGENT_INTERVAL", "1e", nullptr},
      {"AGENT_INTERVAL", "+nan", nullptr},
      {"AGENT_INTERVAL", "nan(1)", nullptr},
      {"AGENT_INTERVAL", "infin", nullptr},
      {"AGENT_INTERVAL", " 1", nullptr},
      {"AGENT_TOKEN", " tok en \t", [](Config& c) { c.Token = " tok en \t"; }},
      {"AGENT_TOKEN", "", nullptr},
      {"HOST_PROC", "/host/proc", [](Config& c) { c.HostProc = "/host/proc"; }},
      {"AGENT_HOST_PROC", "/host/proc", nullptr},
      {"AGENT_MEMORY_MODE_AVAILABLE", "true", [](Config& c) { c.MemoryModeAvailable = true; }},
  };
  for (const EnvCase& tc : cases) {
    Config want = flagValues();
    // A row with nullptr holds an empty std::function, which tests false, so want stays at the
    // flag values.
    if (tc.change) tc.change(want);
    // Comparing whole records also catches a value that lands in the wrong field.
    EXPECT_TRUE(loadEnv({{tc.variable, tc.value}}) == want) << tc.variable << "=" << tc.value;
  }
}

TEST(LoadFromEnvTest, NanIsAcceptedInAnyCase) {
  // NaN is unequal to itself, so it cannot be a row in the table above, where records are compared
  // with ==.
  EXPECT_TRUE(std::isnan(loadEnv({{"AGENT_INTERVAL", "NaN"}}).Interval));
}

TEST(LoadFromEnvTest, EveryVariableReachesItsField) {
  // Neighbouring integers get different values, 11 to 14, so two swapped fields would show.
  Config got = loadEnv({
      {"AGENT_AUTO_DISCOVERY_KEY", "key"},
      {"AGENT_DISABLE_AUTO_UPDATE", "true"},
      {"AGENT_DISABLE_WEB_SSH", "true"},
      {"AGENT_MEMORY_MODE_AVAILABLE", "true"},
      {"AGENT_TOKEN", "tok"},
      {"AGENT_TOKEN_FILE", "/etc/tok"},
      {"AGENT_ENDPOINT", "https://dash"},
      {"AGENT_INTERVAL", "1.5"},
      {"AGENT_IGNORE_UNSAFE_CERT", "true"},
      {"AGENT_MAX_RETRIES", "11"},
      {"AGENT_RECONNECT_INTERVAL", "12"},
      {"AGENT_INFO_REPORT_INTERVAL", "13"},
      {"AGENT_INCLUDE_NICS", "eth*"},
      {"AGENT_EXCLUDE_NICS", "lo"},
      {"AGENT_INCLUDE_MOUNTPOINTS", "/;/data"},
      {"AGENT_MONTH_ROTATE", "14"},
      {"AGENT_MEMORY_INCLUDE_CACHE", "true"},
      {"AGENT_MEMORY_REPORT_RAW_USED", "1"},
      {"AGENT_CUSTOM_DNS", "9.9.9.9"},
      {"AGENT_ENABLE_GPU", "true"},
      {"AGENT_SHOW_WARNING", "true"},
      {"AGENT_CUSTOM_IPV4", "192.0.2.1"},
      {"AGENT_CUSTOM_IPV6", "2001:db8::1"},
      {"AGENT_GET_IP_ADDR_FROM_NIC", "true"},
      {"HOST_PROC", "/hp"},
      {"AGENT_CONFIG_FILE", "/etc/a.json"},
      {"AGENT_DISABLE_COMPRESSION", "true"},
      {"AGENT_PREFER_IP_VERSION", "6"},
  });
  // This starts from a plain Config although loadEnv starts from flagValues. That works because
  // the variables above overwrite each field flagValues sets; a variable that was not read would
  // leave, for example, 3 retries instead of 11.
  Config want;
  want.AutoDiscoveryKey = "key";
  want.DisableAutoUpdate = true;
  want.DisableWebSsh = true;
  want.MemoryModeAvailable = true;
  want.Token = "tok";
  want.TokenFile = "/etc/tok";
  want.Endpoint = "https://dash";
  want.Interval = 1.5;
  want.IgnoreUnsafeCert = true;
  want.MaxRetries = 11;
  want.ReconnectInterval = 12;
  want.InfoReportInterval = 13;
  want.IncludeNics = "eth*";
  want.ExcludeNics = "lo";
  want.IncludeMountpoints = "/;/data";
  want.MonthRotate = 14;
  want.MemoryIncludeCache = true;
  want.MemoryReportRawUsed = true;
  want.CustomDNS = "9.9.9.9";
  want.EnableGPU = true;
  want.ShowWarning = true;
  want.CustomIpv4 = "192.0.2.1";
  want.CustomIpv6 = "2001:db8::1";
  want.GetIpAddrFromNic = true;
  want.HostProc = "/hp";
  want.ConfigFile = "/etc/a.json";
  want.DisableCompression = true;
  want.PreferIPVersion = "6";
  EXPECT_TRUE(got == want);
}

TEST(LoadFromEnvTest, DefaultReadsTheProcessEnvironment) {
  ::setenv("AGENT_CUSTOM_DNS", "198.51.100.7", 1);
  Config c;
  // Without a getter argument the lookup goes to the real environment, so the variable is set just
  // before and removed right after to keep it from other tests.
  loadFromEnv(c);
  ::unsetenv("AGENT_CUSTOM_DNS");
  EXPECT_EQ(c.CustomDNS, "198.51.100.7");
}

// Gives each test a fresh directory, with helpers to write files into it and load them.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array, and dir_
    // can be copied from it only after the call.
    char pattern[] = "/tmp/vorlix-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the path is returned. Binary mode keeps the bytes as given, and an existing
    // file is overwritten.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Loads `content` over `start`; on error the record must be untouched.
  Error load(const std::string& content, Config& config) {
    config.ConfigFile = write("config.json", content);
    // The copy is taken after ConfigFile is set, so that assignment does not count as a change
    // made by the loader.
    Config before = config;
    Error err = loadConfigFile(config);
    if (!err.ok()) {
      EXPECT_TRUE(config == before) << "half-applied for: " << content;
    }
    return err;
  }

  std::string dir_;
};

TEST_F(ConfigFileTest, KeysPresentReplaceOnlyTheirFields) {
  Config c = loadEnv({{"AGENT_ENDPOINT", "from-env"}, {"AGENT_TOKEN", "env-token"}});
  Config want = c;
  ASSERT_TRUE(load(R"({"endpoint": "from-file"})", c).ok());
  want.Endpoint = "from-file";
  // load has put the temporary path into c, so the expected record takes it over.
  want.ConfigFile = c.ConfigFile;
  EXPECT_TRUE(c == want);
}

TEST_F(ConfigFileTest, MatchingNullsAndUnknownKeys) {
  Config c = flagValues();
  c.Token = "kept";
  // Keys match without regard to case, null leaves a field alone, and the integer 7 is accepted
  // for a floating-point field. Unknown members are skipped whole: the nested max_retries is not
  // applied, and 1e999 does no harm although it exceeds a double.
  ASSERT_TRUE(load(R"({
    "Endpoint": "capital",
    "MAX_RETRIES": 9,
    "token": null,
    "interval": 7,
    "unknown": {"deep": [1, "x", null, {"max_retries": "ignored"}]},
    "also_unknown": 1e999
  })",
                   c)
                  .ok());
  EXPECT_EQ(c.Endpoint, "capital");
  EXPECT_EQ(c.MaxRetries, 9);
  EXPECT_EQ(c.Token, "kept");
  EXPECT_EQ(c.Interval, 7.0);
}

TEST_F(ConfigFileTest, TopLevelNullChangesNothing) {
  Config c = flagValues();
  // A bare null is a valid document here and behaves like an object without members.
  ASSERT_TRUE(load("null", c).ok());
  Config want = flagValues();
  want.ConfigFile = c.ConfigFile;
  EXPECT_TRUE(c == want);
}

TEST_F(ConfigFileTest, WrongTypesFailWholeFile) {
  // An integer field goes by notation as well as value: 1e2 equals 100 but is refused. In the
  // first row the valid token precedes the bad member, so load's comparison proves that it is not
  // applied alone. The member "gpu" is unknown, so the error names only "enable_gpu".
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"token": "t", "max_retries": "5"})",
       R"(json: cannot unmarshal string into field "max_retries" of type int64)"},
      {R"({"max_retries": 1.5})",
       R"(json: cannot unmarshal number 1.5 into field "max_retries" of type int64)"},
      {R"({"max_retries": 1e2})",
       R"(json: cannot unmarshal number 1e2 into field "max_retries" of type int64)"},
      {R"({"month_rotate": 9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "month_rotate" of type int64)"},
      {R"({"disable_web_ssh": "true"})",
       R"(json: cannot unmarshal string into field "disable_web_ssh" of type bool)"},
      {R"({"gpu": 1, "enable_gpu": 1})",
       R"(json: cannot unmarshal number 1 into field "enable_gpu" of type bool)"},
      {R"({"interval": "3"})",
       R"(json: cannot unmarshal string into field "interval" of type float64)"},
      {R"({"interval": 1e400})",
       R"(json: cannot unmarshal number 1e400 into field "interval" of type float64)"},
      {R"({"endpoint": 5})",
       R"(json: cannot unmarshal number 5 into field "endpoint" of type string)"},
      {R"({"token": ["a"]})", R"(json: cannot unmarshal array into field "token" of type string)"},
      {R"({"custom_dns": {}})",
       R"(json: cannot unmarshal object into field "custom_dns" of type string)"},
      {R"(["endpoint"])", "json: cannot unmarshal array into object"},
      {R"("endpoint")", "json: cannot unmarshal string into object"},
  };
  for (const auto& tc : cases) {
    Config c = flagValues();
    Error err = load(tc.json, c);
    EXPECT_EQ(err.message(), std::string("failed to parse config file: ") + tc.error) << tc.json;
  }
}

TEST_F(ConfigFileTest, MalformedContentIsAParseError) {
  // The fixed seed produces the same random bytes on each run.
  std::mt19937 rng(7);
  std::string random_bytes(4096, '\0');
  for (char& b : random_bytes) b = static_cast<char>(rng());
  // The last row is balanced but 200000 arrays deep, so it must come back as an error and not
  // exhaust the stack.
  const std::string cases[] = {
      "",
      "{",
      R"({"token": "a",})",
      R"({"token": "a"} trailing)",
      "{\"token\": \"\xff\xfe\"}",
      "{\"token\": \"a\x01\"}",
      R"({"token": "a" /* comment */})",
      random_bytes,
      std::string(200000, '[') + std::string(200000, ']'),
  };
  for (const std::string& content : cases) {
    Config c = flagValues();
    c.Token = "before";
    Error err = load(content, c);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // wording after the prefix is left open.
    EXPECT_EQ(err.message().rfind("failed to parse config file: json: ", 0), 0u) << err.message();
  }
}

TEST_F(ConfigFileTest, NestedConfigFileKeyIsNotFollowed) {
  // The second file exists and is readable, so following the key would show up as the endpoint
  // "second".
  std::string second = write("second.json", R"({"endpoint": "second"})");
  Config c = flagValues();
  ASSERT_TRUE(load(R"({"config_file": ")" + second + R"(", "token": "first"})", c).ok());
  // load first stores the path of the first file; the key then replaces it like any other string
  // field.
  EXPECT_EQ(c.ConfigFile, second);
  EXPECT_EQ(c.Token, "first");
  EXPECT_EQ(c.Endpoint, "");
}

TEST_F(ConfigFileTest, ReadFailuresCarryTheSystemError) {
  Config c = flagValues();
  c.ConfigFile = dir_ + "/missing.json";
  EXPECT_EQ(loadConfigFile(c).message(), "failed to read config file: open " + dir_ +
                                             "/missing.json: no such file or directory");

  // A directory can be opened for reading on Linux, so the failure appears at the read and the
  // message says "read" instead of "open".
  c.ConfigFile = dir_;
  EXPECT_EQ(loadConfigFile(c).message(),
            "failed to read config file: read " + dir_ + ": is a directory");

  // This is 16777217 bytes, one more than 16 MiB. Spaces alone would fail to parse as well, so the
  // message shows that the size check came first.
  c.ConfigFile = write("huge.json", std::string((16 << 20) + 1, ' '));
  EXPECT_EQ(loadConfigFile(c).message(),
            "failed to read config file: read " + c.ConfigFile + ": file too large");
}

TEST_F(ConfigFileTest, FifoWithoutWriterDoesNotBlock) {
  std::string path = dir_ + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, which would hang this test.
  // A parse error means that the loader got past the open and the read and found no document.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Config c = flagValues();
  c.ConfigFile = path;
  EXPECT_EQ(loadConfigFile(c).message().rfind("failed to parse config file: ", 0), 0u);
}

TEST_F(ConfigFileTest, EmptyPathReadsNothing) {
  Config c = flagValues();
  // An empty ConfigFile means that no file was asked for, which is a success.
  EXPECT_TRUE(loadConfigFile(c).ok());
  EXPECT_TRUE(c == flagValues());
}

using TokenFileTest = ConfigFileTest;

TEST_F(TokenFileTest, TheFileReplacesTheTokenWithoutItsLineEnd) {
  // Trailing line ends are removed however many there are, with or without a carriage return, but
  // blanks belong to the token.
  const struct {
    const char* content;
    const char* token;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret", "s3cret"},
      {" s3 cret \n\n", " s3 cret "},  // only line ends go
  };
  for (const auto& tc : cases) {
    // The environment supplies a token first, so the result also shows that the file takes
    // precedence.
    Config c = loadEnv({{"AGENT_TOKEN", "from-env"}});
    c.TokenFile = write("token", tc.content);
    // A new file gets its mode from the umask, often 0644, which loadTokenFile would refuse.
    ASSERT_EQ(::chmod(c.TokenFile.c_str(), 0600), 0);
    ASSERT_TRUE(loadTokenFile(c).ok()) << tc.content;
    EXPECT_EQ(c.Token, tc.token) << tc.content;
  }
}

TEST_F(TokenFileTest, RefusesFilesOthersCanReadAndBadPaths) {
  const std::string token = write("token", "s3cret\n");
  const std::string empty = write("empty", "\n");
  // The mode must be acceptable here, or the permission error could hide the one about empty
  // content.
  ASSERT_EQ(::chmod(empty.c_str(), 0600), 0);
  const struct {
    std::string path;
    // The missing path and the directory also use 0, since their errors do not depend on a mode
    // set here.
    mode_t mode;  // 0: left as it is
    std::string error;
  } cases[] = {
      {token, 0640, token + " is readable by group or others (mode 0640); chmod 600 it"},
      {token, 0604, token + " is readable by group or others (mode 0604); chmod 600 it"},
      {token, 0444, token + " is readable by group or others (mode 0444); chmod 600 it"},
      {empty, 0, empty + " is empty"},
      {dir_ + "/missing", 0, "open " + dir_ + "/missing: no such file or directory"},
      {dir_, 0, "read " + dir_ + ": is a directory"},
  };
  for (const auto& tc : cases) {
    if (tc.mode != 0) {
      // chmod is not subject to the umask, so the file has exactly the mode the message is
      // expected to quote.
      ASSERT_EQ(::chmod(tc.path.c_str(), tc.mode), 0);
    }
    Config c = flagValues();
    c.Token = "before";
    c.TokenFile = tc.path;
    EXPECT_EQ(loadTokenFile(c).message(), "failed to read token file: " + tc.error);
    // A refused file must not clear or replace a token obtained earlier.
    EXPECT_EQ(c.Token, "before") << tc.error;
  }
}

TEST_F(TokenFileTest, NoPathLeavesTheToken) {
  Config c = flagValues();
  c.Token = "kept";
  EXPECT_TRUE(loadTokenFile(c).ok());
  EXPECT_EQ(c.Token, "kept");
}

TEST(CheckPreferIPVersionTest, AcceptsOnlyEmptyFourOrSix) {
  // An empty error text means that the value is accepted. The last row expects the newline as a
  // backslash and an n, so the message stays on one line.
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"", ""},
      {"4", ""},
      {"6", ""},
      {" 4", R"(invalid --prefer-ip-version value " 4": expected 4 or 6)"},
      {"44", R"(invalid --prefer-ip-version value "44": expected 4 or 6)"},
      {"v6", R"(invalid --prefer-ip-version value "v6": expected 4 or 6)"},
      {"6\n", R"(invalid --prefer-ip-version value "6\n": expected 4 or 6)"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.PreferIPVersion = tc.value;
    EXPECT_EQ(checkPreferIPVersion(c).message(), tc.error) << tc.value;
  }
}

}  // namespace
}  // namespace vorlix
