#include "link/rpc/jsonrpc.h"

#include <exception>
#include <limits>
#include <utility>

#include "common/format.h"
#include "common/json_writer.h"

namespace vorlix::rpc {
namespace {

using Json = nlohmann::json;
using Members = std::vector<std::pair<std::string, Json>>;

// Longest piece of input repeated in an error text.
constexpr size_t kMaxQuoted = 64;
// How much of a reply body its error texts show.
constexpr size_t kBodySnippet = 120;

std::string quoteShort(std::string_view text) {
  if (text.size() <= kMaxQuoted) return Quote(text);
  return Quote(text.substr(0, kMaxQuoted)) + "...";
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- Parsing

// What a text parsed to. A top-level object keeps its members in document
// order, duplicates included, so that the last of several spellings of a
// field wins as it appears; deeper objects are plain values (last duplicate wins).
struct Parsed {
  Json value;
  Members members;
  bool object = false;
};

// Builds the value without recursion and stops at kMaxDepth, so hostile
// nesting costs no stack and memory only in proportion to the input.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(std::string_view text, Parsed& out) : text_(text), out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool val) override { return put(Json(val)); }
  bool number_integer(number_integer_t val) override { return put(Json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Json(val)); }
  bool number_float(number_float_t val, const string_t&) override { return put(Json(val)); }
  bool string(string_t& val) override { return put(Json(std::move(val))); }
  bool binary(binary_t& val) override { return put(Json::binary(std::move(val))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& val) override {
    key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    error_ = describe(position, last_token, ex.what());
    return false;
  }

  Error finish(bool parsed) const {
    if (!error_.ok()) return error_;
    if (too_deep_) return Errorf("json: nesting deeper than %d", kMaxDepth);
    if (!parsed) return Error::New("json: decoding failed");
    return Error();
  }

 private:
  Json* place(Json&& value) {
    if (stack_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    Json* top = stack_.back();
    if (top == nullptr) {  // the top-level object
      out_.members.emplace_back(std::move(key_), std::move(value));
      return &out_.members.back().second;
    }
    if (top->is_array()) {
      // Only the last element is ever open, so growing the array moves
      // nothing a pointer on the stack still refers to.
      auto& array = top->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    Json& slot = (*top)[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (stack_.empty() && container.is_object()) {
      out_.object = true;
      stack_.push_back(nullptr);
      return true;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  // The parser's message without its class prefix and without the token it
  // had read, which may be most of a hostile input.
  Error describe(std::size_t position, const std::string& token, std::string message) const {
    // The lexer counts the end of input as one more character read.
    if (position > text_.size()) return Error::New("json: unexpected end of JSON input");
    const std::string read = "; last read: '" + token + "'";
    if (size_t at = message.find(read); at != std::string::npos) message.erase(at, read.size());
    if (message.rfind("[json.exception.", 0) == 0) {
      if (size_t close = message.find("] "); close != std::string::npos)
        message.erase(0, close + 2);
    }
    if (size_t at = message.find("syntax error"); at != std::string::npos) message.erase(0, at);
    if (message.size() > 2 * kMaxQuoted) message.replace(2 * kMaxQuoted, message.npos, "...");
    const std::string quoted = Quote(message);
    return Errorf("json: %s at offset %d", std::string_view(quoted).substr(1, quoted.size() - 2),
                  position > 0 ? position - 1 : 0);
  }

  std::string_view text_;
  Parsed& out_;
  std::vector<Json*> stack_;  // open containers; null stands for the top-level object
  std::string key_;
  int depth_ = 0;
  bool too_deep_ = false;
  Error error_;
};

Result<Parsed> parse(std::string_view text) {
  try {
    Parsed out;
    DomBuilder builder(text, out);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    VORLIX_RETURN_IF_ERROR(builder.finish(parsed));
    return out;
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  } catch (...) {
    return Error::New("json: decoding failed");
  }
}

// ---- Points in time

// RFC 3339 exactly: "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)", with
// calendar ranges checked. Fraction digits beyond nanoseconds are dropped.
std::optional<TimePoint> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  bool ok = true;
  const auto number = [&](size_t pos, size_t len, int lo, int hi) {
    int value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') ok = false;
      value = value * 10 + (s[i] - '0');
    }
    if (value < lo || value > hi) ok = false;
    return value;
  };
  if (s.size() < 19) return std::nullopt;
  const int y = number(0, 4, 0, 9999);
  const int mo = number(5, 2, 1, 12);
  const int d = number(8, 2, 1, 31);
  const int h = number(11, 2, 0, 23);
  const int mi = number(14, 2, 0, 59);
  const int sec = number(17, 2, 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  s.remove_prefix(19);

  int64_t nsec = 0;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int digits = 0;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      if (digits < 9) {
        nsec = nsec * 10 + (s[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nsec *= 10;
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s != "Z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    const int oh = number(1, 2, 0, 23);
    const int om = number(4, 2, 0, 59);
    if (!ok) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  const int64_t days = sys_days(date).time_since_epoch().count();
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  static_assert(std::is_same_v<TimePoint::duration, nanoseconds>);
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  constexpr int64_t kRest = std::numeric_limits<int64_t>::max() % 1'000'000'000;
  if (secs > kLimit || (secs == kLimit && nsec > kRest)) return TimePoint::max();
  if (secs < -kLimit) return TimePoint::min();
  return TimePoint(nanoseconds(secs * 1'000'000'000 + nsec));
}

// ---- Binding

using Staged = std::variant<std::string, bool, int64_t, uint64_t, double, Json, std::optional<Json>,
                            TimePoint>;

const char* kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Numbers are named with their value, which is short whatever the input.
std::string valueText(const Json& value) {
  std::string out = kindName(value);
  if (value.is_number()) {
    out += ' ';
    JsonWriter writer;
    writer.Value(value);
    out += writer.str();
  }
  return out;
}

const char* typeName(const BindField& field) {
  static constexpr const char* kNames[] = {"string",  "bool", "int64", "uint64",
                                           "float64", "any",  "any",   "time"};
  return kNames[field.target.index()];
}

// Decodes members onto fields, keeping the values aside until every member
// decoded; the first failure is the one reported.
class Binder {
 public:
  Binder(std::span<const BindField> fields, std::string_view path)
      : fields_(fields), path_(path), staged_(fields.size()) {}

  void member(std::string_view key, const Json& value) {
    if (!error_.ok()) return;
    const BindField* field = match(key);
    if (field == nullptr) return;
    std::optional<Staged>& slot = staged_[static_cast<size_t>(field - fields_.data())];
    std::visit([&](auto* target) { decode(target, value, *field, slot); }, field->target);
  }

  Error finish() {
    if (!error_.ok()) return error_;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!staged_[i]) continue;
      std::visit(
          [&](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            *target = std::move(std::get<T>(*staged_[i]));
          },
          fields_[i].target);
    }
    return Error();
  }

 private:
  const BindField* match(std::string_view key) const {
    for (const BindField& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const BindField& f : fields_) {
      if (asciiEqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  void typeError(const Json& value, const BindField& field) {
    error_ = Errorf("json: cannot unmarshal %s into field %q of type %s", valueText(value),
                    std::string(path_) + std::string(field.key), typeName(field));
  }

  void decode(std::string*, const Json& value, const BindField& field,
              std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_string()) return typeError(value, field);
    slot = value.get_ref<const std::string&>();
  }
  void decode(bool*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_boolean()) return typeError(value, field);
    slot = value.get<bool>();
  }
  void decode(int64_t*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      slot = value.get<int64_t>();
    } else if (value.is_number_unsigned() &&
               value.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
      slot = static_cast<int64_t>(value.get<uint64_t>());
    } else {
      typeError(value, field);
    }
  }
  void decode(uint64_t*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (value.is_number_unsigned()) {
      slot = value.get<uint64_t>();
    } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
      slot = static_cast<uint64_t>(value.get<int64_t>());
    } else {
      typeError(value, field);
    }
  }
  void decode(double*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_number()) return typeError(value, field);
    slot = value.get<double>();
  }
  void decode(Json*, const Json& value, const BindField&, std::optional<Staged>& slot) {
    slot = value;
  }
  void decode(std::optional<Json>*, const Json& value, const BindField&,
              std::optional<Staged>& slot) {
    slot = value.is_null() ? std::optional<Json>() : std::optional<Json>(value);
  }
  void decode(TimePoint*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_string()) return typeError(value, field);
    const std::string& text = value.get_ref<const std::string&>();
    std::optional<TimePoint> when = parseRFC3339(text);
    if (!when) {
      error_ = Errorf("json: cannot parse %s as an RFC 3339 time for field %q", quoteShort(text),
                      std::string(path_) + std::string(field.key));
      return;
    }
    slot = *when;
  }

  std::span<const BindField> fields_;
  std::string_view path_;
  std::vector<std::optional<Staged>> staged_;
  Error error_;
};

Error notAnObject(const Json& value, std::string_view what) {
  return Errorf("json: cannot unmarshal %s into %s", kindName(value), what);
}

Error bindObject(const Json& source, std::span<const BindField> fields, std::string_view path) {
  if (source.is_null()) return Error();
  if (!source.is_object()) return notAnObject(source, "object");
  Binder binder(fields, path);
  for (const auto& [key, value] : source.get_ref<const Json::object_t&>()) {
    binder.member(key, value);
  }
  return binder.finish();
}

// Parses `text` and decodes its top-level object onto `fields`.
Error decodeTopLevel(std::string_view text, std::span<const BindField> fields) {
  Result<Parsed> parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->object) {
    if (parsed->value.is_null()) return Error();
    return notAnObject(parsed->value, "object");
  }
  try {
    Binder binder(fields, "");
    for (const auto& [key, value] : parsed->members) binder.member(key, value);
    return binder.finish();
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  }
}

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
  Result<Parsed> parsed = parse(json);
  Error cause = parsed.ok() ? Error::New("json: invalid value") : parsed.error();
  return Error::Wrap(Format("invalid %s JSON", what), cause);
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
  return envelope(kMethodReport, nullptr, [&](JsonWriter& w) {
    w.BeginObject().Key("report").Raw(report_json).EndObject();
  });
}

Result<std::string> BuildReportRequest(std::string_view id, std::string_view report_json,
                                       std::span<const std::string> ack_ids) {
  VORLIX_RETURN_IF_ERROR(checkRaw(report_json, "report"));
  return envelope(kMethodReport, &id, [&](JsonWriter& w) {
    w.BeginObject().Key("report").Raw(report_json);
    if (!ack_ids.empty()) {
      w.Key("ack_event_ids");
      writeIDs(w, ack_ids);
    }
    w.EndObject();
  });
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

std::string BuildTaskResultPayload(const TaskResultParams& params) {
  return envelope(kMethodTaskResult, nullptr, [&](JsonWriter& w) {
    w.BeginObject()
        .Key("task_id")
        .String(params.TaskID)
        .Key("result")
        .String(params.Result)
        .Key("exit_code")
        .Int(params.ExitCode)
        .Key("finished_at")
        .String(FormatRFC3339Nano(params.FinishedAt))
        .EndObject();
  });
}

Result<std::string> EncodeNotification(std::string_view method, std::string_view params_json) {
  return rawMessage(method, params_json, nullptr);
}

Result<std::string> EncodeRequest(std::string_view method, std::string_view params_json,
                                  std::string_view id) {
  return rawMessage(method, params_json, &id);
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  Result<Parsed> parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->object) return std::move(parsed->value);
  Json object = Json::object();
  for (auto& [key, value] : parsed->members) object[key] = std::move(value);
  return object;
}

Result<Request> DecodeRequest(std::string_view text) {
  Request out;
  const BindField fields[] = {
      {"jsonrpc", &out.JSONRPC}, {"method", &out.Method}, {"params", &out.Params}, {"id", &out.ID}};
  VORLIX_RETURN_IF_ERROR(decodeTopLevel(text, fields));
  return out;
}

Result<Response> DecodeResponse(std::string_view text) {
  Response out;
  std::optional<Json> error;
  const BindField fields[] = {
      {"jsonrpc", &out.JSONRPC}, {"id", &out.ID}, {"result", &out.Result}, {"error", &error}};
  VORLIX_RETURN_IF_ERROR(decodeTopLevel(text, fields));
  if (error) {
    if (!error->is_object()) {
      return Errorf("json: cannot unmarshal %s into field \"error\" of type object",
                    kindName(*error));
    }
    RPCError rpc_error;
    const BindField error_fields[] = {
        {"code", &rpc_error.Code}, {"message", &rpc_error.Message}, {"data", &rpc_error.Data}};
    VORLIX_RETURN_IF_ERROR(bindObject(*error, error_fields, "error."));
    out.Error = std::move(rpc_error);
  }
  return out;
}

Error BindParams(const nlohmann::json& source, std::span<const BindField> fields) {
  try {
    return bindObject(source, fields, "");
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  }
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
    VORLIX_RETURN_IF_ERROR(bindObject(*response.Result, fields, ""));
    if (!events.is_null() && !events.is_array()) {
      return Errorf("json: cannot unmarshal %s into field \"events\" of type list",
                    kindName(events));
    }
    if (events.is_array()) {
      result.Events.reserve(events.size());
      for (const Json& element : events) {
        Event event;
        if (!element.is_null() && !element.is_object()) {
          return Errorf("json: cannot unmarshal %s into field \"events\" of type list of objects",
                        kindName(element));
        }
        const BindField event_fields[] = {{"id", &event.ID},
                                          {"method", &event.Method},
                                          {"params", &event.Params},
                                          {"created_at", &event.CreatedAt},
                                          {"expires_at", &event.ExpiresAt}};
        VORLIX_RETURN_IF_ERROR(bindObject(element, event_fields, "events."));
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
