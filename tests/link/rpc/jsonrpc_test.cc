/*
 * Pins down the wire format in both directions: the exact bytes of outgoing messages, and the
 * decoded values or exact error texts of incoming ones. Many tests are tables whose loop turns the
 * outcome, good or bad, into one string to compare. Incoming text is decoded first and bound to
 * typed fields after that, and the binding tests also check that a failure leaves the target
 * untouched. The encoding fixture sets the process-wide TZ for its test and restores it
 * afterwards, because timestamps are written in local time.
 */
#include "link/rpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/json_writer.h"

namespace vorlix::rpc {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The 250 ms are written as .25 in the expected texts, which shows that trailing zeros of the
// fraction are dropped.
const TimePoint kFinished =
    sys_days(year{2024} / 3 / 5) + hours(14) + minutes(7) + seconds(9) + milliseconds(250);

// Local time is part of the wire form; pin it to UTC for byte-exact checks.
class RpcEncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the old value into a string, since the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    setenv("TZ", "UTC0", 1);
    // The C library caches the zone; tzset makes it read TZ again.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different states, so an absent old value is restored by
    // removing the variable.
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_tz_;
};

// Folds a failure into the text, so that a table row reports it as a mismatch instead of ending
// the test.
std::string valueOrError(const Result<std::string>& r) {
  return r.ok() ? r.value() : "error: " + r.error().message();
}

TEST_F(RpcEncodingTest, AgentMessagesByteExact) {
  const std::string report = R"({"cpu":{"usage":1.5},"message":"<ok>"})";
  const std::vector<std::string> none;
  const std::vector<std::string> acks = {"e1", "e\"2"};
  const TaskResultParams task{"t-1", "line\n<b>&\xff", -2, kFinished};
  struct Row {
    std::string name;
    std::string got;
    std::string_view expected;
  };
  const Row rows[] = {
      {"report payload", valueOrError(BuildReportPayload(report)),
       R"({"jsonrpc":"2.0","method":"agent.report","params":{"report":)"
       R"({"cpu":{"usage":1.5},"message":"<ok>"}}})"},
      {"report request without acks", valueOrError(BuildReportRequest("report-9", report, none)),
       R"({"jsonrpc":"2.0","method":"agent.report","params":{"report":)"
       R"({"cpu":{"usage":1.5},"message":"<ok>"}},"id":"report-9"})"},
      {"report request with acks", valueOrError(BuildReportRequest("report-9", "{}", acks)),
       R"({"jsonrpc":"2.0","method":"agent.report","params":{"report":{},)"
       R"("ack_event_ids":["e1","e\"2"]},"id":"report-9"})"},
      {"basic info",
       BuildBasicInfoPayload(json{{"os", "Linux"},
                                  {"cpu_cores", 4},
                                  {"arch", "amd64"},
                                  {"mem_total", 17179869184ull},
                                  {"Z", 0.5},
                                  {"ipv4", "<none>"}}),
       R"({"jsonrpc":"2.0","method":"agent.basicInfo","params":{"info":{"Z":0.5,"arch":"amd64",)"
       R"("cpu_cores":4,"ipv4":"\u003cnone\u003e","mem_total":17179869184,"os":"Linux"}}})"},
      {"ping result", BuildPingResultPayload(18446744073709551615ull, "tcp", -1, kFinished),
       R"({"jsonrpc":"2.0","method":"agent.pingResult","params":{"finished_at":)"
       R"("2024-03-05T14:07:09.25Z","ping_type":"tcp","task_id":18446744073709551615,)"
       R"("value":-1}})"},
      {"pull without acks", BuildPullRequest("pull-7", none),
       R"({"jsonrpc":"2.0","method":"agent.pull","params":{"ack_event_ids":[],"capabilities":)"
       R"(["exec","ping","message","event","terminal","file"]},"id":"pull-7"})"},
      {"pull with acks", BuildPullRequest("pull-7", acks),
       R"({"jsonrpc":"2.0","method":"agent.pull","params":{"ack_event_ids":["e1","e\"2"],)"
       R"("capabilities":["exec","ping","message","event","terminal","file"]},"id":"pull-7"})"},
      {"task result", BuildTaskResultPayload(task),
       R"({"jsonrpc":"2.0","method":"agent.taskResult","params":{"task_id":"t-1","result":)"
       R"("line\n\u003cb\u003e\u0026\ufffd","exit_code":-2,"finished_at":)"
       R"("2024-03-05T14:07:09.25Z"}})"},
      {"raw notification", valueOrError(EncodeNotification("agent.file.result", R"({"b":1})")),
       R"({"jsonrpc":"2.0","method":"agent.file.result","params":{"b":1}})"},
      {"raw request", valueOrError(EncodeRequest("m", "[1]", "x-1")),
       R"({"jsonrpc":"2.0","method":"m","params":[1],"id":"x-1"})"},
      {"raw without params", valueOrError(EncodeNotification("m", "")),
       R"({"jsonrpc":"2.0","method":"m"})"},
      {"record notification", Encode(NewNotification("m", json{{"b", 1}, {"a", "x"}})),
       R"({"jsonrpc":"2.0","method":"m","params":{"a":"x","b":1}})"},
      {"record request", Encode(NewRequest("m", std::nullopt, 5)),
       R"({"jsonrpc":"2.0","method":"m","id":5})"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
}

