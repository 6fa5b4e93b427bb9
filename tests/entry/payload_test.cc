/*
 * Checks how a start payload travels: decodePayload turns JSON text into a vorlixPayload,
 * formatInterval writes an interval as plain decimal text, and writePayloadEnv puts the fields
 * that are set into AGENT_ environment variables. The environment belongs to the whole process, so
 * PayloadEnvTest unsets its four variables before and after a case. The writes inside the
 * environment case build on each other, so their order matters.
 */
#include "entry/payload.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <string>

namespace vorlix::entry {
namespace {

TEST(FormatIntervalTest, ShortestPlainDecimal) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},
      {10, "10"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1e21, "1000000000000000000000"},
      {0.000001, "0.000001"},  // no exponent even for small values
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatInterval(c.value), c.text) << c.value;
  // The longest fixed forms still fit and read back exactly.
  for (double v : {1.7976931348623157e308, 5e-324}) {
    // Without an exponent, 5e-324 needs 324 digits after the point, so the text is read back
    // rather than spelled out, and a failure prints 20 characters of it.
    std::string text = formatInterval(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text.substr(0, 20);
  }
}

TEST(DecodePayloadTest, KeysMatchLikeTheConfigurationFile) {
  vorlixPayload payload;
  // Key case doesn't matter, and the unknown "other" is skipped instead of failing the decode.
  ASSERT_TRUE(decodePayload(R"({"Endpoint":"https://d","TOKEN":"t","disable_web_ssh":true,)"
                            R"("interval":1.5,"other":[1,2]})",
                            payload)
                  .ok());
  EXPECT_EQ(payload.Endpoint, "https://d");
  EXPECT_EQ(payload.Token, "t");
  EXPECT_TRUE(payload.DisableWebSsh);
  EXPECT_EQ(payload.Interval, 1.5);
}

TEST(DecodePayloadTest, MalformedPayloadAppliesNothing) {
  // In both object cases a valid endpoint comes before the member of the wrong type, so an empty
  // Endpoint afterwards proves that a failed decode leaves no partial result.
  for (const char* text : {"{not json", R"({"endpoint":"x","interval":"3"})", "[1]", "",
                           R"({"endpoint":"x","disable_web_ssh":1})"}) {
    vorlixPayload payload;
    EXPECT_FALSE(decodePayload(text, payload).ok()) << text;
    EXPECT_EQ(payload.Endpoint, "") << text;
  }
}

class PayloadEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : {"AGENT_ENDPOINT", "AGENT_TOKEN", "AGENT_DISABLE_WEB_SSH",
                             "AGENT_INTERVAL"}) {
      unsetenv(name);
    }
  }
  static std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "<unset>";
  }
};

TEST_F(PayloadEnvTest, OnlySetFieldsReachTheEnvironment) {
  setenv("AGENT_ENDPOINT", "https://earlier", 1);
  setenv("AGENT_DISABLE_WEB_SSH", "true", 1);
  setenv("AGENT_INTERVAL", "7", 1);
  // An empty string, false and 0 count as not set, so the three values set above survive.
  writePayloadEnv({.Endpoint = "", .Token = "tok", .DisableWebSsh = false, .Interval = 0});
  EXPECT_EQ(env("AGENT_ENDPOINT"), "https://earlier");
  EXPECT_EQ(env("AGENT_TOKEN"), "tok");
  EXPECT_EQ(env("AGENT_DISABLE_WEB_SSH"), "true");  // false never clears
  EXPECT_EQ(env("AGENT_INTERVAL"), "7");

  writePayloadEnv({.Endpoint = "https://new", .Token = "", .DisableWebSsh = true,
                   .Interval = 2.5});
  EXPECT_EQ(env("AGENT_ENDPOINT"), "https://new");
  EXPECT_EQ(env("AGENT_TOKEN"), "tok");
  EXPECT_EQ(env("AGENT_INTERVAL"), "2.5");

  // A negative interval is treated like 0, so the 2.5 written before stays.
  writePayloadEnv({.Interval = -1});
  EXPECT_EQ(env("AGENT_INTERVAL"), "2.5");
}

}  // namespace
}  // namespace vorlix::entry
