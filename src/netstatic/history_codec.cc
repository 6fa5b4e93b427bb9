// The history file's JSON. Decoding streams straight into the records, so a
// file costs memory in proportion to its records, not to a document tree.

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/format.h"
#include "common/json_bind.h"
#include "common/json_writer.h"
#include "netstatic/traffic_history.h"

namespace vorlix::netstatic {
namespace {

// Floats lexed as long double, so that a number beyond a double in a member
// we skip (1e999) is read past instead of failing the file.
using LexJson =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, int64_t, uint64_t, long double>;

// Folds only `a`, so the argument order matters: "TX" matches the key "tx", but "tx" would not
// match a key spelled "TX". Bytes outside A to Z must be equal.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (x != y) return false;  // our keys are lower case
  }
  return true;
}

enum class Field {
  kUnknown,
  kInterfaces,
  kConfig,
  kTimestamp,
  kTx,
  kRx,
  kPreserve,
  kDetect,
  kSave,
  kNics
};

struct Key {
  std::string_view name;
  Field field;
};
constexpr Key kTopKeys[] = {{"interfaces", Field::kInterfaces}, {"config", Field::kConfig}};
constexpr Key kRecordKeys[] = {
    {"timestamp", Field::kTimestamp}, {"tx", Field::kTx}, {"rx", Field::kRx}};
constexpr Key kConfigKeys[] = {{"data_preserve_day", Field::kPreserve},
                               {"detect_interval", Field::kDetect},
                               {"save_interval", Field::kSave},
                               {"nics", Field::kNics}};

// Member names match exactly or regardless of ASCII case, as in every
// other JSON the agent reads.
template <size_t N>
Field lookup(const Key (&keys)[N], std::string_view name) {
  for (const Key& key : keys) {
    if (asciiEqualFold(name, key.name)) return key.field;
  }
  // The value that follows is then read past, whatever its type.
  return Field::kUnknown;
}

