// JSON-RPC 2.0 messages between the agent and the dashboard: the records, the
// builders of the agent's messages, the decoding of the server's, and the
// parsing of replies to RPC POSTs. Decoding follows the rules of
// common/json_bind.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_bind.h"
#include "common/json_writer.h"
#include "config/config.h"

namespace vorlix::rpc {

using ::vorlix::BindField;
using ::vorlix::BindParams;
using ::vorlix::ParseJSON;
using ::vorlix::TimePoint;

// Methods, agent to server.
inline constexpr std::string_view kMethodReport = "agent.report";
inline constexpr std::string_view kMethodBasicInfo = "agent.basicInfo";
inline constexpr std::string_view kMethodTaskResult = "agent.taskResult";
inline constexpr std::string_view kMethodPingResult = "agent.pingResult";
inline constexpr std::string_view kMethodPull = "agent.pull";
inline constexpr std::string_view kMethodFileResult = "agent.file.result";
// Methods, server to agent.
inline constexpr std::string_view kMethodExec = "agent.exec";
inline constexpr std::string_view kMethodPing = "agent.ping";
inline constexpr std::string_view kMethodTerminalRequest = "agent.terminal.request";
inline constexpr std::string_view kMethodFile = "agent.file";
inline constexpr std::string_view kMethodEvent = "agent.event";
inline constexpr std::string_view kMethodMessage = "agent.message";

// Deepest nesting of arrays and objects accepted in a message.
inline constexpr int kMaxDepth = kMaxJSONDepth;

struct Request {
  std::string JSONRPC;                   // "jsonrpc"
  std::string Method;                    // "method"
  std::optional<nlohmann::json> Params;  // "params", left out when absent
  std::optional<nlohmann::json> ID;      // "id", left out when absent (notifications)
};

struct RPCError {
  int64_t Code = 0;                    // "code"
  std::string Message;                 // "message"
  std::optional<nlohmann::json> Data;  // "data", left out when absent
};

struct Response {
  std::string JSONRPC;                   // "jsonrpc"
  std::optional<nlohmann::json> ID;      // "id"
  std::optional<nlohmann::json> Result;  // "result"
  std::optional<RPCError> Error;         // "error"
};

// Zero (the epoch) stands for an absent point in time.
struct Event {
  std::string ID;                        // "id"
  std::string Method;                    // "method"
  std::optional<nlohmann::json> Params;  // "params"
  TimePoint CreatedAt{};                 // "created_at"
  TimePoint ExpiresAt{};                 // "expires_at"
};

struct EventResult {
  std::string Status;         // "status"
  std::vector<Event> Events;  // "events"
};

struct TaskResultParams {
  std::string TaskID;      // "task_id"
  std::string Result;      // "result": the command's output
  int64_t ExitCode = 0;    // "exit_code"
  TimePoint FinishedAt{};  // "finished_at"
};

// ---- Building the agent's messages. Members follow the records' order; free-form
// tables ("agent.basicInfo", "agent.pingResult", "agent.pull") are sorted by name.

Request NewRequest(std::string method, std::optional<nlohmann::json> params, nlohmann::json id);
Request NewNotification(std::string method, std::optional<nlohmann::json> params);
// The request's JSON; its params and id are written with sorted members.
std::string Encode(const Request& request);

// "<prefix>-<nanoseconds since the Unix epoch, now>", e.g. "report-1700000000123456789".
std::string NewRequestID(std::string_view prefix);

// The "agent.report" notification: {"report": <report_json>} without ack ids.
// `report_json` is embedded unchanged; it must be one valid JSON value.
Result<std::string> BuildReportPayload(std::string_view report_json);
// The "agent.report" request of the POST fallback; "ack_event_ids" is left
// out when `ack_ids` is empty.
Result<std::string> BuildReportRequest(std::string_view id, std::string_view report_json,
                                       std::span<const std::string> ack_ids);

// Writes the report as the writer's next value, or returns why it cannot;
// nothing is sent then.
using ReportWriter = std::function<Error(JsonWriter&)>;
// The same two messages with the report written in place, so that it is
// neither copied nor parsed again.
Result<std::string> BuildReportPayload(const ReportWriter& write_report);
Result<std::string> BuildReportRequest(std::string_view id, const ReportWriter& write_report,
                                       std::span<const std::string> ack_ids);
// The "agent.basicInfo" notification: {"info": <info>}.
std::string BuildBasicInfoPayload(const nlohmann::json& info);
// The "agent.pingResult" notification; `value` is milliseconds or -1.
std::string BuildPingResultPayload(uint64_t task_id, std::string_view ping_type, int64_t value,
                                   TimePoint finished_at);
// The "agent.pull" request; "ack_event_ids" is always written ([] when empty).
std::string BuildPullRequest(std::string_view id, std::span<const std::string> ack_ids);
// The "agent.taskResult" notification.
std::string BuildTaskResultPayload(const TaskResultParams& params);
// The same notification around a result text written in pieces (see
// AppendJsonStringPart): `head` ends with the text's opening quote, `tail`
// starts with its closing one. The Result of `params` is not used.
struct MessageFrame {
  std::string head;
  std::string tail;
};
MessageFrame TaskResultFrame(const TaskResultParams& params);

// A notification or request whose params are JSON text already (embedded
// unchanged and checked to be one valid value); empty text leaves "params" out.
Result<std::string> EncodeNotification(std::string_view method, std::string_view params_json);
Result<std::string> EncodeRequest(std::string_view method, std::string_view params_json,
                                  std::string_view id);

// ---- Decoding the server's messages.

// A top-level null decodes to an empty record, as it does for any decoder
// that fills fields; other non-objects fail.
Result<Request> DecodeRequest(std::string_view text);
Result<Response> DecodeResponse(std::string_view text);

// Decodes the reply's result as an EventResult; an absent result gives an empty one.
Error BindResult(const Response& response, EventResult& out);

// ---- The HTTP side of the exchange.

// Endpoint with one trailing "/" removed, then "/api/clients/v2/rpc?token="
// and the token as configured. The URL holds the token: keep it out of texts.
std::string rpcURL(const Config& config);

// A POST reply body with status 200 as a Response. An RPC error member fails
// it with "v2 rpc error <code>: <message>".
Result<Response> parseV2Response(std::string_view body);

// Identifies the error of a reply whose status was not 200.
extern const ErrorTag kHTTPStatusError;

struct httpStatusError {
  int64_t StatusCode = 0;
  std::string Status;  // status code and reason phrase, e.g. "502 Bad Gateway"
  std::string Body;    // the whole reply body

  std::string Error() const;
  // The same text as an error value carrying kHTTPStatusError.
  ::vorlix::Error ToError() const;
};

}  // namespace vorlix::rpc