TEST(RpcEncodingErrorsTest, EmbeddedJSONMustBeOneValue) {
  const std::vector<std::string> none;
  for (std::string_view bad : {"", "{", "{} {}", "{\"a\":\"\xff\"}", "nul"}) {
    Result<std::string> payload = BuildReportPayload(bad);
    ASSERT_FALSE(payload.ok()) << Quote(bad);
    EXPECT_EQ(payload.error().message().rfind("invalid report JSON: json: ", 0), 0)
        << payload.error().message();
    EXPECT_FALSE(BuildReportRequest("r", bad, none).ok());
    // Empty params are legal for EncodeNotification: it then leaves the member out.
    if (!bad.empty()) {
      EXPECT_FALSE(EncodeNotification("m", bad).ok());
    }
  }
  EXPECT_EQ(BuildReportPayload("").error().message(),
            "invalid report JSON: json: unexpected end of JSON input");
}

TEST(RequestIDTest, CarriesUnixNanoseconds) {
  // The stamp has to lie between two clock readings; the bounds are inclusive since the clock may
  // not advance between calls.
  const int64_t before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const std::string id = NewRequestID("report");
  const int64_t after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(id.rfind("report-", 0), 0) << id;
  const std::string digits = id.substr(7);
  ASSERT_FALSE(digits.empty());
  // stoll would accept a sign or stop quietly at a trailing letter, so the digits are checked
  // first.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << id;
  const int64_t stamp = std::stoll(digits);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

// ---- Decoding

std::string describe(const Request& r) {
  // A dash means the optional is empty, which is the result of both a missing member and a null.
  return Format("%s|%s|%s|%s", r.JSONRPC, r.Method, r.Params ? r.Params->dump() : "-",
                r.ID ? r.ID->dump() : "-");
}

TEST(DecodeRequestTest, Table) {
  struct Row {
    std::string text;
    std::string expected;  // describe() of the request, or the error text
  };
  // Member names match in any letter case and unknown members are skipped, even with a number no
  // double can hold. Offsets count bytes from 0: in {"method":"a"} x the closing brace is byte 13,
  // the space 14 and the stray x 15. A number quoted in a type error is cut after 64 characters,
  // here "0." and 62 zeros. The 5001-digit number in params fails as a number overflow at byte
  // 5011, its last digit.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","method":"agent.exec","params":{"task_id":"1","command":"ls"},"id":3})",
       R"(2.0|agent.exec|{"command":"ls","task_id":"1"}|3)"},
      {R"({"JSONRPC":"2.0","Method":"m","PARAMS":[1,"a"],"iD":"x"})", R"(2.0|m|[1,"a"]|"x")"},
      {R"({"jsonrpc":null,"method":"m","params":null,"id":null})", "|m|-|-"},
      {R"({"jsonrpc":"2.0","method":"m"})", "2.0|m|-|-"},
      // The last spelling in the text wins.
      {R"({"method":"a","METHOD":"b"})", "|b|-|-"},
      {R"({"METHOD":"b","method":"a"})", "|a|-|-"},
      {R"({"method":"a","method":"b"})", "|b|-|-"},
      {R"({"extra":{"deep":[1,{"x":true}]},"method":"m","methods":1})", "|m|-|-"},
      {"  null ", "||-|-"},
      {R"({"params":{"a":1,"a":2}})", R"(||{"a":2}|-)"},
      {R"({"jsonrpc":2})",
       R"(json: cannot unmarshal number 2 into field "jsonrpc" of type string)"},
      {R"({"method":true})", R"(json: cannot unmarshal bool into field "method" of type string)"},
      {R"({"method":["x"]})", R"(json: cannot unmarshal array into field "method" of type string)"},
      {"[]", "json: cannot unmarshal array into object"},
      {R"("agent.exec")", "json: cannot unmarshal string into object"},
      {"", "json: unexpected end of JSON input"},
      {R"({"method":"a")", "json: unexpected end of JSON input"},
      {R"({"method":"a)", "json: unexpected end of JSON input"},
      {R"({"method":"a"} x)",
       "json: syntax error while parsing value - invalid literal; expected end of input at "
       "offset 15"},
      // Numbers appear as written; one beyond a double fails only the field that would hold it.
      {R"({"jsonrpc":1.50})",
       R"(json: cannot unmarshal number 1.50 into field "jsonrpc" of type string)"},
      {R"({"jsonrpc":0.)" + std::string(100, '0') + "1}",
       R"(json: cannot unmarshal number 0.)" + std::string(62, '0') +
           R"(... into field "jsonrpc" of type string)"},
      {R"({"extra":[1e400,{"a":-1e400}],"method":"m","x":1e400})", "|m|-|-"},
      {R"({"params":[1e400]})",
       R"(json: cannot unmarshal number 1e400 into field "params" of type any)"},
      {R"({"params":1e400})",
       R"(json: cannot unmarshal number 1e400 into field "params" of type any)"},
      {R"({"method":-1e400})",
       R"(json: cannot unmarshal number -1e400 into field "method" of type string)"},
      {R"({"method":[1e400]})",
       R"(json: cannot unmarshal array into field "method" of type string)"},
      {R"([1e400])", "json: cannot unmarshal array into object"},
      {R"({"params":[1)" + std::string(5000, '0') + "]}",
       "json: number overflow parsing '1" + std::string(102, '0') + "... at offset 5011"},
      {R"({"method":"\ud800"})",
       "json: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must "
       "be followed by U+DC00..U+DFFF at offset 17"},
      {"{\"method\":\"\xff\"}",
       "json: syntax error while parsing value - invalid string: ill-formed UTF-8 byte at "
       "offset 11"},
  };
  for (const Row& row : rows) {
    Result<Request> r = DecodeRequest(row.text);
    EXPECT_EQ(r.ok() ? describe(r.value()) : r.error().message(), row.expected) << row.text;
  }
}

