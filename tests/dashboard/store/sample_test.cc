/*
 * Checks how the JSON text of an agent report becomes a Sample. One full report shows which member
 * feeds which field, a table shows what odd members turn into, and a last test lists texts that
 * are refused as a whole. The line between the two is that a wrong member costs only its own
 * figure, while text that is not a readable JSON object yields an error and no Sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dashboard/store/store.h"

namespace vorlix::dashboard::store {
namespace {

// A report as the agent writes it.
constexpr const char* kReport =
    R"({"cpu":{"usage":12.5},"ram":{"total":8000,"used":3000},"swap":{"total":2000,"used":10},)"
    R"("load":{"load1":0.5,"load5":0.25,"load15":1},"disk":{"total":500000,"used":250000},)"
    R"("network":{"up":100,"down":200,"totalUp":18446744073709551615,"totalDown":40},)"
    R"("connections":{"tcp":7,"udp":3},)"
    R"("gpu":{"count":2,"average_usage":20,"detailed_info":[]},)"
    R"("uptime":3600,"process":123,"message":""})";

TEST(SampleFromReportTest, ReadsEveryFigure) {
  const Result<Sample> s = SampleFromReport(kReport);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->cpu, 12.5);
  EXPECT_EQ(s->ram_total, 8000u);
  EXPECT_EQ(s->ram_used, 3000u);
  EXPECT_EQ(s->swap_total, 2000u);
  EXPECT_EQ(s->swap_used, 10u);
  EXPECT_EQ(s->disk_total, 500000u);
  EXPECT_EQ(s->disk_used, 250000u);
  EXPECT_EQ(s->load1, 0.5);
  EXPECT_EQ(s->load5, 0.25);
  EXPECT_EQ(s->load15, 1);
  EXPECT_EQ(s->net_up, 100u);
  EXPECT_EQ(s->net_down, 200u);
  // The largest 64-bit value has no exact double, so this fails if counters are read through
  // floating point.
  EXPECT_EQ(s->net_total_up, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s->net_total_down, 40u);
  EXPECT_EQ(s->tcp, 7);
  EXPECT_EQ(s->udp, 3);
  EXPECT_EQ(s->uptime, 3600u);
  EXPECT_EQ(s->process, 123);
  EXPECT_EQ(s->gpu_usage, 20);
}

TEST(SampleFromReportTest, OddMembersFallBackWithoutNaN) {
  // The expected fields are filled by position, so a row must spell out those before the one it is
  // about: 0, 0, 0, -3 sets tcp.
  struct Case {
    const char* name;
    const char* report;
    // Fields checked; the rest must be 0 (gpu_usage -1).
    double cpu = 0;
    uint64_t ram_used = 0;
    uint64_t net_up = 0;
    int64_t tcp = 0;
    uint64_t uptime = 0;
    // -1 stands for no GPU figure, which keeps it apart from a GPU that reports 0.
    double gpu_usage = -1;
  };
  // Wrong types count as absent, and numbers are fitted to the field: 1900.7 is cut to 1900, -5
  // becomes 0 in an unsigned field, and 1e30 becomes the largest uint64_t. A GPU usage of -4
  // becomes 0, not -1, because a figure was given.
  const Case cases[] = {
      {"empty object", "{}"},
      {"cpu as text", R"({"cpu":"high"})"},
      {"cpu object holds a text", R"({"cpu":{"usage":"12"}})"},
      {"ram as array", R"({"ram":[1,2]})"},
      {"used as text", R"({"ram":{"used":"5"}})"},
      {"used as bool", R"({"ram":{"used":true}})"},
      {"negative unsigned", R"({"ram":{"used":-5},"network":{"up":-1.5}})"},
      {"fraction in unsigned", R"({"ram":{"used":1900.7}})", 0, 1900},
      {"unsigned beyond 64 bits", R"({"ram":{"used":1e30}})", 0,
       std::numeric_limits<uint64_t>::max()},
      {"negative signed kept", R"({"connections":{"tcp":-3}})", 0, 0, 0, -3},
      {"signed beyond 64 bits", R"({"connections":{"tcp":18446744073709551615}})", 0, 0, 0,
       std::numeric_limits<int64_t>::max()},
      {"null members", R"({"cpu":null,"uptime":null,"gpu":null})"},
      {"uptime as object", R"({"uptime":{"s":1}})"},
      {"gpu model names only", R"({"gpu":{"models":["A","B"]}})"},
      {"gpu usage as text", R"({"gpu":{"average_usage":"20"}})"},
      {"gpu negative usage", R"({"gpu":{"average_usage":-4}})", 0, 0, 0, 0, 0, 0},
      {"gpu as number", R"({"gpu":5})"},
      {"integer cpu", R"({"cpu":{"usage":3},"uptime":9})", 3, 0, 0, 0, 9},
      {"unknown members ignored", R"({"extra":{"x":[1]},"network":{"up":8}})", 0, 0, 8},
  };
  for (const Case& c : cases) {
    const Result<Sample> s = SampleFromReport(c.report);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->cpu, c.cpu) << c.name;
    EXPECT_EQ(s->ram_used, c.ram_used) << c.name;
    EXPECT_EQ(s->net_up, c.net_up) << c.name;
    EXPECT_EQ(s->tcp, c.tcp) << c.name;
    EXPECT_EQ(s->uptime, c.uptime) << c.name;
    EXPECT_EQ(s->gpu_usage, c.gpu_usage) << c.name;
    // NaN compares unequal to everything, itself included, so it needs its own check; the load
    // figures have no column in the table.
    for (double v : {s->cpu, s->load1, s->load5, s->load15, s->gpu_usage}) {
      EXPECT_FALSE(std::isnan(v)) << c.name;
    }
  }
}

TEST(SampleFromReportTest, RefusesWhatIsNoReport) {
  // 100 arrays inside the object below are well-formed JSON, so this text is refused for its depth
  // alone.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The last text holds the byte 0xff, which cannot occur in UTF-8.
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("not json"), std::string("[]"),
        std::string("42"), std::string(R"("text")"), std::string(R"({"a":)") + deep + "}",
        std::string("{\"message\":\"\xff\"}")}) {
    const Result<Sample> s = SampleFromReport(text);
    ASSERT_FALSE(s.ok()) << text;
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(s.error().message().rfind("failed to read report: ", 0), 0u) << s.error().message();
  }
  // A number beyond a double is refused or left out, never infinite.
  const Result<Sample> huge = SampleFromReport(R"({"cpu":{"usage":1e400}})");
  // Both outcomes are accepted because parsers differ on 1e400: some report an error, others go on
  // without the number.
  if (huge.ok()) {
    EXPECT_EQ(huge->cpu, 0);
  }
}

}  // namespace
}  // namespace vorlix::dashboard::store