// Receives the parser's events in text order and fills `out_` as they come. `stack_` holds one
// context for each open container and `field_` the last member name, which together decide where a
// value goes. Returning false from an event ends the parse.
class Reader final : public nlohmann::json_sax<LexJson> {
 public:
  explicit Reader(NetStatic& out) : out_(out) {}

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool) override { return scalar(Kind::kBool); }
  // The parser calls this only for integers with a minus sign; others arrive as unsigned. So -5
  // reaches a config number, but a counter refuses it.
  bool number_integer(number_integer_t value) override {
    number_ = static_cast<double>(value);
    return scalar(Kind::kInteger);
  }
  bool number_unsigned(number_unsigned_t value) override {
    unsigned_ = value;
    number_ = static_cast<double>(value);
    return scalar(Kind::kUnsigned);
  }
  bool number_float(number_float_t value, const string_t&) override {
    number_ = static_cast<double>(value);
    // 1e999 fits the lexer's long double yet becomes infinite as a double. Its own kind lets
    // skipped members pass over it while config numbers reject it.
    return scalar(std::isfinite(number_) ? Kind::kFloat : Kind::kHugeFloat);
  }
  bool string(string_t& value) override {
    // Points at the parser's own string, so it must be used before this call returns.
    text_ = &value;
    return scalar(Kind::kString);
  }
  bool binary(binary_t&) override { return true; }  // never produced from text

  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    switch (stack_.back()) {
      case Ctx::kTop:
        field_ = lookup(kTopKeys, name);
        break;
      case Ctx::kRecord:
        field_ = lookup(kRecordKeys, name);
        break;
      case Ctx::kConfig:
        field_ = lookup(kConfigKeys, name);
        break;
      case Ctx::kInterfaces:
        // Here the member name is data, an interface name, so it is kept byte for byte instead of
        // being looked up.
        name_ = std::move(name);
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The position counts the characters read, including the offending one, so a fault at the
    // fifth character is reported as offset 4.
    if (error_.ok())
      error_ = Errorf("json: syntax error at offset %d", position > 0 ? position - 1 : 0);
    return false;
  }

  Error error() const { return error_; }

 private:
  enum class Kind {
    kNull,
    kBool,
    kInteger,
    kUnsigned,
    kFloat,
    kHugeFloat,
    kString,
    kObject,
    kArray
  };
  // What the innermost open container is. Inside a record of {"interfaces":{"eth0":[{"tx":1}]}}
  // the stack reads kTop, kInterfaces, kList, kRecord.
  enum class Ctx { kTop, kInterfaces, kList, kRecord, kConfig, kNics, kSkip };

  static const char* kindName(Kind kind) {
    switch (kind) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return "bool";
      case Kind::kString:
        return "string";
      case Kind::kObject:
        return "object";
      case Kind::kArray:
        return "array";
      default:
        return "number";
    }
  }

  // Returns false so that a caller can record the error and stop the parse in one statement.
  bool fail(Kind kind, std::string_view where) {
    error_ = Errorf("json: cannot unmarshal %s into %s", kindName(kind), where);
    return false;
  }

  // kHugeFloat is left out, which keeps infinity from being stored as a setting.
  bool isNumber(Kind kind) const {
    return kind == Kind::kInteger || kind == Kind::kUnsigned || kind == Kind::kFloat;
  }

  // A value in the current position; containers arrive through open().
  bool scalar(Kind kind) {
    if (stack_.empty()) {
      // A bare null leaves everything empty; anything else is no history.
      return kind == Kind::kNull || fail(kind, "the history object");
    }
    switch (stack_.back()) {
      case Ctx::kSkip:
        return true;
      case Ctx::kTop:
        if (field_ == Field::kUnknown || kind == Kind::kNull) {
          // A null "interfaces" drops what an earlier duplicate loaded, while a null "config"
          // leaves the settings read so far.
          if (field_ == Field::kInterfaces) out_.interfaces.clear();
          return true;
        }
        return fail(kind, field_ == Field::kInterfaces ? "\"interfaces\"" : "\"config\"");
      case Ctx::kInterfaces:
        if (kind != Kind::kNull) return fail(kind, "the records of " + Quote(name_));
        // The interface stays in the map with no records, even if an earlier duplicate of its name
        // had some.
        out_.interfaces[name_].clear();
        return true;
      case Ctx::kList:
        if (kind != Kind::kNull) return fail(kind, "a record of " + Quote(name_));
        out_.interfaces[name_].emplace_back();
        return true;
      case Ctx::kRecord:
        return recordField(kind);
      case Ctx::kConfig:
        return configField(kind);
      case Ctx::kNics:
        if (kind == Kind::kString) {
          // The list exists by now: open() creates it before it enters this context.
          out_.config.nics->push_back(std::move(*text_));
        } else if (kind == Kind::kNull) {
          // A null entry counts as an empty name, not as a missing one.
          out_.config.nics->emplace_back();
        } else {
          return fail(kind, "an entry of \"nics\"");
        }
        return true;
    }
    return true;
  }

  // Writes to the record that open() appended last. Only an unsigned integer is taken, so 1.0, -1
  // and a number past 64 bits fail; null leaves the field as it was.
  bool recordField(Kind kind) {
    uint64_t* target = nullptr;
    switch (field_) {
      case Field::kTimestamp:
        target = &list_->back().timestamp;
        break;
      case Field::kTx:
        target = &list_->back().tx;
        break;
      case Field::kRx:
        target = &list_->back().rx;
        break;
      default:
        return true;
    }
    if (kind == Kind::kUnsigned) {
      *target = unsigned_;
    } else if (kind != Kind::kNull) {
      return fail(kind, "an unsigned record field");
    }
    return true;
  }

  // Checks the type but not the range: zero and negative numbers are stored as read.
  bool configField(Kind kind) {
    double* target = nullptr;
    switch (field_) {
      case Field::kPreserve:
        target = &out_.config.dataPreserveDay;
        break;
      case Field::kDetect:
        target = &out_.config.detectInterval;
        break;
      case Field::kSave:
        target = &out_.config.saveInterval;
        break;
      case Field::kNics:
        if (kind == Kind::kNull) {
          // Null takes back an earlier list, leaving "nics" absent rather than empty.
          out_.config.nics.reset();
          return true;
        }
        return fail(kind, "\"nics\"");
      default:
        return true;
    }
    if (isNumber(kind)) {
      *target = number_;
    } else if (kind != Kind::kNull) {
      return fail(kind, "a config number");
    }
    return true;
  }

  bool open(Kind kind) {
    // Tested before the push, so at most kMaxJSONDepth containers are open at once. Skipped ones
    // count too, which bounds `stack_` for unknown members as well.
    if (stack_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
      error_ = Errorf("json: nesting deeper than %d", kMaxJSONDepth);
      return false;
    }
    const bool object = kind == Kind::kObject;
    if (stack_.empty()) {
      if (!object) return fail(kind, "the history object");
      stack_.push_back(Ctx::kTop);
      return true;
    }
    // Unless a case below picks another context, the container is skipped, and so is everything
    // nested in it.
    Ctx next = Ctx::kSkip;
    switch (stack_.back()) {
      case Ctx::kSkip:
        break;
      case Ctx::kTop:
        if (field_ == Field::kInterfaces) {
          if (!object) return fail(kind, "\"interfaces\"");
          next = Ctx::kInterfaces;
        } else if (field_ == Field::kConfig) {
          // A repeated "config" object is merged into the first: only the members it names change.
          if (!object) return fail(kind, "\"config\"");
          next = Ctx::kConfig;
        }
        break;
      case Ctx::kInterfaces:
        if (object) return fail(kind, "the records of " + Quote(name_));
        // The pointer stays good while records are appended, because a std::map does not move its
        // values.
        list_ = &out_.interfaces[name_];
        list_->clear();  // the last of duplicate names wins
        next = Ctx::kList;
        break;
      case Ctx::kList:
        if (!object) return fail(kind, "a record of " + Quote(name_));
        // Appended before its members are read, so those that never come stay 0.
        list_->emplace_back();
        next = Ctx::kRecord;
        break;
      case Ctx::kRecord:
        if (field_ == Field::kTimestamp || field_ == Field::kTx || field_ == Field::kRx) {
          return fail(kind, "an unsigned record field");
        }
        break;
      case Ctx::kConfig:
        if (field_ == Field::kNics) {
          if (object) return fail(kind, "\"nics\"");
          // Starts a fresh list, so a duplicate replaces the earlier one and [] gives a present
          // but empty list.
          out_.config.nics.emplace();
          next = Ctx::kNics;
        } else if (field_ != Field::kUnknown) {
          return fail(kind, "a config number");
        }
        break;
      case Ctx::kNics:
        return fail(kind, "an entry of \"nics\"");
    }
    stack_.push_back(next);
    return true;
  }

  // The parser has already matched the brackets, so there is an entry to pop. `field_` may be
  // stale afterwards, but the next member name sets it before it is used.
  bool close() {
    stack_.pop_back();
    return true;
  }

  NetStatic& out_;
  std::vector<Ctx> stack_;
  Field field_ = Field::kUnknown;  // of the member being read in a known object
  std::string name_;               // interface whose records are being read
  std::vector<TrafficData>* list_ = nullptr;
  uint64_t unsigned_ = 0;
  double number_ = 0;
  std::string* text_ = nullptr;
  Error error_;
};