// A record with one field of every kind that BindParams fills.
struct Sample {
  // s and the numbers start at values other than empty or zero, so a field that was cleared rather
  // than left alone shows up.
  std::string s = "keep";
  bool b = false;
  int64_t i = 7;
  uint64_t u = 7;
  double f = 7;
  json any;
  std::optional<json> opt;
  TimePoint t{};

  std::string describe() const {
    return Format("s=%s b=%v i=%d u=%d f=%v any=%s opt=%s t=%s", s, b, i, u, f, any.dump(),
                  opt ? opt->dump() : "-", FormatRFC3339Nano(t, true));
  }
};

// The member for t is called time; names match without regard to case, as the second row of the
// table below shows.
Error bindSample(const json& source, Sample& out) {
  return BindParams(source, {{"s", &out.s},
                             {"b", &out.b},
                             {"i", &out.i},
                             {"u", &out.u},
                             {"f", &out.f},
                             {"any", &out.any},
                             {"opt", &out.opt},
                             {"time", &out.t}});
}

TEST(BindParamsTest, TypesAndNames) {
  const std::string untouched = Sample().describe();
  struct Row {
    std::string source;
    std::string_view expected;  // describe() after binding, or the error text
  };
  // A null, as the whole source or as a member, changes nothing. Integer fields take a number only
  // if it was parsed as an integer, so 1.0 and 1e2 are refused, while the floating field accepts
  // 1. One past the uint64 maximum, 18446744073709551616, is held as a double by then and is
  // printed as 18446744073709552000. Likewise 1.0 appears as 1: the source has been parsed before
  // binding, so the original spelling is gone.
  const Row rows[] = {
      {R"({"s":"x","b":true,"i":-5,"u":18446744073709551615,"f":1,"any":[1],"opt":{"k":null},)"
       R"("time":"2024-03-05T19:37:09.5+05:30"})",
       R"(s=x b=true i=-5 u=18446744073709551615 f=1 any=[1] opt={"k":null} )"
       R"(t=2024-03-05T14:07:09.5Z)"},
      {R"({"S":"x","B":true,"I":1,"U":2,"F":2.5,"ANY":"a","Opt":0,"TIME":null})",
       R"(s=x b=true i=1 u=2 f=2.5 any="a" opt=0 t=1970-01-01T00:00:00Z)"},
      {"null", untouched},
      {R"({"s":null,"b":null,"i":null,"u":null,"f":null,"any":null,"opt":null,"time":null})",
       untouched},
      {R"({"other":1,"ss":"x"})", untouched},
      {R"({"i":-9223372036854775808,"u":0})",
       "s=keep b=false i=-9223372036854775808 u=0 f=7 any=null opt=- t=1970-01-01T00:00:00Z"},
      {R"({"s":5})", R"(json: cannot unmarshal number 5 into field "s" of type string)"},
      {R"({"b":1})", R"(json: cannot unmarshal number 1 into field "b" of type bool)"},
      {R"({"i":"5"})", R"(json: cannot unmarshal string into field "i" of type int64)"},
      {R"({"i":1.5})", R"(json: cannot unmarshal number 1.5 into field "i" of type int64)"},
      {R"({"i":1.0})", R"(json: cannot unmarshal number 1 into field "i" of type int64)"},
      {R"({"i":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "i" of type int64)"},
      {R"({"u":-1})", R"(json: cannot unmarshal number -1 into field "u" of type uint64)"},
      {R"({"u":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709552000 into field "u" of type uint64)"},
      {R"({"u":1e2})", R"(json: cannot unmarshal number 100 into field "u" of type uint64)"},
      {R"({"f":"1"})", R"(json: cannot unmarshal string into field "f" of type float64)"},
      {R"({"time":5})", R"(json: cannot unmarshal number 5 into field "time" of type time)"},
      {R"({"time":"yesterday"})",
       R"(json: cannot parse "yesterday" as an RFC 3339 time for field "time")"},
      // A failure anywhere leaves every field as it was, also those decoded before it.
      {R"({"s":"new","i":8,"u":"x"})",
       R"(json: cannot unmarshal string into field "u" of type uint64)"},
      {"[1]", "json: cannot unmarshal array into object"},
      {R"("x")", "json: cannot unmarshal string into object"},
  };
  for (const Row& row : rows) {
    Sample sample;
    const json source = json::parse(row.source);
    Error err = bindSample(source, sample);
    if (err.ok()) {
      EXPECT_EQ(sample.describe(), row.expected) << row.source;
    } else {
      EXPECT_EQ(err.message(), row.expected) << row.source;
      // In the row with s, i and u, the first two are valid and still must not be stored, so
      // writing has to wait until the other members have decoded.
      EXPECT_EQ(sample.describe(), untouched) << row.source;
    }
  }
}

