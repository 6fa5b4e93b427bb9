#include "common/json_bind.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/json_writer.h"

namespace vorlix {
namespace {

using Json = nlohmann::json;

// Floats are lexed as long double so that a number beyond a double (1e999)
// is still a value the parser goes past: an ignored member may hold it.
using LexJson =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, int64_t, uint64_t, long double>;

// Longest piece of input repeated in an error text.
constexpr size_t kMaxQuoted = 64;

std::string quoteShort(std::string_view text) {
  if (text.size() <= kMaxQuoted) return Quote(text);
  return Quote(text.substr(0, kMaxQuoted)) + "...";
}

// A number token is ASCII, so the cut never splits a character.
std::string shortNumber(std::string_view token) {
  if (token.size() <= kMaxQuoted) return std::string(token);
  return std::string(token.substr(0, kMaxQuoted)) + "...";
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

const BindField* match(std::span<const BindField> fields, std::string_view key) {
  for (const BindField& f : fields) {
    if (f.key == key) return &f;
  }
  for (const BindField& f : fields) {
    if (asciiEqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

bool takesAnyValue(const BindField& field) {
  return std::holds_alternative<Json*>(field.target) ||
         std::holds_alternative<std::optional<Json>*>(field.target);
}

const char* typeName(const BindField& field) {
  static constexpr const char* kNames[] = {"string",  "bool", "int64", "uint64",
                                           "float64", "any",  "any",   "time"};
  return kNames[field.target.index()];
}

Error typeError(std::string_view what, const BindField& field, std::string_view path) {
  return Errorf("json: cannot unmarshal %s into field %q of type %s", what,
                std::string(path) + std::string(field.key), typeName(field));
}

Error notAnObject(const Json& value) {
  return Errorf("json: cannot unmarshal %s into object", JSONKindName(value));
}

// The token read as a double, which the long double may not round to;
// nothing when it is beyond a double.
std::optional<double> toDouble(long double lexed, const std::string& token) {
  if (!(std::fabs(lexed) <= std::numeric_limits<double>::max())) return std::nullopt;
  double value = 0;
  const char* end = token.data() + token.size();
  auto [last, ec] = std::from_chars(token.data(), end, value);
  // Too small for a double, or a host locale's decimal mark in the token.
  if (ec != std::errc() || last != end) value = static_cast<double>(lexed);
  return value;
}

// ---- Parsing

// A member of the top-level object that matched a field.
struct Member {
  const BindField* field;
  Json value;
  std::string literal;          // a number as written, for error texts
  std::string unrepresentable;  // a number beyond a double that the field would hold
};

struct Parsed {
  Json value;                   // when binding, only its kind counts
  std::vector<Member> members;  // when binding an object, in document order
  bool object = false;          // binding, and the top level is an object
};

// Builds values without recursion and stops at kMaxJSONDepth, so hostile
// nesting costs no stack and memory only in proportion to the input. When
// binding, members that match no field are read past, not built.
class Builder final : public nlohmann::json_sax<LexJson> {
 public:
  Builder(std::string_view text, std::span<const BindField> fields, bool binding, Parsed& out)
      : text_(text), fields_(fields), binding_(binding), out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool val) override { return put(Json(val)); }
  bool number_integer(number_integer_t val) override { return put(Json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Json(val)); }
  bool number_float(number_float_t val, const string_t& token) override {
    if (std::optional<double> value = toDouble(val, token)) return put(Json(*value), token);
    return beyondDouble(token);
  }
  bool string(string_t& val) override { return put(Json(std::move(val))); }
  bool binary(binary_t&) override { return true; }  // never produced from text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& val) override {
    if (atMembers()) {
      field_ = match(fields_, val);
    } else {
      key_ = std::move(val);
    }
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
    if (too_deep_) return Errorf("json: nesting deeper than %d", kMaxJSONDepth);
    if (!parsed) return Error::New("json: decoding failed");
    return Error();
  }

 private:
  bool atMembers() const { return out_.object && stack_.size() == 1; }

  // Where the value read next goes; null when nothing keeps it.
  Json* slot(std::string_view literal) {
    if (stack_.empty()) return &out_.value;
    if (atMembers()) {
      if (field_ == nullptr) return nullptr;
      return &out_.members.emplace_back(Member{field_, Json(), shortNumber(literal), {}}).value;
    }
    Json* top = stack_.back();
    if (top == nullptr) return nullptr;
    if (top->is_array()) {
      // Only the last element is ever open, so growing the array moves
      // nothing a pointer on the stack still refers to.
      return &top->get_ref<Json::array_t&>().emplace_back();
    }
    return &top->get_ref<Json::object_t&>()[std::move(key_)];  // the last duplicate wins
  }

  bool put(Json&& value, std::string_view literal = {}) {
    if (Json* s = slot(literal)) *s = std::move(value);
    return true;
  }

  bool open(Json&& container) {
    if (++depth_ > kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    if (binding_ && stack_.empty()) {
      out_.object = container.is_object();
      out_.value = std::move(container);
      stack_.push_back(nullptr);
      return true;
    }
    Json* s = slot({});
    if (s != nullptr) *s = std::move(container);
    stack_.push_back(s);
    return true;
  }

  bool close() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  // Harmless where nothing keeps the number; a type error of the field that
  // would hold it; the end of a value parsed as a whole.
  bool beyondDouble(const std::string& token) {
    if (!binding_) {
      error_ = Errorf("json: cannot unmarshal number %s into float64", shortNumber(token));
      return false;
    }
    if (stack_.empty()) return put(Json(0.0));  // a top level that is no object
    if (atMembers()) {
      if (field_ != nullptr) out_.members.push_back(Member{field_, Json(), {}, shortNumber(token)});
      return true;
    }
    // Deeper in a member: only a field taking any value keeps it, a typed
    // one refuses the container around it.
    if (out_.object && stack_[1] != nullptr) {
      Member& member = out_.members.back();
      if (takesAnyValue(*member.field) && member.unrepresentable.empty()) {
        member.unrepresentable = shortNumber(token);
      }
    }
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
  std::span<const BindField> fields_;
  const bool binding_;
  Parsed& out_;
  std::vector<Json*> stack_;  // open containers; null for those not built
  std::string key_;
  const BindField* field_ = nullptr;  // of the current top-level member, when binding
  int depth_ = 0;
  bool too_deep_ = false;
  Error error_;
};

Error parse(std::string_view text, std::span<const BindField> fields, bool binding, Parsed& out) {
  Builder builder(text, fields, binding, out);
  return builder.finish(LexJson::sax_parse(text.begin(), text.end(), &builder));
}

// ---- Binding

using Staged = std::variant<std::string, bool, int64_t, uint64_t, double, Json, std::optional<Json>,
                            TimePoint>;

// Decodes members onto fields, keeping the values aside until every member
// decoded; the first failure is the one reported.
class Binder {
 public:
  Binder(std::span<const BindField> fields, std::string_view path)
      : fields_(fields), path_(path), staged_(fields.size()) {}

  // `literal` is the number as written, when the value came from text.
  void member(const BindField& field, const Json& value, std::string_view literal = {}) {
    if (!error_.ok()) return;
    literal_ = literal;
    std::optional<Staged>& slot = staged_[static_cast<size_t>(&field - fields_.data())];
    std::visit([&](auto* target) { decode(target, value, field, slot); }, field.target);
  }

  void refuse(const BindField& field, std::string_view what) {
    if (error_.ok()) error_ = typeError(what, field, path_);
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
  // Numbers are named with their value, which is short whatever the input.
  void mismatch(const Json& value, const BindField& field) {
    std::string what = JSONKindName(value);
    if (value.is_number()) {
      what += ' ';
      if (literal_.empty()) {
        JsonWriter writer;
        writer.Value(value);
        what += writer.str();
      } else {
        what += literal_;
      }
    }
    refuse(field, what);
  }

  void decode(std::string*, const Json& value, const BindField& field,
              std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_string()) return mismatch(value, field);
    slot = value.get_ref<const std::string&>();
  }
  void decode(bool*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_boolean()) return mismatch(value, field);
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
      mismatch(value, field);
    }
  }
  void decode(uint64_t*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (value.is_number_unsigned()) {
      slot = value.get<uint64_t>();
    } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
      slot = static_cast<uint64_t>(value.get<int64_t>());
    } else {
      mismatch(value, field);
    }
  }
  void decode(double*, const Json& value, const BindField& field, std::optional<Staged>& slot) {
    if (value.is_null()) return;
    if (!value.is_number()) return mismatch(value, field);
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
    if (!value.is_string()) return mismatch(value, field);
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
  std::string_view literal_;
  Error error_;
};

}  // namespace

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


const char* JSONKindName(const Json& value) {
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

Result<Json> ParseJSON(std::string_view text) {
  try {
    Parsed parsed;
    VORLIX_RETURN_IF_ERROR(parse(text, {}, false, parsed));
    return std::move(parsed.value);
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  } catch (...) {
    return Error::New("json: decoding failed");
  }
}

Error BindParams(const Json& source, std::span<const BindField> fields, std::string_view path) {
  try {
    if (source.is_null()) return Error();
    if (!source.is_object()) return notAnObject(source);
    Binder binder(fields, path);
    for (const auto& [key, value] : source.get_ref<const Json::object_t&>()) {
      if (const BindField* field = match(fields, key)) binder.member(*field, value);
    }
    return binder.finish();
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  } catch (...) {
    return Error::New("json: decoding failed");
  }
}

Error BindJSON(std::string_view text, std::span<const BindField> fields) {
  try {
    Parsed parsed;
    VORLIX_RETURN_IF_ERROR(parse(text, fields, true, parsed));
    if (!parsed.object) return parsed.value.is_null() ? Error() : notAnObject(parsed.value);
    Binder binder(fields, "");
    for (const Member& m : parsed.members) {
      if (m.unrepresentable.empty()) {
        binder.member(*m.field, m.value, m.literal);
      } else {
        binder.refuse(*m.field, "number " + m.unrepresentable);
      }
    }
    return binder.finish();
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  } catch (...) {
    return Error::New("json: decoding failed");
  }
}

}  // namespace vorlix