void writeConfig(JsonWriter& w, const NetStaticConfig& config) {
  w.BeginObject();
  w.Key("data_preserve_day").Float(config.dataPreserveDay);
  w.Key("detect_interval").Float(config.detectInterval);
  w.Key("save_interval").Float(config.saveInterval);
  w.Key("nics");
  // Absent and empty are written differently, as null and [], so that decoding gives back the same
  // state.
  if (config.nics) {
    w.BeginArray();
    for (const std::string& name : *config.nics) w.String(name);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

std::string EncodeNetStatic(const NetStatic& history) {
  JsonWriter w;
  w.BeginObject().Key("interfaces").BeginObject();
  // std::map orders std::string keys by unsigned bytes, the order the file
  // promises.
  for (const auto& [name, records] : history.interfaces) {
    w.Key(name).BeginArray();
    for (const TrafficData& r : records) {
      w.BeginObject().Key("timestamp").Uint(r.timestamp).Key("tx").Uint(r.tx).Key("rx").Uint(r.rx);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject().Key("config");
  writeConfig(w, history.config);
  w.EndObject();
  return w.take();
}

Result<NetStatic> DecodeNetStatic(std::string_view text) {
  NetStatic history;
  Reader reader(history);
  // The whole text must be one JSON value: an empty text, or anything but white space after the
  // value, is a syntax error.
  const bool parsed = LexJson::sax_parse(text.begin(), text.end(), &reader);
  // Checked first because it carries the reason. On failure the partly filled history is dropped
  // with this call.
  if (!reader.error().ok()) return reader.error();
  if (!parsed) return Error::New("json: decoding failed");
  return history;
}

}  // namespace vorlix::netstatic