TEST(BindParamsTest, ValuesMadeInCode) {
  // Numbers built by code are signed even when they are not negative.
  Sample sample;
  // nlohmann::json keeps signed, unsigned and floating numbers apart: 5 and 3 are stored signed
  // and 6u unsigned, and each lands in a field of another kind.
  ASSERT_TRUE(bindSample(json{{"u", 5}, {"i", 6u}, {"f", 3}}, sample).ok());
  EXPECT_EQ(sample.u, 5u);
  EXPECT_EQ(sample.i, 6);
  EXPECT_EQ(sample.f, 3.0);
}

TEST(BindParamsTest, PointsInTime) {
  struct Row {
    std::string_view text;
    std::string_view expected;  // in UTC, or "" when the text must be refused
  };
  // An offset is subtracted to reach UTC: 19:37:09 at +05:30 is 14:07:09Z, and 23:30 on 29
  // February at -01:00 is 00:30 on 1 March. Digits past the ninth are dropped, not rounded, so
  // .1234567899 ends in 789. The clamped values are the ends of a signed 64-bit nanosecond count
  // around 1970. The refused rows include impossible dates, hour 24, second 60, lower-case t and
  // z, a missing or malformed offset, and a comma as decimal mark.
  const Row rows[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T19:37:09.123456789+05:30", "2024-03-05T14:07:09.123456789Z"},
      {"2024-03-05T14:07:09.1234567899Z", "2024-03-05T14:07:09.123456789Z"},
      {"2024-03-05T14:07:09.10Z", "2024-03-05T14:07:09.1Z"},
      {"2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      // Beyond what the clock holds: clamped, not refused.
      {"9999-12-31T23:59:59Z", "2262-04-11T23:47:16.854775807Z"},
      {"0000-01-01T00:00:00Z", "1677-09-21T00:12:43.145224192Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-04-31T00:00:00Z", ""},
      {"2024-03-05 14:07:09Z", ""},
      {"2024-03-05t14:07:09Z", ""},
      {"2024-03-05T14:07:09z", ""},
      {"2024-03-05T14:07:09", ""},
      {"2024-03-05T24:00:00Z", ""},
      {"2024-03-05T14:07:60Z", ""},
      {"2024-03-05T14:07:09,5Z", ""},
      {"2024-03-05T14:07:09.Z", ""},
      {"2024-03-05T14:07:09+24:00", ""},
      {"2024-03-05T14:07:09+05:60", ""},
      {"2024-03-05T14:07:09+0530", ""},
      {"2024-3-05T14:07:09Z", ""},
      {"+202-03-05T14:07:09Z", ""},
      {"2024-03-05T14:07:09ZZ", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    TimePoint t{};
    Error err = BindParams(json{{"t", row.text}}, {{"t", &t}});
    if (row.expected.empty()) {
      EXPECT_FALSE(err.ok()) << row.text << " gave " << FormatRFC3339Nano(t, true);
    } else {
      ASSERT_TRUE(err.ok()) << row.text << ": " << err.message();
      EXPECT_EQ(FormatRFC3339Nano(t, true), row.expected) << row.text;
    }
  }
  // A long text is not repeated in full.
  TimePoint t{};
  Error err = BindParams(json{{"t", std::string(100000, '9')}}, {{"t", &t}});
  ASSERT_FALSE(err.ok());
  EXPECT_LT(err.message().size(), 200u);
}

TEST(DecodeResponseTest, ParseV2Response) {
  // 24 characters before the padding, 471 of padding and 5 after it make 500. END sits near the
  // tail, beyond the 120 bytes an error text may quote.
  const std::string long_body = R"({"jsonrpc":"1.0","pad":")" + std::string(471, 'a') + "END\"}";
  ASSERT_EQ(long_body.size(), 500u);
  // Cut inside "é": the snippet ends in half a character, shown escaped.
  const std::string cut_body = std::string(119, 'x') + "\xc3\xa9tail";
  struct Row {
    std::string body;
    std::string expected;  // "ok" or the error text
  };
  // A reply can fail in three ways: the body does not decode, the version is not exactly 2.0, so
  // that even a trailing space is refused, or an error member is present. A null error is no
  // error, but an empty object is one, with code 0 and no message. An error wins over a result
  // beside it, and a reply with neither is accepted. A type error names a nested field by its
  // path, such as error.code.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":"pull-1","result":{"status":"ok"}})", "ok"},
      {R"({"jsonrpc":"2.0","error":null})", "ok"},
      {"", R"(invalid v2 JSON-RPC response: json: unexpected end of JSON input, body: "")"},
      {"oops",
       "invalid v2 JSON-RPC response: json: syntax error while parsing value - invalid "
       "literal at offset 0, body: \"oops\""},
      {R"({"jsonrpc":"1.0"})",
       R"(invalid v2 JSON-RPC version "1.0", body: "{\"jsonrpc\":\"1.0\"}")"},
      {"{}", R"(invalid v2 JSON-RPC version "", body: "{}")"},
      {"null", R"(invalid v2 JSON-RPC version "", body: "null")"},
      {R"({"jsonrpc":"2.0 "})",
       R"(invalid v2 JSON-RPC version "2.0 ", body: "{\"jsonrpc\":\"2.0 \"}")"},
      {R"({"jsonrpc":"2.0","result":{},"error":{"code":-32601,"message":"no such method","data":[1]}})",
       "v2 rpc error -32601: no such method"},
      {R"({"jsonrpc":"2.0","error":{}})", "v2 rpc error 0: "},
      {R"({"jsonrpc":"2.0","Error":{"Code":5,"MESSAGE":"busy"}})", "v2 rpc error 5: busy"},
      {R"({"jsonrpc":"2.0","error":"boom"})",
       R"(invalid v2 JSON-RPC response: json: cannot unmarshal string into field "error" of type )"
       R"(object, body: "{\"jsonrpc\":\"2.0\",\"error\":\"boom\"}")"},
      {R"({"jsonrpc":"2.0","error":{"code":1.5}})",
       R"(invalid v2 JSON-RPC response: json: cannot unmarshal number 1.5 into field )"
       R"("error.code" of type int64, body: "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1.5}}")"},
      {long_body, "invalid v2 JSON-RPC version \"1.0\", body: " + Quote(long_body.substr(0, 120))},
      {cut_body,
       "invalid v2 JSON-RPC response: json: syntax error while parsing value - invalid "
       "literal at offset 0, body: \"" +
           std::string(119, 'x') + "\\xc3\""},
  };
  for (const Row& row : rows) {
    Result<Response> r = parseV2Response(row.body);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message(), row.expected) << row.body;
  }

  Result<Response> ok = parseV2Response(R"({"jsonrpc":"2.0","id":"pull-1","result":{"a":1}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ID, json("pull-1"));
  EXPECT_EQ(ok->Result, (json{{"a", 1}}));
  EXPECT_FALSE(ok->Error.has_value());
}

TEST(DecodeResponseTest, RPCErrorMembers) {
  Result<Response> r = DecodeResponse(
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-1,"message":"m","data":{"x":1}}})");
  // DecodeResponse treats an RPC error as well-formed data and returns success with Error set.
  // parseV2Response is the one that turns it into a failure.
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, -1);
  EXPECT_EQ(r->Error->Message, "m");
  EXPECT_EQ(r->Error->Data, (json{{"x", 1}}));
  EXPECT_EQ(r->ID, json(7));
  EXPECT_FALSE(r->Result.has_value());
}

