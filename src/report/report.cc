#include "report/report.h"

#include <cmath>
#include <string_view>

#include "common/json_writer.h"
#include "common/log.h"
#include "metrics/cpu.h"
#include "metrics/disk.h"
#include "metrics/gpu.h"
#include "metrics/network.h"
#include "metrics/system.h"
#include "netstatic/traffic_history.h"

namespace vorlix::monitoring {
namespace {

constexpr double kCpuFloor = 0.001;

void appendFailure(std::string& message, std::string_view what, const Error& err) {
  message.append(what).append(": ").append(err.message()).append("\n");
}

// JSON has no NaN or infinity; a report carrying one is not sent at all.
Error checkFinite(double value) {
  if (std::isnan(value)) return Error::New("unsupported value: NaN");
  if (std::isinf(value)) {
    return Error::New(value > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
  }
  return Error();
}

void writeUsage(JsonWriter& json, std::string_view key, const Usage& usage) {
  json.Key(key).BeginObject();
  json.Key("total").Uint(usage.total);
  json.Key("used").Uint(usage.used);
  json.EndObject();
}

// The monthly totals come from the process's traffic history.
const TrafficHistory& trafficHistory() {
  static const TrafficHistory* const kHistory = new TrafficHistory{
      .StartOrContinue = [] { return netstatic::StartOrContinue(); },
      .GetTotalTrafficBetween =
          [](uint64_t start, uint64_t end) {
            std::map<std::string, TrafficTotal> totals;
            for (const auto& [name, data] : netstatic::GetTotalTrafficBetween(start, end)) {
              totals[name] = TrafficTotal{data.tx, data.rx};
            }
            return totals;
          },
  };
  return *kHistory;
}

}  // namespace

ReportSources defaultReportSources() {
  ReportSources s;
  s.CpuUsage = [] { return monitoring::CpuUsage(); };
  s.RamThenSwap = [] { return monitoring::RamThenSwap(); };
  s.Load = [] { return monitoring::Load(); };
  s.Disk = [] { return Disk(); };
  s.NetworkSpeed = [] { return NetworkSpeed(GlobalConfig(), trafficHistory()); };
  s.ConnectionsCount = [] { return ConnectionsCount(); };
  s.Uptime = [] { return monitoring::Uptime(); };
  s.ProcessCount = [] { return monitoring::ProcessCount(); };
  s.GetDetailedGPUInfo = [] { return monitoring::GetDetailedGPUInfo(); };
  s.GetDetailedGPUHost = [] { return monitoring::GetDetailedGPUHost(); };
  return s;
}

Error GenerateReport(JsonWriter& out) {
  static const ReportSources* const kSources = new ReportSources(defaultReportSources());
  return GenerateReport(out, *kSources, GlobalConfig());
}

Result<std::string> GenerateReportText(const ReportSources& sources, const Config& config) {
  JsonWriter json;
  VORLIX_RETURN_IF_ERROR(GenerateReport(json, sources, config));
  return json.take();
}

Error GenerateReport(JsonWriter& json, const ReportSources& sources, const Config& config) {
  double cpu = sources.CpuUsage();
  if (cpu <= kCpuFloor) cpu = kCpuFloor;
  RamAndSwap memory = sources.RamThenSwap();
  LoadAvg load = sources.Load();
  Usage disk = sources.Disk();
  std::string message;
  NetworkSpeedFigures network = sources.NetworkSpeed();
  if (network.err) appendFailure(message, "failed to get network speed", network.err);
  ConnectionCounts connections = sources.ConnectionsCount();
  if (connections.err) appendFailure(message, "failed to get connections", connections.err);
  Result<uint64_t> uptime = sources.Uptime();
  if (!uptime.ok()) appendFailure(message, "failed to get uptime", uptime.error());
  int64_t processes = sources.ProcessCount();

  std::vector<DetailedGPUInfo> devices;
  std::vector<std::string> models;
  double gpu_average = 0;
  if (config.EnableGPU) {
    Result<std::vector<DetailedGPUInfo>> detailed = sources.GetDetailedGPUInfo();
    if (!detailed.ok()) {
      appendFailure(message, "failed to get detailed GPU info", detailed.error());
      Result<std::vector<std::string>> names = sources.GetDetailedGPUHost();
      if (names.ok()) models = std::move(*names);
    } else if (!detailed->empty()) {
      devices = std::move(*detailed);
      double sum = 0;
      for (const DetailedGPUInfo& d : devices) sum += d.Utilization;
      gpu_average = sum / static_cast<double>(devices.size());
    }
  }

  Error unwritable = checkFinite(cpu);
  for (double v : {load.load1, load.load5, load.load15, gpu_average}) {
    if (unwritable.ok()) unwritable = checkFinite(v);
  }
  for (const DetailedGPUInfo& d : devices) {
    if (unwritable.ok()) unwritable = checkFinite(d.Utilization);
  }
  if (unwritable) {
    log::Println("Failed to marshal data:", unwritable);
    return unwritable;
  }

  json.BeginObject();
  json.Key("cpu").BeginObject().Key("usage").Float(cpu).EndObject();
  writeUsage(json, "ram", Usage{memory.ram.total, memory.ram.used});
  writeUsage(json, "swap", memory.swap);
  json.Key("load").BeginObject();
  json.Key("load1").Float(load.load1);
  json.Key("load5").Float(load.load5);
  json.Key("load15").Float(load.load15);
  json.EndObject();
  writeUsage(json, "disk", disk);
  json.Key("network").BeginObject();
  json.Key("up").Uint(network.up);
  json.Key("down").Uint(network.down);
  json.Key("totalUp").Uint(network.totalUp);
  json.Key("totalDown").Uint(network.totalDown);
  json.EndObject();
  json.Key("connections").BeginObject();
  json.Key("tcp").Int(connections.tcp);
  json.Key("udp").Int(connections.udp);
  json.EndObject();
  if (!devices.empty()) {
    json.Key("gpu").BeginObject();
    json.Key("count").Int(static_cast<int64_t>(devices.size()));
    json.Key("average_usage").Float(gpu_average);
    json.Key("detailed_info").BeginArray();
    for (const DetailedGPUInfo& d : devices) {
      json.BeginObject();
      json.Key("name").String(d.Name);
      json.Key("memory_total").Uint(d.MemoryTotal);
      json.Key("memory_used").Uint(d.MemoryUsed);
      json.Key("utilization").Float(d.Utilization);
      json.Key("temperature").Uint(d.Temperature);
      json.EndObject();
    }
    json.EndArray().EndObject();
  } else if (!models.empty()) {
    json.Key("gpu").BeginObject().Key("models").BeginArray();
    for (const std::string& name : models) json.String(name);
    json.EndArray().EndObject();
  }
  json.Key("uptime").Uint(uptime.ValueOr(0));
  json.Key("process").Int(processes);
  json.Key("message").String(message);
  json.EndObject();
  return Error();
}

}  // namespace vorlix::monitoring
