/*
 * Runs the report generator on hand-made ReportSources, a set of callbacks, and checks the JSON
 * that comes out, as exact text or as parsed members. Many tests start from failingSources(),
 * replace the callbacks under test and go through reportText(), which turns a failure into a
 * string so that one comparison covers both outcomes. Later tests write through a JsonWriter,
 * alone and inside the RPC messages, and the last one runs the default sources on a fixture proc
 * tree.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "link/rpc/jsonrpc.h"
#include "metrics/test_support.h"
#include "testing/log_capture.h"

namespace vorlix::monitoring {
namespace {

// A machine where every source fails, each with its fallback figures.
ReportSources failingSources() {
  ReportSources s;
  // The CPU, memory, load, disk and process callbacks have no way to return an error, so here they
  // give zeros and add no line to the report's message.
  s.CpuUsage = [] { return 0.0; };
  s.RamThenSwap = [] { return RamAndSwap{}; };
  s.Load = [] { return LoadAvg{}; };
  s.Disk = [] { return Usage{}; };
  // Network and connection results carry `err` beside their figures, so a failure can still
  // deliver numbers; a Result such as Uptime's holds either a value or an error.
  s.NetworkSpeed = [] { return NetworkSpeedFigures{.err = Error::New("no counters")}; };
  s.ConnectionsCount = [] { return ConnectionCounts{.err = Error::New("no tables")}; };
  s.Uptime = []() -> Result<uint64_t> { return Error::New("open /proc/uptime: denied"); };
  s.ProcessCount = [] { return int64_t{0}; };
  s.GetDetailedGPUInfo = []() -> Result<std::vector<DetailedGPUInfo>> {
    return Error::New("nvidia-smi tool not found");
  };
  s.GetDetailedGPUHost = []() -> Result<std::vector<std::string>> {
    return Error::New("rocm-smi tool not found");
  };
  return s;
}

// The report's text, or "error: <why>" when it failed.
std::string reportText(const ReportSources& sources, const Config& config) {
  // The "error: " prefix is not valid JSON, so a test that parses this text throws on a failed
  // report instead of checking an empty one.
  Result<std::string> text = GenerateReportText(sources, config);
  return text.ok() ? *text : "error: " + text.error().message();
}

Config withGPU(bool on) {
  Config config;
  config.EnableGPU = on;
  return config;
}

TEST(GenerateReportTest, EverySourceFailing) {
  ReportSources sources = failingSources();
  sources.GetDetailedGPUInfo = []() -> Result<std::vector<DetailedGPUInfo>> {
    // ADD_FAILURE records the failure without returning, so the callback still has to supply a
    // value.
    ADD_FAILURE() << "GPU queried with EnableGPU off";
    return std::vector<DetailedGPUInfo>();
  };
  // In the raw strings `\n` is a backslash and an n, the JSON escape. Each failed source adds one
  // line ending in it, in the order network, connections, uptime.
  EXPECT_EQ(reportText(sources, withGPU(false)),
            R"({"cpu":{"usage":0.001},"ram":{"total":0,"used":0},"swap":{"total":0,"used":0},)"
            R"("load":{"load1":0,"load5":0,"load15":0},"disk":{"total":0,"used":0},)"
            R"("network":{"up":0,"down":0,"totalUp":0,"totalDown":0},)"
            R"("connections":{"tcp":0,"udp":0},"uptime":0,"process":0,)"
            R"("message":"failed to get network speed: no counters\nfailed to get connections: )"
            R"(no tables\nfailed to get uptime: open /proc/uptime: denied\n"})");

  // With EnableGPU both GPU queries fail: one more line, still no "gpu".
  std::string with_gpu = reportText(failingSources(), withGPU(true));
  EXPECT_EQ(with_gpu.find("\"gpu\""), std::string::npos);
  // Starting the searched text at the end of the uptime line and closing it with the object's end
  // pins the GPU line as the last one.
  EXPECT_NE(
      with_gpu.find(R"(denied\nfailed to get detailed GPU info: nvidia-smi tool not found\n"})"),
      std::string::npos);
}

TEST(GenerateReportTest, CopiesEveryFigureInOrder) {
  ReportSources s;
  s.CpuUsage = [] { return 12.5; };
  s.RamThenSwap = [] { return RamAndSwap{{8192000000, 4198400000, "htoplike"}, {2048, 1024}}; };
  s.Load = [] { return LoadAvg{0.52, 0.58, 1.25}; };
  s.Disk = [] { return Usage{1000000, 250000}; };
  // The totals come first in this struct and the rates after them: 10 and 20 are expected as
  // totalUp and totalDown, 3 and 4 as up and down.
  s.NetworkSpeed = [] { return NetworkSpeedFigures{10, 20, 3, 4, Error()}; };
  s.ConnectionsCount = [] { return ConnectionCounts{5, 6, Error()}; };
  // The largest uint64_t does not fit a signed 64-bit integer or a double exactly, so the expected
  // digits hold only if the value stays unsigned all the way.
  s.Uptime = []() -> Result<uint64_t> { return uint64_t{18446744073709551615u}; };
  s.ProcessCount = [] { return int64_t{321}; };
  s.GetDetailedGPUInfo = []() -> Result<std::vector<DetailedGPUInfo>> {
    return std::vector<DetailedGPUInfo>{{"RTX 4090", 25757220864, 1073741824, 10, 45},
                                        {"<A100>", 2, 1, 30, 60}};
  };
  s.GetDetailedGPUHost = []() -> Result<std::vector<std::string>> {
    ADD_FAILURE() << "model names asked although the detailed query worked";
    return std::vector<std::string>();
  };
  EXPECT_EQ(reportText(s, withGPU(true)),
            R"({"cpu":{"usage":12.5},"ram":{"total":8192000000,"used":4198400000},)"
            R"("swap":{"total":2048,"used":1024},"load":{"load1":0.52,"load5":0.58,"load15":1.25},)"
            R"("disk":{"total":1000000,"used":250000},)"
            R"("network":{"up":3,"down":4,"totalUp":10,"totalDown":20},)"
            R"("connections":{"tcp":5,"udp":6},)"
            R"("gpu":{"count":2,"average_usage":20,"detailed_info":[)"
            R"({"name":"RTX 4090","memory_total":25757220864,"memory_used":1073741824,)"
            R"("utilization":10,"temperature":45},)"
            R"({"name":"\u003cA100\u003e","memory_total":2,"memory_used":1,)"
            R"("utilization":30,"temperature":60}]},)"
            R"("uptime":18446744073709551615,"process":321,"message":""})");
}

TEST(GenerateReportTest, CpuFloor) {
  const struct {
    double usage;
    // Values below 0.001, negative ones included, are raised to 0.001; 0.0011 is just above the
    // floor and stays as it is.
    const char* written;
  } cases[] = {{0, "0.001"}, {0.001, "0.001"}, {0.0011, "0.0011"}, {-3, "0.001"}, {100, "100"}};
  for (const auto& c : cases) {
    ReportSources s = failingSources();
    s.CpuUsage = [&] { return c.usage; };
    std::string prefix = std::string(R"({"cpu":{"usage":)") + c.written + "},";
    // rfind with position 0 can match only at the start, so this is a prefix test. The closing
    // brace in the prefix keeps 0.001 from matching 0.0011.
    EXPECT_EQ(reportText(s, withGPU(false)).rfind(prefix, 0), 0u) << c.usage;
  }
}

TEST(GenerateReportTest, FailedNetworkKeepsItsFigures) {
  // With MonthRotate the history totals come along with a failed rate measurement.
  ReportSources s = failingSources();
  s.NetworkSpeed = [] { return NetworkSpeedFigures{700, 800, 0, 0, Error::New("no counters")}; };
  std::string report = reportText(s, withGPU(false));
  // The error adds its message line but does not wipe the totals that came with it.
  EXPECT_NE(report.find(R"("network":{"up":0,"down":0,"totalUp":700,"totalDown":800})"),
            std::string::npos);
  EXPECT_NE(report.find(R"("message":"failed to get network speed: no counters\n)"),
            std::string::npos);
}

TEST(GenerateReportTest, GpuForms) {
  using Devices = Result<std::vector<DetailedGPUInfo>>;
  using Names = Result<std::vector<std::string>>;
  const Devices kDetailedFails = Error::New("smi failed");
  // An empty device list counts as success: no "gpu" member and no message line. Model names serve
  // only after the detailed query failed, keep their order, and do not remove its error line. When
  // both queries fail, the message still ends with the detailed query's error.
  const struct {
    const char* name;
    Devices detailed;
    Names models;
    const char* gpu;  // null: no "gpu" member
    bool gpu_line;
  } cases[] = {
      {"no devices", std::vector<DetailedGPUInfo>(), Names(Error::New("unused")), nullptr, false},
      {"models", kDetailedFails, std::vector<std::string>{"B", "A"}, R"({"models":["B","A"]})",
       true},
      {"no models", kDetailedFails, std::vector<std::string>(), nullptr, true},
      {"both fail", kDetailedFails, Names(Error::New("lspci failed")), nullptr, true},
  };
  for (const auto& c : cases) {
    ReportSources s = failingSources();
    s.Uptime = []() -> Result<uint64_t> { return uint64_t{1}; };
    s.GetDetailedGPUInfo = [&] { return c.detailed; };
    s.GetDetailedGPUHost = [&] { return c.models; };
    nlohmann::json report = nlohmann::json::parse(reportText(s, withGPU(true)));
    if (c.gpu) {
      EXPECT_EQ(report["gpu"], nlohmann::json::parse(c.gpu)) << c.name;
    } else {
      // contains() is used because operator[] on a non-const json object would insert a null "gpu"
      // member.
      EXPECT_FALSE(report.contains("gpu")) << c.name;
    }
    std::string message = report["message"];
    EXPECT_EQ(message.ends_with("failed to get detailed GPU info: smi failed\n"), c.gpu_line)
        << c.name << ": " << message;
  }
}

TEST(GenerateReportTest, UnwritableFigureIsAnError) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    // Replaces one callback with one returning a number that JSON cannot express. The new
    // callbacks refer to kNaN and kInf, which outlive the loop.
    std::function<void(ReportSources&)> spoil;
    const char* log;
  } cases[] = {
      {[&](ReportSources& s) { s.CpuUsage = [&] { return kNaN; }; },
       "Failed to marshal data: unsupported value: NaN"},
      {[&](ReportSources& s) { s.Load = [&] {
                                 return LoadAvg{0, -kInf, 0};
                               }; },
       "Failed to marshal data: unsupported value: -Inf"},
      {[&](ReportSources& s) {
         s.GetDetailedGPUInfo = [&]() -> Result<std::vector<DetailedGPUInfo>> {
           return std::vector<DetailedGPUInfo>{{"x", 0, 0, kInf, 0}};
         };
       },
       "Failed to marshal data: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the report is generated, so a line logged by an
    // earlier case cannot satisfy the check.
    testing::LogCapture log;
    ReportSources s = failingSources();
    c.spoil(s);
    JsonWriter out;
    // The open array stands for output the caller has already written: a failed report must take
    // back its own bytes and leave the "[" in place.
    out.BeginArray();
    Error err = GenerateReport(out, s, withGPU(true));
    // The returned error holds only the cause; the logged line has the "Failed to marshal data: "
    // prefix, which is added here for the comparison.
    EXPECT_EQ("Failed to marshal data: " + err.message(), c.log);
    EXPECT_EQ(out.str(), "[") << "nothing written for a failed report";
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

// The session writes the report straight into its message: the bytes must
// be those of the report embedded as text.
TEST(GenerateReportTest, WrittenInPlaceInTheEnvelope) {
  ReportSources s = failingSources();
  s.CpuUsage = [] { return 3.25; };
  s.NetworkSpeed = [] { return NetworkSpeedFigures{10, 20, 3, 4, Error()}; };
  const std::vector<std::string> acks = {"e1"};
  // Captures `s` by reference, so a callback replaced later in this test also changes what `write`
  // produces.
  auto write = [&](JsonWriter& out) { return GenerateReport(out, s, withGPU(false)); };
  const std::string text = reportText(s, withGPU(false));

  // Each builder is called with the callback and with the finished text, and both results must be
  // equal byte for byte.
  Result<std::string> in_place = rpc::BuildReportPayload(write);
  ASSERT_TRUE(in_place.ok()) << in_place.error().message();
  EXPECT_EQ(*in_place, rpc::BuildReportPayload(text).value());
  Result<std::string> request = rpc::BuildReportRequest("report-1", write, acks);
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_EQ(*request, rpc::BuildReportRequest("report-1", text, acks).value());

  // A report that cannot be written leaves no message to send.
  testing::LogCapture log;
  s.CpuUsage = [] { return std::numeric_limits<double>::quiet_NaN(); };
  EXPECT_EQ(rpc::BuildReportPayload(write).error().message(), "unsupported value: NaN");
  EXPECT_EQ(rpc::BuildReportRequest("report-1", write, acks).error().message(),
            "unsupported value: NaN");
}

TEST(GenerateReportTest, DefaultSourcesReadTheHostProcTree) {
  ScopedEnv env("HOST_PROC", fixture("host").c_str());
  nlohmann::json report = nlohmann::json::parse(reportText(defaultReportSources(), withGPU(false)));
  // Comparing parsed values leaves number spelling and member order out of it; the exact-text
  // tests above cover those.
  EXPECT_EQ(report["load"], nlohmann::json::parse(R"({"load1":0.52,"load5":0.58,"load15":1.25})"));
  EXPECT_EQ(report["uptime"], 350735);
  EXPECT_EQ(report["disk"], nlohmann::json::parse(R"({"total":0,"used":0})"));
  EXPECT_GE(report["process"].get<int64_t>(), 1);
  EXPECT_FALSE(report.contains("gpu"));
  // The tree has no net directory: the interface counters fail, while the
  // connection count falls back to the kernel's socket list.
  EXPECT_EQ(report["message"],
            "failed to get network speed: failed to get network IO counters: open " +
                fixture("host") + "/net/dev: no such file or directory\n");
}

}  // namespace
}  // namespace vorlix::monitoring