std::string describe(const EventResult& r) {
  std::string out = "status=" + r.Status;
  for (const Event& e : r.Events) {
    // An event whose times are missing or null prints the epoch, the value of a default TimePoint.
    out += Format(" [%s %s %s %s %s]", e.ID, e.Method, e.Params ? e.Params->dump() : "-",
                  FormatRFC3339Nano(e.CreatedAt, true), FormatRFC3339Nano(e.ExpiresAt, true));
  }
  return out;
}

TEST(BindResultTest, Table) {
  struct Row {
    std::optional<std::string> result;  // absent: the response has no result
    std::string_view expected;          // describe() or the error text
  };
  // A null element in the list becomes an event with empty fields instead of being skipped. An
  // expiry in the past does not drop the event, so a caller that cares has to compare ExpiresAt
  // itself. A null or empty list, or no result at all, gives no events. Error paths name the list
  // and the member, as in events.id, without the index of the element.
  const Row rows[] = {
      {std::nullopt, "status="},
      {"null", "status="},
      {R"({"status":"ok","events":[{"id":"e1","method":"agent.exec","params":{"task_id":"1"},)"
       R"("created_at":"2024-03-05T14:07:09Z","expires_at":"2000-01-01T00:00:00Z","x":1},null]})",
       "status=ok [e1 agent.exec {\"task_id\":\"1\"} 2024-03-05T14:07:09Z 2000-01-01T00:00:00Z]"
       " [  - 1970-01-01T00:00:00Z 1970-01-01T00:00:00Z]"},
      {R"({"EVENTS":[{"ID":"x","Method":"m","PARAMS":null,"Expires_At":null}],"Status":"s"})",
       "status=s [x m - 1970-01-01T00:00:00Z 1970-01-01T00:00:00Z]"},
      {R"({"events":null})", "status="},
      {R"({"events":[]})", "status="},
      {R"({"events":{}})", R"(json: cannot unmarshal object into field "events" of type list)"},
      {R"({"events":"e1"})", R"(json: cannot unmarshal string into field "events" of type list)"},
      {R"({"events":[1]})",
       R"(json: cannot unmarshal number into field "events" of type list of objects)"},
      {R"({"events":[{"id":"a"},{"id":2}]})",
       R"(json: cannot unmarshal number 2 into field "events.id" of type string)"},
      {R"({"events":[{"created_at":"yesterday"}]})",
       R"(json: cannot parse "yesterday" as an RFC 3339 time for field "events.created_at")"},
      {R"({"status":1})", R"(json: cannot unmarshal number 1 into field "status" of type string)"},
      {"[]", "json: cannot unmarshal array into object"},
  };
  for (const Row& row : rows) {
    Response response;
    if (row.result) response.Result = json::parse(*row.result);
    EventResult out;
    // A marker for both outcomes: success must replace it, even when the reply has no result, and
    // failure must leave it. This differs from BindParams, where a null source leaves the fields
    // as they were.
    out.Status = "before";
    Error err = BindResult(response, out);
    if (err.ok()) {
      EXPECT_EQ(describe(out), row.expected) << row.result.value_or("absent");
    } else {
      EXPECT_EQ(err.message(), row.expected) << *row.result;
      EXPECT_EQ(out.Status, "before") << *row.result;
    }
  }
}

