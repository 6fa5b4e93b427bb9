#include "link/rpc/jsonrpc.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "common/format.h"
#include "common/json_writer.h"

namespace vorlix::rpc {
namespace {

using Json = nlohmann::json;

// How much of a reply body its error texts show.
constexpr size_t kBodySnippet = 120;

// ---- Encoding

void writeIDs(JsonWriter& w, std::span<const std::string> ids) {
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
}

// The envelope around params that the caller writes.
template <typename WriteParams>
std::string envelope(std::string_view method, const std::string_view* id, WriteParams params) {
  JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String(method).Key("params");
  params(w);
  if (id != nullptr) w.Key("id").String(*id);
  w.EndObject();
  return w.take();
}

// Embedded JSON must be one value, or the message around it is broken.
Error checkRaw(std::string_view json, std::string_view what) {
  bool valid = false;
  try {
    valid = Json::accept(json.begin(), json.end());
  } catch (...) {
  }
  if (valid) return Error();
  Result<Json> parsed = ParseJSON(json);
  Error cause = parsed.ok() ? Error::New("json: invalid value") : parsed.error();
  return Error::Wrap(Format("invalid %s JSON", what), cause);
}

ReportWriter rawReport(std::string_view json) {
  return [json](JsonWriter& w) {
    w.Raw(json);
    return Error();
  };
}

Result<std::string> rawMessage(std::string_view method, std::string_view params_json,
                               const std::string_view* id) {
  JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String(method);
  if (!params_json.empty()) {
    VORLIX_RETURN_IF_ERROR(checkRaw(params_json, "params"));
    w.Key("params").Raw(params_json);
  }
  if (id != nullptr) w.Key("id").String(*id);
  w.EndObject();
  return w.take();
}

}  // namespace

Request NewRequest(std::string method, std::optional<nlohmann::json> params, nlohmann::json id) {
  return Request{"2.0", std::move(method), std::move(params), std::move(id)};
}

Request NewNotification(std::string method, std::optional<nlohmann::json> params) {
  return Request{"2.0", std::move(method), std::move(params), std::nullopt};
}

std::string Encode(const Request& request) {
  JsonWriter w;
  w.BeginObject().Key("jsonrpc").String(request.JSONRPC).Key("method").String(request.Method);
  if (request.Params) w.Key("params").Value(*request.Params);
  if (request.ID) w.Key("id").Value(*request.ID);
  w.EndObject();
  return w.take();
}

std::string NewRequestID(std::string_view prefix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return Format("%s-%d", prefix, nanos);
}

Result<std::string> BuildReportPayload(std::string_view report_json) {
  VORLIX_RETURN_IF_ERROR(checkRaw(report_json, "report"));
  return BuildReportPayload(rawReport(report_json));
}

Result<std::string> BuildReportRequest(std::string_view id, std::string_view report_json,
                                       std::span<const std::string> ack_ids) {
  VORLIX_RETURN_IF_ERROR(checkRaw(report_json, "report"));
  return BuildReportRequest(id, rawReport(report_json), ack_ids);
}

Result<std::string> BuildReportPayload(const ReportWriter& write_report) {
  Error failed;
  std::string message = envelope(kMethodReport, nullptr, [&](JsonWriter& w) {
    w.BeginObject().Key("report");
    failed = write_report(w);
    w.EndObject();
  });
  if (failed) return failed;
  return message;
}

Result<std::string> BuildReportRequest(std::string_view id, const ReportWriter& write_report,
                                       std::span<const std::string> ack_ids) {
  Error failed;
  std::string message = envelope(kMethodReport, &id, [&](JsonWriter& w) {
    w.BeginObject().Key("report");
    failed = write_report(w);
    if (!ack_ids.empty()) {
      w.Key("ack_event_ids");
      writeIDs(w, ack_ids);
    }
    w.EndObject();
  });
  if (failed) return failed;
  return message;
}

std::string BuildBasicInfoPayload(const nlohmann::json& info) {
  return envelope(kMethodBasicInfo, nullptr,
                  [&](JsonWriter& w) { w.BeginObject().Key("info").Value(info).EndObject(); });
}

std::string BuildPingResultPayload(uint64_t task_id, std::string_view ping_type, int64_t value,
                                   TimePoint finished_at) {
  return envelope(kMethodPingResult, nullptr, [&](JsonWriter& w) {
    w.BeginObject()
        .Key("finished_at")
        .String(FormatRFC3339Nano(finished_at))
        .Key("ping_type")
        .String(ping_type)
        .Key("task_id")
        .Uint(task_id)
        .Key("value")
        .Int(value)
        .EndObject();
  });
}

std::string BuildPullRequest(std::string_view id, std::span<const std::string> ack_ids) {
  static constexpr std::string_view kCapabilities[] = {"exec",  "ping",     "message",
                                                       "event", "terminal", "file"};
  return envelope(kMethodPull, &id, [&](JsonWriter& w) {
    w.BeginObject().Key("ack_event_ids");
    writeIDs(w, ack_ids);
    w.Key("capabilities").BeginArray();
    for (std::string_view capability : kCapabilities) w.String(capability);
    w.EndArray().EndObject();
  });
}

MessageFrame TaskResultFrame(const TaskResultParams& params) {
  size_t text_at = 0;
  std::string whole = envelope(kMethodTaskResult, nullptr, [&](JsonWriter& w) {
    w.BeginObject().Key("task_id").String(params.TaskID).Key("result");
    text_at = w.str().size() + 1;  // past the opening quote
    w.String("")
        .Key("exit_code")
        .Int(params.ExitCode)
        .Key("finished_at")
        .String(FormatRFC3339Nano(params.FinishedAt))
        .EndObject();
  });
  return {whole.substr(0, text_at), whole.substr(text_at)};
}

std::string BuildTaskResultPayload(const TaskResultParams& params) {
  MessageFrame frame = TaskResultFrame(params);
  std::string out = std::move(frame.head);
  size_t room = SIZE_MAX;
  AppendJsonStringPart(out, params.Result, room, false);
  out.append(frame.tail);
  return out;
}

Result<std::string> EncodeNotification(std::string_view method, std::string_view params_json) {
  return rawMessage(method, params_json, nullptr);
}

Result<std::string> EncodeRequest(std::string_view method, std::string_view params_json,
                                  std::string_view id) {
  return rawMessage(method, params_json, &id);
}

Result<Request> DecodeRequest(std::string_view text) {
  Request out;
  const BindField fields[] = {
      {"jsonrpc", &out.JSONRPC}, {"method", &out.Method}, {"params", &out.Params}, {"id", &out.ID}};
  VORLIX_RETURN_IF_ERROR(BindJSON(text, fields));
  return out;
}

Result<Response> DecodeResponse(std::string_view text) {
  Response out;
  std::optional<Json> error;
  const BindField fields[] = {
      {"jsonrpc", &out.JSONRPC}, {"id", &out.ID}, {"result", &out.Result}, {"error", &error}};
  VORLIX_RETURN_IF_ERROR(BindJSON(text, fields));
  if (error) {
    if (!error->is_object()) {
      return Errorf("json: cannot unmarshal %s into field \"error\" of type object",
                    JSONKindName(*error));
    }
    RPCError rpc_error;
    const BindField error_fields[] = {
        {"code", &rpc_error.Code}, {"message", &rpc_error.Message}, {"data", &rpc_error.Data}};
    VORLIX_RETURN_IF_ERROR(BindParams(*error, error_fields, "error."));
    out.Error = std::move(rpc_error);
  }
  return out;
}

Error BindResult(const Response& response, EventResult& out) {
  if (!response.Result) {
    out = EventResult();
    return Error();
  }
  try {
    EventResult result;
    Json events;
    const BindField fields[] = {{"status", &result.Status}, {"events", &events}};
    VORLIX_RETURN_IF_ERROR(BindParams(*response.Result, fields));
    if (!events.is_null() && !events.is_array()) {
      return Errorf("json: cannot unmarshal %s into field \"events\" of type list",
                    JSONKindName(events));
    }
    if (events.is_array()) {
      result.Events.reserve(events.size());
      for (const Json& element : events) {
        Event event;
        if (!element.is_null() && !element.is_object()) {
          return Errorf("json: cannot unmarshal %s into field \"events\" of type list of objects",
                        JSONKindName(element));
        }
        const BindField event_fields[] = {{"id", &event.ID},
                                          {"method", &event.Method},
                                          {"params", &event.Params},
                                          {"created_at", &event.CreatedAt},
                                          {"expires_at", &event.ExpiresAt}};
        VORLIX_RETURN_IF_ERROR(BindParams(element, event_fields, "events."));
        result.Events.push_back(std::move(event));
      }
    }
    out = std::move(result);
    return Error();
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  }
}

std::string rpcURL(const Config& config) {
  std::string_view endpoint = config.Endpoint;
  if (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + "/api/clients/v2/rpc?token=" + config.Token;
}

Result<Response> parseV2Response(std::string_view body) {
  const std::string snippet = Quote(body.substr(0, kBodySnippet));
  Result<Response> decoded = DecodeResponse(body);
  if (!decoded.ok()) {
    return Errorf("invalid v2 JSON-RPC response: %w, body: %s", decoded.error(), snippet);
  }
  if (decoded->JSONRPC != "2.0") {
    return Errorf("invalid v2 JSON-RPC version %q, body: %s", decoded->JSONRPC, snippet);
  }
  if (decoded->Error) {
    return Errorf("v2 rpc error %d: %s", decoded->Error->Code, decoded->Error->Message);
  }
  return decoded;
}

const ErrorTag kHTTPStatusError = {"httpStatusError"};

std::string httpStatusError::Error() const {
  if (!Body.empty()) return Format("status code: %d,%s", StatusCode, Body);
  if (!Status.empty()) return Status;
  return Format("status code: %d", StatusCode);
}

::vorlix::Error httpStatusError::ToError() const {
  return ::vorlix::Error::Tagged(kHTTPStatusError, Error());
}

}  // namespace vorlix::rpc