TEST(ParseJSONTest, NestingDepthIsBounded) {
  const auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // At the limit the value decodes and survives copying and encoding.
  Result<Request> deep = DecodeRequest(R"({"params":)" + nested(kMaxDepth - 1, "[", "]") + "}");
  // The object around params is a level of its own, so kMaxDepth - 1 arrays inside it reach the
  // limit exactly: 1 + 999 = 1000.
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  Request copy = deep.value();
  EXPECT_EQ(Encode(copy).size(), Encode(deep.value()).size());

  // The number is spelt out here, so a new kMaxDepth needs a new text.
  const std::string too_deep = "json: nesting deeper than 1000";
  EXPECT_EQ(ParseJSON(nested(kMaxDepth + 1, "[", "]")).error().message(), too_deep);
  EXPECT_EQ(ParseJSON(nested(kMaxDepth + 1, R"({"a":)", "}")).error().message(), too_deep);
  // Far deeper than any stack could recurse, and never closed.
  EXPECT_EQ(DecodeRequest(R"({"params":)" + std::string(1000000, '[')).error().message(), too_deep);
  // An object needs a key after its brace, so the second brace is a syntax error at byte 1 and the
  // depth limit is not reached.
  EXPECT_EQ(DecodeResponse(std::string(1000000, '{')).error().message(),
            "json: syntax error while parsing object key - unexpected '{'; expected string "
            "literal at offset 1");
  Result<nlohmann::json> object = ParseJSON(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(object.ok());
  // b appears twice in the text and the later value wins.
  EXPECT_EQ(object.value(), (json{{"a", 2}, {"b", 3}}));
}

TEST(ParseJSONTest, EveryNumberMustFitADouble) {
  // A whole value keeps every number, so there is no member to ignore.
  EXPECT_EQ(ParseJSON(R"({"a":[1,1e400]})").error().message(),
            "json: cannot unmarshal number 1e400 into float64");
  // 1e-400 is too small for a double and becomes 0, which is accepted, unlike 1e400.
  // 9007199254740993 lies halfway between two doubles, and the tiny fraction tips it up to
  // 9007199254740994; dropping the fraction first would round to 9007199254740992.
  Result<nlohmann::json> tiny = ParseJSON("[1e-400, 9007199254740993.0000000001]");
  ASSERT_TRUE(tiny.ok()) << tiny.error().message();
  EXPECT_EQ(tiny.value(), json::parse("[0, 9007199254740994]"));
}

TEST(RpcURLTest, Table) {
  struct Row {
    std::string endpoint;
    std::string token;
    std::string_view expected;
  };
  // Just one trailing slash of the endpoint is removed, so an endpoint ending in two keeps one and
  // the path follows a double slash. An empty endpoint gives the path and query alone.
  const Row rows[] = {
      {"https://dash.test", "tok", "https://dash.test/api/clients/v2/rpc?token=tok"},
      {"https://dash.test/", "tok", "https://dash.test/api/clients/v2/rpc?token=tok"},
      {"https://dash.test//", "tok", "https://dash.test//api/clients/v2/rpc?token=tok"},
      {"http://127.0.0.1:8080/base/", "a&b#c d",
       "http://127.0.0.1:8080/base/api/clients/v2/rpc?token=a&b#c d"},
      {"", "", "/api/clients/v2/rpc?token="},
  };
  for (const Row& row : rows) {
    Config config;
    config.Endpoint = row.endpoint;
    config.Token = row.token;
    EXPECT_EQ(rpcURL(config), row.expected);
  }
}

TEST(HttpStatusErrorTest, Texts) {
  struct Row {
    httpStatusError err;
    std::string_view expected;
  };
  // The values are the code, the status line and the body. With a body the text is the code, a
  // comma and the body unchanged, line break included. Without one the status line is used alone,
  // and if that is empty too, just the code remains.
  const Row rows[] = {
      {{204, "204 No Content", ""}, "204 No Content"},
      {{500, "500 Internal Server Error", "oops"}, "status code: 500,oops"},
      {{502, "", "bad gateway\n"}, "status code: 502,bad gateway\n"},
      {{418, "", ""}, "status code: 418"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.err.Error(), row.expected);
    // Wrapping prefixes the message but keeps the kind, so callers can still test for it with Is.
    Error wrapped = Error::Wrap("post", row.err.ToError());
    EXPECT_TRUE(wrapped.Is(kHTTPStatusError));
    EXPECT_EQ(wrapped.message(), "post: " + std::string(row.expected));
  }
  // The kind is not derived from the text: an equal message made by New does not match.
  EXPECT_FALSE(Error::New("status code: 500,oops").Is(kHTTPStatusError));
}

}  // namespace
}  // namespace vorlix::rpc
